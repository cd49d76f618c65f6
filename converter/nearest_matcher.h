// Matching by the nearest palette entry: every pixel gets the entry whose
// colour is closest, by the squared Euclidean distance of the 8-bit
// components (rgb) or in the Oklab colour space (oklab); of equally close
// entries the lowest numbered. Exact, and fast: the RGB cube is cut into
// cells, halving them level by level, and each cell keeps only those of its
// parent's entries that can be nearest to some colour in it, judged by the
// nearest and farthest distance from each entry to the cell. Most cells
// keep one entry, so most pixels are matched by one look-up; the rest are
// measured against a few entries. In Oklab a cell's colours lie within a
// box that its corners give exactly, since the cone responses grow with
// every component and L, a and b are linear in their cube roots.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "converter/oklab.h"
#include "images/palette_files.h"
#include "services/threads.h"

namespace ombrett {

enum class Distance { RGB, OKLAB };

class NearestMatcher {
 public:
  NearestMatcher(const Palette& palette, Distance distance);

  // The entry nearest to the pixel's colour.
  int nearest(const std::uint8_t* pixel) const {
    if (!table_.empty()) return table_[std::size_t{pixel[0]} << 16 | std::size_t{pixel[1]} << 8 | pixel[2]];
    const std::size_t at = cellOf(pixel);
    if (distance_ == Distance::RGB) return nearestRgb(pixel, at);
    const std::uint32_t cell = cells_[at];
    if ((cell & COUNT_MASK) == 1) return candidates_[cell >> COUNT_BITS];
    return nearestOklab(pixel, cell);
  }
  // Writes the nearest entry of each of the `count` pixels at `pixels`.
  std::uint8_t* matchPixels(const std::uint8_t* pixels, std::size_t count, std::uint8_t* out) const;
  // Finds every colour's nearest entry at once, on up to `count` threads, so
  // that a pixel then costs one look-up: for a picture of more pixels than
  // there are colours. Takes 16 MiB.
  void prepareTable(Threads& threads, int count);

 private:
  // A cell's candidates: where they start, and how many, packed.
  static constexpr int COUNT_BITS = 9;
  static constexpr std::uint32_t COUNT_MASK = (1u << COUNT_BITS) - 1;
  struct Box {
    double low[3], high[3];
  };

  std::size_t cellOf(const std::uint8_t* pixel) const {
    return (std::size_t{pixel[0]} >> shift_ << (2 * bits_)) | (std::size_t{pixel[1]} >> shift_ << bits_) |
           (std::size_t{pixel[2]} >> shift_);
  }
  // In RGB a cell of up to four candidates holds them itself, in ascending
  // order, the last repeated to fill four: four distances, no branches.
  int nearestRgb(const std::uint8_t* pixel, std::size_t at) const {
    const std::uint32_t four = four_[at];
    if ((four & 0xff) > (four >> 8 & 0xff)) [[unlikely]]
      return nearestRgbOfMany(pixel, cells_[at]);
    int best = static_cast<int>(four & 0xff);
    int least = rgbDistance(pixel, best);
    for (int shift = 8; shift < 32; shift += 8) {
      const int entry = static_cast<int>(four >> shift & 0xff);
      const int distance = rgbDistance(pixel, entry);
      best = distance < least ? entry : best;
      least = distance < least ? distance : least;
    }
    return best;
  }
  int rgbDistance(const std::uint8_t* pixel, int entry) const {
    const std::array<int, 3>& colour = rgb_[static_cast<std::size_t>(entry)];
    const int dr = pixel[0] - colour[0], dg = pixel[1] - colour[1], db = pixel[2] - colour[2];
    return dr * dr + dg * dg + db * db;
  }
  int nearestRgbOfMany(const std::uint8_t* pixel, std::uint32_t cell) const;
  int nearestOklab(const std::uint8_t* pixel, std::uint32_t cell) const;
  // Of the cell's candidates, the nearest in double precision, where single
  // precision found two too close to tell.
  int settleOklab(const std::uint8_t* pixel, const std::uint8_t* from, const std::uint8_t* to) const;
  // Fills the table for the cells of red level `from` up to `to`.
  void fillTable(int from, int to);
  void refine(int level, const std::array<int, 3>& at, std::span<const std::uint8_t> parent);
  Box boxOf(const std::array<int, 3>& low, const std::array<int, 3>& high) const;
  void tighten(Box& box, const std::array<int, 3>& low, const std::array<int, 3>& high) const;
  // Writes at `room` those of `parent` that may be nearest in the box.
  std::span<const std::uint8_t> keptFor(const Box& box, std::span<const std::uint8_t> parent, std::uint8_t* room) const;

  const Distance distance_;
  int bits_;                                  // cells a side: 1 << bits_
  int shift_;                                 // component values a cell side: 1 << shift_
  std::vector<std::array<int, 3>> rgb_;       // by entry number
  std::vector<std::array<double, 3>> point_;  // by entry number, in the space measured
  std::vector<Lab<float>> labFast_;           // by entry number
  std::vector<Lab<double>> lab_;              // by entry number
  std::vector<std::uint32_t> cells_;          // by cell: first candidate << COUNT_BITS | count
  std::vector<std::uint32_t> four_;           // by cell: up to four candidates, or 1 for more
  std::vector<std::uint8_t> candidates_;      // each cell's in ascending entry order
  std::vector<std::uint8_t> scratch_;         // a level's candidates while the cells are made
  std::vector<std::uint8_t> table_;           // every colour's nearest entry, where prepared
};

}  // namespace ombrett
