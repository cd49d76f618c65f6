// Positional dithering for any palette, after Yliluoma's arbitrary-palette
// method: each colour gets a mixing plan, two entries and how many of N
// places each takes, chosen to bring the plan's mean nearest the colour
// while penalising a mix of entries far apart; the plan's entries stand in
// order of lightness, and a pixel takes the one at its threshold's share of
// the plan. The threshold comes from a matrix tiled over the picture (Bayer
// of 2 to 16, or 64 x 64 blue noise), so a pixel's entry depends on its
// colour and place alone: the same on every thread, in every frame.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "methods.h"
#include "nearest_cells.h"
#include "palette.h"

namespace ombrett {

struct RgbSearch;

// A matrix of thresholds, row by row, `side` a side: every number from 0
// to side * side - 1 once.
struct ThresholdMatrix {
  int side = 0;
  std::vector<std::uint16_t> cells;
};

// The standard recursive Bayer matrix, `side` a power of two:
// M(2n) = [[4M, 4M + 2], [4M + 3, 4M + 1]] from M(1) = [0].
ThresholdMatrix bayerMatrix(int side);
// The matrix a kind names.
ThresholdMatrix thresholdMatrix(DitherMatrix kind);

// A colour's mixing plan: `low` takes the first `lowCount` of the N places,
// `high` the rest; low is the darker of the two (or the lower numbered).
struct MixingPlan {
  std::uint8_t low = 0, high = 0;
  std::uint16_t lowCount = 0;
};

// A plan of up to four entries, in order of lightness: a pixel whose
// threshold takes share s of `places` takes the first entry whose `bounds`
// (each entry's places added to those before) exceed s, the last where
// none. By Caratheodory, any colour inside the palette's hull is a mix of
// four entries at most.
struct WidePlan {
  static constexpr int MOST_ENTRIES = 4;
  std::array<std::uint8_t, MOST_ENTRIES> entries{};
  std::array<std::uint8_t, MOST_ENTRIES - 1> bounds{};
};

// The code that searches for plans: each gives the same plans.
enum class PlanSearch { SCALAR, AVX2, AVX512 };
// True where this processor runs `search`.
bool runsPlanSearch(PlanSearch search);
// The widest this processor runs.
PlanSearch bestPlanSearch();

class PositionalMatcher {
 public:
  // Plans measured in `distance`'s space over the palette's entries, for a
  // picture `width` wide, searched by `search` (which the processor must
  // run), of at most `planSize` entries: 2 (a pair and its share), 3 or 4.
  PositionalMatcher(const Palette& palette, Distance distance, DitherMatrix matrix, int width,
                    PlanSearch search = bestPlanSearch(), int planSize = 2);
  std::uint8_t* matchPixels(const std::uint8_t* pixels, std::size_t count, std::int64_t first, std::uint8_t* out) const;

  MixingPlan plan(const std::uint8_t* rgb) const;
  // The plans of `count` colours at `rgbs`, as plan() gives them, into `found`.
  void plans(const std::uint8_t* const* rgbs, std::size_t count, MixingPlan* found) const;
  // The entry a plan gives at a cell of threshold `threshold`.
  int entryAt(const MixingPlan& plan, int threshold) const {
    return threshold * places_ / cells_ < plan.lowCount ? plan.low : plan.high;
  }
  // Where the plans have more than two entries: a colour's, and the entry
  // it gives at a cell of threshold `threshold`.
  WidePlan widePlan(const std::uint8_t* rgb) const;
  int entryAt(const WidePlan& plan, int threshold) const;

