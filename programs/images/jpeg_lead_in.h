// The row of MCUs that a strip's decoder is given before the strip's own
// data, in place of the picture's rows above, where the data has no
// restart to begin from. Its DC differences add up to each component's DC
// value where the strip begins, so that the strip's differences give the
// picture's values; and its bits are as many, modulo 8, as the bits of
// the strip's first byte that the rows above took, so that the data from
// that byte on follows as it is in the file. Its pixels are dropped.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "jpeg_huffman.h"

namespace ombrett {

class JpegLeadIn {
 public:
  // The rows of the scan; none where no AC table can code a block in any
  // number of bits modulo 8.
  static std::optional<JpegLeadIn> of(const JpegScanLayout& layout);
  // True where the DC tables can make up each component's value.
  bool makes(const JpegDcValues& dc) const;
  // The row's bytes, stuffed, ending with the `8 - taken` last bits of
  // `byte`, for DC values that it makes.
  std::vector<std::uint8_t> row(const JpegDcValues& dc, int taken, std::uint8_t byte) const;

  // For each residue modulo 8, the shortest run of symbols that codes a
  // block's AC coefficients in as many bits, where the table has one.
  using AcWays = std::array<std::optional<std::vector<std::uint8_t>>, 8>;

 private:
  explicit JpegLeadIn(const JpegScanLayout& layout) : layout_(layout) {}
  JpegScanLayout layout_;
  std::array<AcWays, 8> ways_{};
};

}  // namespace ombrett
