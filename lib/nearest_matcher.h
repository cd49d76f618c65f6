// Matching by the nearest palette entry: every pixel gets the entry whose
// colour is closest, by the squared Euclidean distance of the 8-bit
// components (rgb) or in the Oklab colour space (oklab); of equally close
// entries the lowest numbered. Exact, and fast: a pixel's cell (see
// NearestCells) names at most four candidates, most often, and eight
// pixels are measured against theirs at once where the processor has the
// vector instructions for it. In RGB each cell holds its candidates'
// colours, read in one load. In Oklab a pixel in a cell of two is first
// told by the cell's plane (see NearestCells); the others' distances are
// found in single precision and settled in double where two are too close
// to tell.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "huge_table.h"
#include "nearest_cells.h"
#include "nearest_kernels.h"
#include "oklab.h"
#include "palette.h"
#include "vector_kind.h"

namespace ombrett {

class NearestMatcher {
 public:
  // The cells are made through `share`, `bits` a
  // side; `vectors` is the widest code used (which the processor must run).
  NearestMatcher(const Palette& palette, Distance distance, const ShareWork& share = {}, int bits = SMALL_PICTURE_BITS,
                 VectorKind vectors = bestVectorKind());

  // Cells a side, as a power of two: fine enough that most keep one entry,
  // coarse enough to be made in a few milliseconds and that their fours
  // stay in the nearest caches. A large picture in Oklab, where a pixel
  // costs most, pays for finer ones.
  static constexpr int SMALL_PICTURE_BITS = 5;
  static constexpr int LARGE_PICTURE_BITS = 6;
  static int cellBitsFor(Distance distance, std::optional<std::int64_t> pixels);

  // The entry nearest to the pixel's colour.
  int nearest(const std::uint8_t* pixel) const { return nearestOfWord(wordOf(pixel)); }
  // The same for a colour of red | green << 8 | blue << 16, which a walk
  // that has just made it holds in a register.
  int nearestOfWord(std::uint32_t word) const;
  // Writes the nearest entry of each of the `count` pixels at `pixels`.
  std::uint8_t* matchPixels(const std::uint8_t* pixels, std::size_t count, std::uint8_t* out) const;

  // What the code reads, in the forms it loads (see nearest_kernels.h).
  using Entries = NearestEntries;
  using Record = NearestRecord;
  using Records = NearestRecords;
  static constexpr std::uint32_t MANY = NEAREST_MANY;

 private:
  // The nearest entry of a pixel in `cell`, whose four is `four`, but for
  // one in RGB of at most four candidates.
  [[gnu::noinline]] int nearestOfMany(const std::uint8_t* pixel, std::size_t cell, std::uint32_t four) const;
  // Matches a run of at most 256 pixels in Oklab.
  void matchOklabRun(const std::uint8_t* pixels, std::size_t count, std::uint8_t* out) const;

  Entries entries_;  // first, as the most aligned
  const Distance distance_;
  const NearestKernels kernels_;               // chosen once, by the vector kind
  std::vector<std::array<double, 3>> points_;  // by entry number, in the space measured, for the cells
  NearestCells cells_;
  Records records_;  // in RGB
};

}  // namespace ombrett