 private:
  using Point = std::array<double, 3>;
  // The entries a plan is chosen among, the nearest to the colour.
  static constexpr std::size_t NEAREST = 8;
  static constexpr int GRID = 32;  // cells a side
  // Most candidates a cell has, and room to spare for a vector's lanes
  // past them (which stay within the palette's 256).
  static constexpr std::size_t MOST_CANDIDATES = 256 + 8;
  Point pointOf(const std::uint8_t* rgb) const;
  // The plan of the colour `rgb`, at `goal` in the space, by scalar code
  // and by AVX2 and AVX-512 code.
  MixingPlan scalarPlan(const std::uint8_t* rgb, const Point& goal) const;
  MixingPlan avx2Plan(const std::uint8_t* rgb, const Point& goal) const;
  MixingPlan avx512Plan(const std::uint8_t* rgb, const Point& goal) const;
  // In RGB, those of N colours at `rgbs` whose cells, at `cells`, have at
  // most 16 candidates each (WIDE: 17 to 32); and the plan a search of one
  // found.
  template <std::size_t N, bool WIDE>
  void avx512PlansRgb(const std::uint8_t* const* rgbs, const std::size_t* cells, MixingPlan* plans) const;
  MixingPlan bestOf(const RgbSearch& search, const std::uint8_t* rgb) const;
  template <bool WIDE>
  struct Waiting;
  // The nearest entries to a colour for the vector searches, nearest
  // first, with their squared distances; one slot past them takes the rest.
  struct Nearest {
    alignas(64) std::array<double, NEAREST + 1> away{};  // first, as the most aligned
    std::array<int, NEAREST + 1> entries{};
    std::size_t found = 0;
  };
  // Those of the cell at `list`, `count` of them, in Oklab; false where two
  // are as far, which the scalar search orders.
  bool avx512Nearest(const std::uint8_t* list, std::size_t count, const Point& goal, Nearest& nearest) const;
  // The same in RGB, where distances are whole numbers and never equal
  // with the entries' numbers beside them.
  void avx512NearestRgb(const std::uint8_t* list, std::size_t count, const std::uint8_t* rgb, Nearest& nearest) const;
  // The pairs of those in RGB that can win, in the scalar search's order:
  // where the colour falls along each, its spread, the place of its first
  // entry among the nearest and its own place; returns how many.
  std::size_t keepRgbPairs(const std::uint8_t* rgb, const Nearest& nearest, double* towards, double* spreads,
                           std::int64_t* firsts, std::int64_t* orders) const;
  // The plan of mixing entries `a` and `b`, b taking `places` of them.
  MixingPlan ordered(int a, int b, int places) const;
  // The entries nearest `point`, nearest first (ties to the lower
  // numbered), with their squared distances.
  std::size_t nearestEntries(const std::uint8_t* rgb, const Point& point, std::array<int, NEAREST>& found,
                             std::array<double, NEAREST>& distance) const;
  // The cell of the grid over the space that colour `rgb`, at `point`
  // there, lies in.
  std::size_t cellOf(const std::uint8_t* rgb, const Point& point) const;
  // Each cell's candidates: every entry that can be one of the NEAREST to
  // a point in it, in ascending order; each level of cells halves the last,
  // its candidates taken among their parent's.
  void makeCells();
  // An entry's squared distances in one component from the nearest and
  // the farthest of a slab of cells.
  struct SlabReach {
    double outside, across;
  };
  // Those of each entry from each slab of a level of cells `side` a side,
  // by component, then slab, then entry: a cell's reach is its three
  // slabs'.
  std::vector<SlabReach> slabReach(int side) const;
  // The candidates of the cell at `place` in the level of cells that
  // `reach` is of, among the `count` at `parent`, appended to `out`.
  void keepCandidates(const std::array<int, 3>& place, const std::vector<SlabReach>& reach, const std::uint8_t* parent,
                      std::size_t count, std::vector<std::uint8_t>& out) const;
  // Pixels matched by plans of more than two entries, kept in their own
  // cache.
  // The wide plan of `places` of each of the `count` entries at `near`,
  // in order of lightness.
  WidePlan orderedWide(const std::array<int, NEAREST>& near, const std::array<int, NEAREST>& places,
                       std::size_t count) const;
  std::uint8_t* matchWide(const std::uint8_t* pixels, std::size_t count, std::int64_t first, std::uint8_t* out) const;

  const Distance distance_;
  const PlanSearch search_;
  const int width_;
  // The plans found, shared by the threads: a slot a colour's hash, the
  // colour's bits that the slot's place does not tell beside its plan,
  // zero where empty.
  struct FreeCache {
    void operator()(void* slots) const { std::free(slots); }
  };
  std::unique_ptr<std::uint32_t[], FreeCache> cache_;
  // Where plans have more than two entries (`planSize_`), theirs, a slot
  // of 64 bits each, made in place of the pairs' cache; and by cell its
  // threshold's share of the wide plans' `wideShares_` places.
  const int planSize_;
  std::unique_ptr<std::uint64_t[], FreeCache> wideCache_;
  std::vector<std::uint8_t> wideShares_;
  int widePlaces_ = 0;
  ThresholdMatrix matrix_;
  std::vector<std::uint16_t> shares_;  // by cell, its threshold's places
  int cells_ = 0;
  int places_ = 0;
  int entries_ = 0;
  std::vector<Point> points_;             // by entry, in the space measured
  std::vector<std::uint8_t> darkness_;    // by entry, its place in order of lightness
  std::vector<double> along_[3];          // by entry, points_ by component
  std::vector<std::int32_t> packed_;      // by entry, red | green << 8 | blue << 16
  Point low_{}, cellSide_{};              // of the grid
  std::vector<std::uint32_t> cellStart_;  // by cell, into candidates_, and the end
  std::vector<std::uint8_t> candidates_;
};

}  // namespace ombrett
