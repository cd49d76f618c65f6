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

#include <algorithm>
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
  // With `threads`, the cells are made on up to `count` of them.
  NearestMatcher(const Palette& palette, Distance distance, Threads* threads = nullptr, int count = 1);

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
  // Each distance is kept with its entry below it, so that the least of
  // them is the nearest entry and, of equals, the lowest.
  int nearestRgb(const std::uint8_t* pixel, std::size_t at) const {
    const std::uint32_t four = four_[at];
    if ((four & 0xff) > (four >> 8 & 0xff)) [[unlikely]]
      return nearestRgbOfMany(pixel, cells_[at]);
    std::uint32_t least = rgbKey(pixel, four & 0xff);
    least = std::min(least, rgbKey(pixel, four >> 8 & 0xff));
    least = std::min(least, rgbKey(pixel, four >> 16 & 0xff));
    least = std::min(least, rgbKey(pixel, four >> 24));
    return static_cast<int>(least & 0xff);
  }
  std::uint32_t rgbKey(const std::uint8_t* pixel, std::uint32_t entry) const {
    const std::array<std::int16_t, 4>& colour = lanes_[entry];
    const int dr = pixel[0] - colour[0], dg = pixel[1] - colour[1], db = pixel[2] - colour[2];
    return static_cast<std::uint32_t>(dr * dr + dg * dg + db * db) << 8 | entry;
  }
  int nearestRgbOfMany(const std::uint8_t* pixel, std::uint32_t cell) const;
  // The same for a run of pixels, the four distances at once where the
  // processor has the vector instructions every x86-64 has.
  std::uint8_t* matchRgb(const std::uint8_t* pixels, const std::uint8_t* end, std::uint8_t* out) const;
  int nearestOklab(const std::uint8_t* pixel, std::uint32_t cell) const;
  // Of the cell's candidates, the nearest in double precision, where single
  // precision found two too close to tell.
  int settleOklab(const std::uint8_t* pixel, const std::uint8_t* from, const std::uint8_t* to) const;
  // Fills the table for the cells of red level `from` up to `to`.
  void fillTable(int from, int to);
  // Where the cells being made keep their candidates.
  struct Arena {
    std::vector<std::uint8_t> candidates;
    std::vector<std::uint8_t> scratch;  // a level's candidates while its cells are made
  };
  void buildOnThreads(Threads& threads, int count, std::span<const std::uint8_t> distinct);
  static std::array<int, 3> octantAt(int octant) { return {octant >> 2, octant >> 1 & 1, octant & 1}; }
  void refine(Arena& arena, int level, const std::array<int, 3>& at, std::span<const std::uint8_t> parent);
  Box boxOf(const std::array<int, 3>& low, const std::array<int, 3>& high) const;
  void tighten(Box& box, const std::array<int, 3>& low, const std::array<int, 3>& high) const;
  // Writes at `room` those of `parent` that may be nearest in the box.
  std::span<const std::uint8_t> keptFor(const Box& box, std::span<const std::uint8_t> parent, std::uint8_t* room) const;

  const Distance distance_;
  int bits_;   // cells a side: 1 << bits_
  int shift_;  // component values a cell side: 1 << shift_
  // By entry number, its colour as four 16-bit lanes (the last 0), as the
  // vector form loads them.
  alignas(16) std::array<std::array<std::int16_t, 4>, PALETTE_ENTRIES> lanes_{};
  std::vector<std::array<double, 3>> point_;  // by entry number, in the space measured
  std::vector<Lab<float>> labFast_;           // by entry number
  std::vector<Lab<double>> lab_;              // by entry number
  std::vector<std::uint32_t> cells_;          // by cell: first candidate << COUNT_BITS | count
  std::vector<std::uint32_t> four_;           // by cell: up to four candidates, or 1 for more
  std::vector<std::uint8_t> candidates_;      // each cell's in ascending entry order
  std::vector<std::uint8_t> table_;           // every colour's nearest entry, where prepared
};

}  // namespace ombrett
