// What the nearest-entry matcher's code reads, the scalar helpers both
// distances share, and the table of the code each distance runs: the
// scalar reference (nearest_rgb, nearest_oklab) or the x86-64 vector code
// (nearest_rgb_x86, nearest_oklab_x86), chosen once, when the matcher is
// made.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "huge_table.h"
#include "nearest_cells.h"
#include "oklab.h"
#include "palette.h"
#include "vector_kind.h"

namespace ombrett {

// What the search reads of each entry, by entry number, in the forms
// the code loads: small enough to stay in the nearest cache.
struct NearestEntries {
  std::array<std::uint32_t, PALETTE_ENTRIES> packed{};                  // red | green << 8 | blue << 16
  alignas(32) std::array<std::array<float, 4>, PALETTE_ENTRIES> lab{};  // L, a, b, 0 in single precision
  std::vector<Lab<double>> exact;
};
// A cell's candidates in RGB, each its colour's red | green << 8 |
// blue << 16 | entry << 24: up to four in ascending entry order, the last
// repeated to fill four. That of a cell of more is NEAREST_MANY, where its
// words start in the many and how many there are, and NEAREST_MANY again:
// all ones where only that of a cell whose one candidate is white entry
// 255 is. No bit of a slot is spare for a flag (a fifth word would make a
// record 32 bytes, twice what the search loads), but the two are told
// apart by the second slot: all ones in that white cell's, and in a cell
// of more where its words start, always far below all ones.
struct alignas(16) NearestRecord {
  std::array<std::uint32_t, 4> slots;
};
inline constexpr std::uint32_t NEAREST_MANY = ~std::uint32_t{0};
struct NearestRecords {
  HugeTable<NearestRecord> byCell{0};
  std::vector<std::uint32_t> many;  // each cell's a multiple of eight, the last repeated
};

inline bool singleCandidate(std::uint32_t packed) { return (packed & 0xff) == packed >> 24; }

// A pixel's word of red | green << 8 | blue << 16.
inline std::uint32_t wordOf(const std::uint8_t* pixel) {
  return std::uint32_t{pixel[0]} | std::uint32_t{pixel[1]} << 8 | std::uint32_t{pixel[2]} << 16;
}

// A cell's candidates from its four, written at `room`, or its whole list.
std::span<const std::uint8_t> candidatesOf(const NearestCells& cells, std::size_t cell, std::uint32_t packed,
                                           std::array<std::uint8_t, 4>& room);

// The pixels of a run that need measuring in Oklab: their words of red |
// green << 8 | blue << 16, their cells and cells' fours and their places
// in the run; room for a last eight read whole, which pad() fills with
// zeros (black, in cell 0, against entry 0), so that the arrays need no
// clearing first: what those lanes find is never written.
inline constexpr std::size_t NEAREST_RUN = 256;
struct NearestPending {
  std::array<std::uint32_t, NEAREST_RUN + 8> words;
  std::array<std::uint32_t, NEAREST_RUN + 8> cells;
  std::array<std::uint32_t, NEAREST_RUN + 8> fours;
  std::array<std::uint32_t, NEAREST_RUN + 8> places;
  std::size_t count = 0;
  void pad() {
    for (auto* values : {&words, &cells, &fours, &places})
      std::fill_n(values->begin() + static_cast<std::ptrdiff_t>(count), 8, 0);
  }
  void add(std::uint32_t word, std::uint32_t cell, std::uint32_t packed, std::size_t place) {
    words[count] = word;
    cells[count] = cell;
    fours[count] = packed;
    places[count] = static_cast<std::uint32_t>(place);
    ++count;
  }
};

// The code of each distance. Each vector search matches from the first
// pixel on as many as it can and leaves the rest, a pixel at a time, to
// the matcher's one-pixel search; the scalar ones leave it them all.
struct NearestKernels {
  // RGB: returns past the last entry written.
  std::uint8_t* (*matchRgb)(const NearestRecords& records, int bits, const std::uint8_t* pixels, std::size_t count,
                            std::uint8_t* out);
  // Oklab: each of a run's pixels takes its cell's first candidate, its
  // entry where it is the only one; those of more are set apart in
  // `pending`. Returns how many pixels it sorted.
  std::size_t (*sortOutOklab)(const NearestCells& cells, const std::uint8_t* pixels, std::size_t count,
                              std::uint8_t* out, NearestPending& pending);
  // Oklab: writes the entries of the pending pixels of the run at `pixels`.
  void (*matchPendingOklab)(const NearestCells& cells, const NearestEntries& entries, NearestPending& pending,
                            const std::uint8_t* pixels, std::uint8_t* out);
};

// The code of `kind` (which the processor must run).
NearestKernels nearestKernels(VectorKind kind);

}  // namespace ombrett
