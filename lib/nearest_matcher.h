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
  int nearest(const std::uint8_t* pixel) const;
  // Writes the nearest entry of each of the `count` pixels at `pixels`.
  std::uint8_t* matchPixels(const std::uint8_t* pixels, std::size_t count, std::uint8_t* out) const;

  // What the search reads of each entry, by entry number, in the forms
  // the code loads: small enough to stay in the nearest cache.
  struct Entries {
    std::array<std::uint32_t, PALETTE_ENTRIES> packed{};                  // red | green << 8 | blue << 16
    alignas(32) std::array<std::array<float, 4>, PALETTE_ENTRIES> lab{};  // L, a, b, 0 in single precision
    std::vector<Lab<double>> exact;
  };
  // A cell's candidates in RGB, each its colour's red | green << 8 |
  // blue << 16 | entry << 24: up to four in ascending entry order, the last
  // repeated to fill four. That of a cell of more is MANY, where its words
  // start in the many and how many there are, and MANY again: all ones
  // where only that of a cell whose one candidate is white entry 255 is.
  struct alignas(16) Record {
    std::array<std::uint32_t, 4> slots;
  };
  static constexpr std::uint32_t MANY = ~std::uint32_t{0};
  struct Records {
    HugeTable<Record> byCell{0};
    std::vector<std::uint32_t> many;  // each cell's a multiple of eight, the last repeated
  };

 private:
  // The nearest entry of a pixel in `cell`, whose four is `four`, but for
  // one in RGB of at most four candidates.
  [[gnu::noinline]] int nearestOfMany(const std::uint8_t* pixel, std::size_t cell, std::uint32_t four) const;
  // Matches a run of at most 256 pixels in Oklab.
  void matchOklabRun(const std::uint8_t* pixels, std::size_t count, std::uint8_t* out) const;

  Entries entries_;  // first, as the most aligned
  const Distance distance_;
  const VectorKind vectors_;
  std::vector<std::array<double, 3>> points_;  // by entry number, in the space measured, for the cells
  NearestCells cells_;
  Records records_;  // in RGB
};

}  // namespace ombrett
