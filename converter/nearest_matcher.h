// Matching by the nearest palette entry: every pixel gets the entry whose
// colour is closest, by the squared Euclidean distance of the 8-bit
// components (rgb) or in the Oklab colour space (oklab); of equally close
// entries the lowest numbered. Exact, and fast: the space is cut into
// cells, and each cell keeps only the entries that can be nearest to some
// colour in it, found from the distances to the cell's box, so a pixel is
// measured against a few entries rather than all.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "converter/oklab.h"
#include "images/palette_files.h"

namespace ombrett {

enum class Distance { RGB, OKLAB };

class NearestMatcher {
 public:
  NearestMatcher(const Palette& palette, Distance distance);

  // The entry nearest to the pixel's colour.
  int nearest(const std::uint8_t* pixel) const {
    return distance_ == Distance::RGB ? nearestRgb(pixel) : nearestOklab(pixel);
  }
  // Writes the nearest entry of each of the `count` pixels at `pixels`.
  std::uint8_t* matchPixels(const std::uint8_t* pixels, std::size_t count, std::uint8_t* out) const;

 private:
  // Cells a side: in RGB each holds 16 values of every component.
  static constexpr int SIDE = 16;
  struct Box {
    double low[3], high[3];
  };

  int nearestRgb(const std::uint8_t* pixel) const;
  int nearestOklab(const std::uint8_t* pixel) const;
  // The closest of the entries `from` to `to` in the Oklab space, in double
  // precision, where single precision found them too close to tell.
  int settleOklab(const std::uint8_t* pixel, const std::uint8_t* from, const std::uint8_t* to, float bound) const;
  void keepCandidates(const std::vector<std::array<double, 3>>& points, const Box& box);
  std::size_t oklabCell(const Lab<float>& lab) const;

  const Distance distance_;
  // The distinct entries: a later entry of the same colour is never chosen.
  std::vector<std::uint8_t> distinct_;
  std::vector<std::array<int, 3>> rgb_;  // by entry number
  std::vector<Lab<float>> labFast_;      // by entry number
  std::vector<Lab<double>> lab_;         // by entry number
  // The candidates of cell c are candidates_[first_[c]] up to first_[c + 1],
  // in ascending entry order.
  std::vector<std::uint32_t> first_;
  std::vector<std::uint8_t> candidates_;
};

}  // namespace ombrett
