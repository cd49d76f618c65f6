#include "positional_dither.h"

#ifdef OMBRETT_X86_KERNELS
#include <immintrin.h>
#endif

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstring>
#include <new>

#ifdef __linux__
#include <sys/mman.h>
#endif

#include "oklab.h"

namespace ombrett {
namespace {

constexpr std::uint16_t BLUE_NOISE_64[] = {
#include "blue_noise_64.inc"
};

// How much a mix is penalised by its entries' squared distance apart: with
// a thirty-second, black and white mix for every grey further than about a
// sixth of the way from either, and of the entries of a large palette the
// near ones mix, in a fine grain, rather than the far.
constexpr double SPREAD_PENALTY = 1.0 / 32;
// The places of a plan, at most: one a cell up to 16 x 16. Fewer would cut
// a matrix's finest thresholds off: 64 places of Bayer's 16 x 16 are its
// 8 x 8 repeated.
constexpr int MOST_PLACES = 256;
// The cache of plans, direct-mapped: 2^20 slots of four bytes, 4 MiB
// shared by the threads; a colour's 24 bits, hashed one to one, are its
// slot's place and the tag the slot keeps.
constexpr int CACHE_BITS = 20;
constexpr std::size_t CACHE_SLOTS = std::size_t{1} << CACHE_BITS;
constexpr int TAG_BITS = 24 - CACHE_BITS;
constexpr std::uint32_t TAG_MASK = (std::uint32_t{1} << TAG_BITS) - 1;
// A slot's word: the plan's low and high entries and low's count (up to
// 256) in its lowest 25 bits, the tag above, and its top bit set once filled.
constexpr int PLAN_BITS = 25;
constexpr std::uint32_t PLAN_MASK = (std::uint32_t{1} << PLAN_BITS) - 1;
constexpr std::uint32_t FILLED = std::uint32_t{1} << 31;
static_assert(PLAN_BITS + TAG_BITS < 32);
// How many pixels are looked up before the plans of those missing are
// found, together.
constexpr std::size_t CACHE_RUN = 256;
// What a cost in RGB is scaled by, above its pair's place and share.
constexpr double COST_SCALE = 0x1p30;
// The bits of a candidate's key below its squared distance that hold its
// lane: of 16, or WIDE of 32.
template <bool WIDE>
constexpr int LANE_BITS = WIDE ? 5 : 4;
// How many searches run side by side.
constexpr std::size_t SIDE_BY_SIDE = 4;
// Plans of more than two entries: what a set of entries is penalised by,
// the squared distance of its two furthest apart (the pair's penalty at
// the mean of its shares), so that within a set the share of each is
// the truest to the colour; and their places, at most 64, which keep a
// plan's bounds in 7 bits.
constexpr double WIDE_SPREAD_PENALTY = SPREAD_PENALTY * 3 / 4;
constexpr int MOST_WIDE_PLACES = 64;
// A wide plan's slot: its four entries in the lowest 32 bits, its three
// bounds in the 21 above, then the tag, and the top bit set once filled.
constexpr int WIDE_PLAN_BITS = 53;
constexpr std::uint64_t WIDE_PLAN_MASK = (std::uint64_t{1} << WIDE_PLAN_BITS) - 1;
constexpr std::uint64_t WIDE_FILLED = std::uint64_t{1} << 63;
static_assert(WIDE_PLAN_BITS + TAG_BITS < 64);

std::uint32_t colourAt(const std::uint8_t* rgb) { return rgb[0] | rgb[1] << 8 | rgb[2] << 16; }
// Odd multipliers are one to one on 24 bits, and the top bits mix them all.
std::uint32_t hashOf(std::uint32_t colour) { return (colour * 0x9E3779B1u) & 0xffffffu; }

// A cache's slots, `bytes` of them, zero. Its pages are written here,
// once: a thread's first look at a page never written maps the system's
// page of zeros, which the first write to it must then replace on every
// processor. Where the system has them, in pages of 2 MiB, a few for the
// whole cache.
void* newSlots(std::size_t bytes) {
  constexpr std::size_t LARGE_PAGE = std::size_t{2} << 20;
  void* slots = std::aligned_alloc(LARGE_PAGE, bytes);
  if (slots == nullptr) throw std::bad_alloc();
#ifdef MADV_HUGEPAGE
  static_cast<void>(madvise(slots, bytes, MADV_HUGEPAGE));  // a hint: small pages serve where refused
#endif
  std::memset(slots, 0, bytes);
  return slots;
}

std::uint32_t* newCache() { return static_cast<std::uint32_t*>(newSlots(CACHE_SLOTS * sizeof(std::uint32_t))); }

double squared(const std::array<double, 3>& x, const std::array<double, 3>& y) {
  const double d0 = x[0] - y[0], d1 = x[1] - y[1], d2 = x[2] - y[2];
  return d0 * d0 + d1 * d1 + d2 * d2;
}

#ifdef OMBRETT_X86_KERNELS
// The entries' components from `along`, lane by lane.
__attribute__((target("avx2"))) __m256d gather(const double* along, __m128i entries) {
  const __m256d all = _mm256_castsi256_pd(_mm256_set1_epi64x(-1));
  return _mm256_mask_i32gather_pd(_mm256_setzero_pd(), along, entries, all, 8);
}

// The scalar search's difference of a mix from the colour, at a share r
// of the second entry, lane by lane (here and below).
__attribute__((target("avx2"))) __m256d difference(__m256d away, __m256d toward, __m256d spread, __m256d r) {
  return _mm256_add_pd(_mm256_sub_pd(away, _mm256_mul_pd(_mm256_mul_pd(_mm256_set1_pd(2), r), toward)),
                       _mm256_mul_pd(_mm256_mul_pd(r, r), spread));
}

__attribute__((target("avx512f"))) __m512d difference(__m512d away, __m512d toward, __m512d spread, __m512d r) {
  return _mm512_add_pd(_mm512_sub_pd(away, _mm512_mul_pd(_mm512_mul_pd(_mm512_set1_pd(2), r), toward)),
                       _mm512_mul_pd(_mm512_mul_pd(r, r), spread));
}
#endif

// The pairs of eight in the scalar search's order, i before j, in four
// vectors of eight: their i and their j (8 past the last).
struct EightPairs {
  std::array<std::int64_t, 32> first{}, second{};
  std::array<std::int32_t, 32> first32{}, second32{};  // the same, in sixteens
  constexpr EightPairs() {
    std::size_t at = 0;
    for (int i = 0; i < 8; ++i) {
      for (int j = i + 1; j < 8; ++j, ++at) {
        first[at] = first32[at] = i;
        second[at] = second32[at] = j;
      }
    }
    for (; at < 32; ++at) second[at] = second32[at] = 8;
  }
};
constexpr EightPairs EIGHT_PAIRS;

#ifdef OMBRETT_X86_KERNELS
// Bitonic sorting of sixteen lanes, step by step: each lane's partner,
// and the lanes that keep the larger of the two.
struct SixteenSort {
  static constexpr int STEPS = 10;
  std::array<std::array<std::int32_t, 16>, STEPS> partner{};
  std::array<std::uint16_t, STEPS> larger{};
  constexpr SixteenSort() {
    int step = 0;
    for (int block = 2; block <= 16; block *= 2) {
      for (int span = block / 2; span > 0; span /= 2, ++step) {
        for (int lane = 0; lane < 16; ++lane) {
          const int other = lane ^ span;
          const bool rising = (lane & block) == 0 || block == 16;
          partner[static_cast<std::size_t>(step)][static_cast<std::size_t>(lane)] = other;
          if ((lane < other) != rising)
            larger[static_cast<std::size_t>(step)] |= static_cast<std::uint16_t>(1u << lane);
        }
      }
    }
  }
};
constexpr SixteenSort SIXTEEN_SORT;
#endif

}  // namespace

bool runsPlanSearch(PlanSearch search) {
  switch (search) {
#ifdef OMBRETT_X86_KERNELS
    case PlanSearch::AVX512:
      return __builtin_cpu_supports("avx512f") != 0;
    case PlanSearch::AVX2:
      return __builtin_cpu_supports("avx2") != 0;
#else
    case PlanSearch::AVX512:
    case PlanSearch::AVX2:
      return false;  // no vector search is built for this processor
#endif
    case PlanSearch::SCALAR:
      break;
  }
  return true;
}

PlanSearch bestPlanSearch() {
  static const PlanSearch best = runsPlanSearch(PlanSearch::AVX512) ? PlanSearch::AVX512
                                 : runsPlanSearch(PlanSearch::AVX2) ? PlanSearch::AVX2
                                                                    : PlanSearch::SCALAR;
  return best;
}

ThresholdMatrix bayerMatrix(int side) {
  constexpr int QUADRANT[2][2] = {{0, 2}, {3, 1}};
  ThresholdMatrix matrix{side, std::vector<std::uint16_t>(static_cast<std::size_t>(side) * side)};
  for (int row = 0; row < side; ++row) {
    for (int column = 0; column < side; ++column) {
      // The place's lowest bits weigh most: neighbours are far apart in
      // order, and each 2 x 2 block's order repeats at every scale.
      int value = 0;
      for (int bit = 1; bit < side; bit *= 2) {
        value = 4 * value + QUADRANT[row / bit % 2][column / bit % 2];
      }
      matrix.cells[static_cast<std::size_t>(row) * side + column] = static_cast<std::uint16_t>(value);
    }
  }
  return matrix;
}

ThresholdMatrix thresholdMatrix(DitherMatrix kind) {
  switch (kind) {
    case DitherMatrix::BAYER2:
      return bayerMatrix(2);
    case DitherMatrix::BAYER4:
      return bayerMatrix(4);
    case DitherMatrix::BAYER16:
      return bayerMatrix(16);
    case DitherMatrix::BLUE_NOISE:
      return {64, std::vector<std::uint16_t>(std::begin(BLUE_NOISE_64), std::end(BLUE_NOISE_64))};
    case DitherMatrix::BAYER8:
      break;
  }
  return bayerMatrix(8);
}

PositionalMatcher::PositionalMatcher(const Palette& palette, Distance distance, DitherMatrix matrix, int width,
                                     PlanSearch search, int planSize)
    : distance_(distance),
      search_(search),
      width_(width),
      cache_(planSize <= 2 ? newCache() : nullptr),
      planSize_(planSize),
      wideCache_(planSize <= 2 ? nullptr : static_cast<std::uint64_t*>(newSlots(CACHE_SLOTS * sizeof(std::uint64_t)))),
      matrix_(thresholdMatrix(matrix)),
      entries_(palette.entries) {
  cells_ = matrix_.side * matrix_.side;
  places_ = std::min(cells_, MOST_PLACES);
  for (const std::uint16_t threshold : matrix_.cells)
    shares_.push_back(static_cast<std::uint16_t>(threshold * places_ / cells_));
  widePlaces_ = std::min(cells_, MOST_WIDE_PLACES);
  for (const std::uint16_t threshold : matrix_.cells)
    wideShares_.push_back(static_cast<std::uint8_t>(threshold * widePlaces_ / cells_));
  points_.reserve(static_cast<std::size_t>(entries_));
  std::vector<double> lightness;  // by entry, for the plan's order
  for (int entry = 0; entry < entries_; ++entry) {
    const std::uint8_t* rgb = palette.colours.data() + std::size_t{3} * entry;
    points_.push_back(pointOf(rgb));
    lightness.push_back(distance == Distance::OKLAB ? points_.back()[0]
                                                    : 0.299 * rgb[0] + 0.587 * rgb[1] + 0.114 * rgb[2]);
    for (int c = 0; c < 3; ++c) along_[c].push_back(points_.back()[static_cast<std::size_t>(c)]);
    packed_.push_back(rgb[0] | rgb[1] << 8 | rgb[2] << 16);
  }
  // Each entry's place in order of lightness, the lower numbered of equals first.
  std::vector<int> byLightness(static_cast<std::size_t>(entries_));
  for (int entry = 0; entry < entries_; ++entry) byLightness[static_cast<std::size_t>(entry)] = entry;
  std::stable_sort(byLightness.begin(), byLightness.end(), [&](int a, int b) {
    return lightness[static_cast<std::size_t>(a)] < lightness[static_cast<std::size_t>(b)];
  });
  darkness_.resize(static_cast<std::size_t>(entries_));
  for (int place = 0; place < entries_; ++place) {
    darkness_[static_cast<std::size_t>(byLightness[static_cast<std::size_t>(place)])] =
        static_cast<std::uint8_t>(place);
  }
  makeCells();
}

PositionalMatcher::Point PositionalMatcher::pointOf(const std::uint8_t* rgb) const {
  if (distance_ == Distance::RGB) return {double(rgb[0]), double(rgb[1]), double(rgb[2])};
  const Lab<double> lab = oklab(rgb);
  return {lab.l, lab.a, lab.b};
}

void PositionalMatcher::makeCells() {
  if (distance_ == Distance::RGB) {
    cellSide_ = {256.0 / GRID, 256.0 / GRID, 256.0 / GRID};
  } else {
    low_ = {OKLAB_LOW.l, OKLAB_LOW.a, OKLAB_LOW.b};
    cellSide_ = {(OKLAB_HIGH.l - OKLAB_LOW.l) / GRID, (OKLAB_HIGH.a - OKLAB_LOW.a) / GRID,
                 (OKLAB_HIGH.b - OKLAB_LOW.b) / GRID};
  }
  // One cell of every entry, then each level of cells twice as many a side.
  std::vector<std::uint32_t> starts = {0, static_cast<std::uint32_t>(entries_)};
  std::vector<std::uint8_t> lists(static_cast<std::size_t>(entries_));
  for (int entry = 0; entry < entries_; ++entry)
    lists[static_cast<std::size_t>(entry)] = static_cast<std::uint8_t>(entry);
  for (int side = 2; side <= GRID; side *= 2) {
    std::vector<std::uint32_t> childStarts;
    std::vector<std::uint8_t> childLists;
    const int half = side / 2;
    const std::vector<SlabReach> reach = slabReach(side);
    for (int cell = 0; cell < side * side * side; ++cell) {
      const std::array<int, 3> place = {cell / (side * side), cell / side % side, cell % side};
      const int parent = ((place[0] / 2) * half + place[1] / 2) * half + place[2] / 2;
      const std::uint32_t from = starts[static_cast<std::size_t>(parent)];
      const std::uint32_t to = starts[static_cast<std::size_t>(parent) + 1];
      childStarts.push_back(static_cast<std::uint32_t>(childLists.size()));
      keepCandidates(place, reach, lists.data() + from, to - from, childLists);
    }
    childStarts.push_back(static_cast<std::uint32_t>(childLists.size()));
    starts.swap(childStarts);
    lists.swap(childLists);
  }
  cellStart_ = std::move(starts);
  candidates_ = std::move(lists);
  candidates_.resize(candidates_.size() + 16);  // a vector's reach past the last cell's
}

namespace {

// The K-th least of `count` values, at least one (the greatest, where
// fewer): the least kept in order as they come.
template <std::size_t K>
double kthLeast(const double* values, std::size_t count) {
  std::array<double, K> least;  // filled as far as `filled`
  const std::size_t kept = std::min(K, count);
  std::size_t filled = 0;
  for (std::size_t at = 0; at < count; ++at) {
    const double value = values[at];
    if (filled == kept && !(value < least[kept - 1])) continue;
    std::size_t slot = std::min(filled, kept - 1);
    for (; slot > 0 && least[slot - 1] > value; --slot) least[slot] = least[slot - 1];
    least[slot] = value;
    filled = std::min(filled + 1, kept);
  }
  return least[kept - 1];
}

}  // namespace

std::vector<PositionalMatcher::SlabReach> PositionalMatcher::slabReach(int side) const {
  const double scale = double(GRID) / side;
  std::vector<SlabReach> reach(std::size_t{3} * static_cast<std::size_t>(side) * static_cast<std::size_t>(entries_));
  for (std::size_t c = 0; c < 3; ++c) {
    for (int slab = 0; slab < side; ++slab) {
      const double from = low_[c] + slab * cellSide_[c] * scale, to = from + cellSide_[c] * scale;
      for (int entry = 0; entry < entries_; ++entry) {
        const double x = points_[static_cast<std::size_t>(entry)][c];
        const double outside = x < from ? from - x : x > to ? x - to : 0.0;
        const double across = std::max(std::abs(x - from), std::abs(x - to));
        reach[(c * static_cast<std::size_t>(side) + static_cast<std::size_t>(slab)) *
                  static_cast<std::size_t>(entries_) +
              static_cast<std::size_t>(entry)] = {outside * outside, across * across};
      }
    }
  }
  return reach;
}

void PositionalMatcher::keepCandidates(const std::array<int, 3>& place, const std::vector<SlabReach>& reach,
                                       const std::uint8_t* parent, std::size_t count,
                                       std::vector<std::uint8_t>& out) const {
  // The side of this level of cells, from the table's size.
  const std::size_t side = reach.size() / (3 * static_cast<std::size_t>(entries_));
  std::array<const SlabReach*, 3> slabs{};
  for (std::size_t c = 0; c < 3; ++c)
    slabs[c] = reach.data() + (c * side + static_cast<std::size_t>(place[c])) * static_cast<std::size_t>(entries_);
  std::array<double, MOST_CANDIDATES> nearest, farthest;  // as far as `count`, filled below
  for (std::size_t at = 0; at < count; ++at) {
    double least = 0, most = 0;
    for (std::size_t c = 0; c < 3; ++c) {
      least += slabs[c][parent[at]].outside;
      most += slabs[c][parent[at]].across;
    }
    nearest[at] = least;
    farthest[at] = most;
  }
  // No point of the cell has fewer than NEAREST entries within the kth
  // smallest farthest distance, so none further than it is needed; the
  // margin keeps those that rounding might put on the wrong side of it.
  const double bound = kthLeast<NEAREST>(farthest.data(), count) * (1 + 1e-9) + 1e-12;
  for (std::size_t at = 0; at < count; ++at) {
    if (nearest[at] <= bound) out.push_back(parent[at]);
  }
}

std::size_t PositionalMatcher::cellOf(const std::uint8_t* rgb, const Point& point) const {
  if (distance_ == Distance::RGB) {
    constexpr int SHIFT = std::countr_zero(unsigned{256 / GRID});
    const auto at = [&](int c) { return static_cast<std::size_t>(rgb[c] >> SHIFT); };
    return (at(0) * GRID + at(1)) * GRID + at(2);
  }
  std::size_t cell = 0;
  for (int c = 0; c < 3; ++c) {
    const int at = std::clamp(static_cast<int>((point[c] - low_[c]) / cellSide_[c]), 0, GRID - 1);
    cell = cell * GRID + static_cast<std::size_t>(at);
  }
  return cell;
}

std::size_t PositionalMatcher::nearestEntries(const std::uint8_t* rgb, const Point& point,
                                              std::array<int, NEAREST>& found,
                                              std::array<double, NEAREST>& distance) const {
  const std::size_t cell = cellOf(rgb, point);
  std::size_t count = 0;
  for (std::uint32_t at = cellStart_[cell]; at < cellStart_[cell + 1]; ++at) {
    const int entry = candidates_[at];
    const double d = squared(point, points_[static_cast<std::size_t>(entry)]);
    if (count == NEAREST && d >= distance[count - 1]) continue;
    // Insertion keeps the nearest first, an equal one after those before it.
    std::size_t slot = std::min(count, NEAREST - 1);
    while (slot > 0 && distance[slot - 1] > d) {
      distance[slot] = distance[slot - 1];
      found[slot] = found[slot - 1];
      --slot;
    }
    distance[slot] = d;
    found[slot] = entry;
    count = std::min(count + 1, NEAREST);
  }
  return count;
}

MixingPlan PositionalMatcher::plan(const std::uint8_t* rgb) const {
  const Point goal = pointOf(rgb);
  switch (search_) {
#ifdef OMBRETT_X86_KERNELS
    case PlanSearch::AVX512:
      return avx512Plan(rgb, goal);
    case PlanSearch::AVX2:
      return avx2Plan(rgb, goal);
#else
    case PlanSearch::AVX512:
    case PlanSearch::AVX2:
#endif
    case PlanSearch::SCALAR:
      break;
  }
  return scalarPlan(rgb, goal);
}

MixingPlan PositionalMatcher::scalarPlan(const std::uint8_t* rgb, const Point& goal) const {
  std::array<int, NEAREST> near{};
  std::array<double, NEAREST> away{};
  const std::size_t count = nearestEntries(rgb, goal, near, away);
  // Each pair of the nearest entries (an entry with itself too), mixed in the
  // whole share of places whose mean comes nearest the colour, so that the
  // proportion stays true to it; the pair of least difference plus spread
  // penalty wins, the first found of equals.
  const double perPlace = 1.0 / places_;
  double best = away[0];                                 // the nearest alone
  int bestA = near[0], bestB = near[0], bestPlaces = 0;  // those of b
  for (std::size_t i = 0; i < count; ++i) {
    const Point& a = points_[static_cast<std::size_t>(near[i])];
    for (std::size_t j = i + 1; j < count; ++j) {
      const Point& b = points_[static_cast<std::size_t>(near[j])];
      const double spread = squared(a, b);
      // The penalty alone is at least half the spread's share.
      if (spread == 0 || SPREAD_PENALTY * spread / 2 >= best) continue;
      // The difference at a share r of b is |g - a|^2 - 2 r (g - a).(b - a) + r^2 |b - a|^2.
      double toward = 0;
      for (int c = 0; c < 3; ++c) toward += (goal[c] - a[c]) * (b[c] - a[c]);
      // Where the colour is not between them, the nearer end alone is best,
      // and it costs no less than either entry alone.
      if (toward <= 0 || toward >= spread) continue;
      const auto difference = [&](int share) {
        const double r = share * perPlace;
        return away[i] - 2 * r * toward + r * r * spread;
      };
      const int below = static_cast<int>(std::clamp(toward * places_ / spread, 0.0, double(places_)));
      const int share = below < places_ && difference(below + 1) < difference(below) ? below + 1 : below;
      const double cost = difference(share) + SPREAD_PENALTY * spread * (std::abs(share * perPlace - 0.5) + 0.5);
      if (cost < best) {
        best = cost;
        bestA = near[i];
        bestB = near[j];
        bestPlaces = share;
      }
    }
  }
  return ordered(bestA, bestB, bestPlaces);
}

MixingPlan PositionalMatcher::ordered(int a, int b, int places) const {
  if (places == 0) b = a;
  if (places == places_) a = b;
  // The darker entry first, so that low thresholds take it.
  if (darkness_[static_cast<std::size_t>(b)] < darkness_[static_cast<std::size_t>(a)]) {
    return {static_cast<std::uint8_t>(b), static_cast<std::uint8_t>(a), static_cast<std::uint16_t>(places)};
  }
  return {static_cast<std::uint8_t>(a), static_cast<std::uint8_t>(b), static_cast<std::uint16_t>(places_ - places)};
}

#ifdef OMBRETT_X86_KERNELS
// The AVX2 search gives what the scalar one gives, lane by lane the same
// operations in the same order (no fused multiply-add: the target has
// none), so that every rounding is the same.
// Kept whole past the lint's length: it mirrors scalarPlan() step for step.
// NOLINTNEXTLINE(readability-function-size)
__attribute__((target("avx2"))) MixingPlan PositionalMatcher::avx2Plan(const std::uint8_t* rgb,
                                                                       const Point& goal) const {
  // The candidates' squared distances, and in RGB, where they are whole
  // numbers below 2^18, each with its entry below it: keys that order them
  // as the scalar search does, nearest first and the lower numbered of equals.
  const std::size_t cell = cellOf(rgb, goal);
  const std::uint8_t* list = candidates_.data() + cellStart_[cell];
  const std::size_t count = cellStart_[cell + 1] - cellStart_[cell];
  alignas(32) std::array<double, MOST_CANDIDATES> away, key;
  const __m256d gx = _mm256_set1_pd(goal[0]), gy = _mm256_set1_pd(goal[1]), gz = _mm256_set1_pd(goal[2]);
  const bool rgbKeys = distance_ == Distance::RGB;
  for (std::size_t at = 0; at < count; at += 4) {
    std::int32_t four;
    std::memcpy(&four, list + at, sizeof four);
    const __m128i entries = _mm_cvtepu8_epi32(_mm_cvtsi32_si128(four));
    const __m256d dx = _mm256_sub_pd(gx, gather(along_[0].data(), entries));
    const __m256d dy = _mm256_sub_pd(gy, gather(along_[1].data(), entries));
    const __m256d dz = _mm256_sub_pd(gz, gather(along_[2].data(), entries));
    const __m256d d = _mm256_add_pd(_mm256_add_pd(_mm256_mul_pd(dx, dx), _mm256_mul_pd(dy, dy)), _mm256_mul_pd(dz, dz));
    _mm256_store_pd(away.data() + at, d);
    _mm256_store_pd(key.data() + at,
                    rgbKeys ? _mm256_add_pd(_mm256_mul_pd(d, _mm256_set1_pd(256)), _mm256_cvtepi32_pd(entries)) : d);
  }
  // Lanes past the last candidate come after every one.
  for (std::size_t at = count; at % 4 != 0; ++at) key[at] = HUGE_VAL;
  // Each candidate's rank: how many come before it.
  alignas(32) std::array<std::int64_t, MOST_CANDIDATES> rank;
  for (std::size_t v = 0; v < count; v += 4) {
    const __m256d mine = _mm256_load_pd(key.data() + v);
    __m256i before = _mm256_setzero_si256();
    for (std::size_t at = 0; at < count; ++at) {
      const __m256d later = _mm256_cmp_pd(mine, _mm256_broadcast_sd(key.data() + at), _CMP_GT_OQ);
      before = _mm256_sub_epi64(before, _mm256_castpd_si256(later));
    }
    _mm256_store_si256(reinterpret_cast<__m256i*>(rank.data() + v), before);
  }
  // Ranks from 0 to count - 1 each once, or equal keys: those the scalar
  // search orders.
  std::int64_t sum = 0;
  for (std::size_t at = 0; at < count; ++at) sum += rank[at];
  if (sum != static_cast<std::int64_t>(count * (count - 1) / 2)) return scalarPlan(rgb, goal);
  // The nearest, in order, by component; one slot past them takes the rest.
  const std::size_t found = std::min(count, NEAREST);
  alignas(32) std::array<double, 16> sx{}, sy{}, sz{}, sAway{};
  std::array<int, NEAREST + 1> near{};
  for (std::size_t at = 0; at < count; ++at) {
    const auto slot = static_cast<std::size_t>(std::min<std::int64_t>(rank[at], NEAREST));
    near[slot] = list[at];
    sAway[slot] = away[at];
  }
  for (std::size_t i = 0; i < found; ++i) {
    const Point& p = points_[static_cast<std::size_t>(near[i])];
    sx[i] = p[0];
    sy[i] = p[1];
    sz[i] = p[2];
  }
  // Each pair, four at a time: entry i with the four from j on.
  const double perPlace = 1.0 / places_;
  const __m256d penalty = _mm256_set1_pd(SPREAD_PENALTY), places = _mm256_set1_pd(places_);
  const __m256d step = _mm256_set1_pd(perPlace), half = _mm256_set1_pd(0.5), zero = _mm256_setzero_pd();
  const __m256d one = _mm256_set1_pd(1), alone = _mm256_set1_pd(sAway[0]);
  const __m256d signBit = _mm256_set1_pd(-0.0), lanes = _mm256_setr_pd(0, 1, 2, 3);
  // Lane by lane the least cost yet, below the nearest alone, and its
  // pair's place in the scalar search's order and share: the first of the
  // least wins there, as long as no pair's cost falls below its spread
  // penalty (where the difference rounds below zero), which the scalar
  // search's bound would pass over.
  __m256d least = alone, leastOrder = _mm256_set1_pd(-1), leastShare = zero, negative = zero;
  std::array<std::uint8_t, 16> firstOf{}, secondOf{};  // by group of four, i and j
  std::size_t groups = 0;
  for (std::size_t i = 0; i + 1 < found; ++i) {
    const __m256d ax = _mm256_set1_pd(sx[i]), ay = _mm256_set1_pd(sy[i]), az = _mm256_set1_pd(sz[i]);
    const __m256d awayA = _mm256_set1_pd(sAway[i]);
    for (std::size_t j = i + 1; j < found; j += 4, ++groups) {
      firstOf[groups] = static_cast<std::uint8_t>(i);
      secondOf[groups] = static_cast<std::uint8_t>(j);
      const __m256d bx = _mm256_loadu_pd(sx.data() + j), by = _mm256_loadu_pd(sy.data() + j);
      const __m256d bz = _mm256_loadu_pd(sz.data() + j);
      const __m256d ex = _mm256_sub_pd(ax, bx), ey = _mm256_sub_pd(ay, by), ez = _mm256_sub_pd(az, bz);
      const __m256d spread =
          _mm256_add_pd(_mm256_add_pd(_mm256_mul_pd(ex, ex), _mm256_mul_pd(ey, ey)), _mm256_mul_pd(ez, ez));
      const __m256d toward = _mm256_add_pd(_mm256_add_pd(_mm256_mul_pd(_mm256_sub_pd(gx, ax), _mm256_sub_pd(bx, ax)),
                                                         _mm256_mul_pd(_mm256_sub_pd(gy, ay), _mm256_sub_pd(by, ay))),
                                           _mm256_mul_pd(_mm256_sub_pd(gz, az), _mm256_sub_pd(bz, az)));
      const __m256d inside = _mm256_and_pd(
          _mm256_cmp_pd(_mm256_add_pd(lanes, _mm256_set1_pd(double(j))), _mm256_set1_pd(double(found)), _CMP_LT_OQ),
          _mm256_and_pd(_mm256_cmp_pd(toward, zero, _CMP_GT_OQ), _mm256_cmp_pd(toward, spread, _CMP_LT_OQ)));
      const __m256d below = _mm256_cvtepi32_pd(_mm256_cvttpd_epi32(
          _mm256_min_pd(_mm256_max_pd(_mm256_div_pd(_mm256_mul_pd(toward, places), spread), zero), places)));
      const __m256d above = _mm256_add_pd(below, one);
      const __m256d rBelow = _mm256_mul_pd(below, step), rAbove = _mm256_mul_pd(above, step);
      const __m256d dBelow = difference(awayA, toward, spread, rBelow);
      const __m256d dAbove = difference(awayA, toward, spread, rAbove);
      const __m256d up =
          _mm256_and_pd(_mm256_cmp_pd(below, places, _CMP_LT_OQ), _mm256_cmp_pd(dAbove, dBelow, _CMP_LT_OQ));
      const __m256d share = _mm256_blendv_pd(below, above, up), r = _mm256_blendv_pd(rBelow, rAbove, up);
      const __m256d spreadCost = _mm256_mul_pd(_mm256_mul_pd(penalty, spread),
                                               _mm256_add_pd(_mm256_andnot_pd(signBit, _mm256_sub_pd(r, half)), half));
      const __m256d mixed = _mm256_blendv_pd(dBelow, dAbove, up);
      const __m256d cost = _mm256_add_pd(mixed, spreadCost);
      const __m256d wins = _mm256_and_pd(inside, _mm256_cmp_pd(cost, least, _CMP_LT_OQ));
      negative = _mm256_or_pd(negative, _mm256_and_pd(inside, _mm256_cmp_pd(mixed, zero, _CMP_LT_OQ)));
      least = _mm256_blendv_pd(least, cost, wins);
      leastOrder = _mm256_blendv_pd(leastOrder, _mm256_add_pd(lanes, _mm256_set1_pd(4.0 * double(groups))), wins);
      leastShare = _mm256_blendv_pd(leastShare, share, wins);
    }
  }
  if (_mm256_movemask_pd(negative) != 0) return scalarPlan(rgb, goal);
  alignas(32) double costs[4], orders[4], shares[4];
  _mm256_store_pd(costs, least);
  _mm256_store_pd(orders, leastOrder);
  _mm256_store_pd(shares, leastShare);
  int lane = 0;
  for (int other = 1; other < 4; ++other) {
    if (costs[other] < costs[lane] || (costs[other] == costs[lane] && orders[other] < orders[lane])) lane = other;
  }
  if (orders[lane] < 0) return ordered(near[0], near[0], 0);
  const auto order = static_cast<std::size_t>(orders[lane]);
  return ordered(near[firstOf[order / 4]], near[secondOf[order / 4] + order % 4], static_cast<int>(shares[lane]));
}

// GCC's AVX-512 intrinsics start from an undefined vector, which it warns of.
#pragma GCC diagnostic push
#ifndef __clang__  // clang has no such warning, and warns of the name
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#pragma GCC diagnostic ignored "-Wuninitialized"

// The candidates' distances eight at a time, and each one's rank: how many
// come before it.
__attribute__((target("avx512f"))) bool PositionalMatcher::avx512Nearest(const std::uint8_t* list, std::size_t count,
                                                                         const Point& goal, Nearest& nearest) const {
  alignas(64) std::array<double, MOST_CANDIDATES> away, key;
  const __m512d gx = _mm512_set1_pd(goal[0]), gy = _mm512_set1_pd(goal[1]), gz = _mm512_set1_pd(goal[2]);
  const __m512d zero = _mm512_setzero_pd();
  for (std::size_t at = 0; at < count; at += 8) {
    std::int64_t eight;
    std::memcpy(&eight, list + at, sizeof eight);
    const __m256i entries = _mm256_cvtepu8_epi32(_mm_cvtsi64_si128(eight));
    const __m512d dx = _mm512_sub_pd(gx, _mm512_mask_i32gather_pd(zero, 0xff, entries, along_[0].data(), 8));
    const __m512d dy = _mm512_sub_pd(gy, _mm512_mask_i32gather_pd(zero, 0xff, entries, along_[1].data(), 8));
    const __m512d dz = _mm512_sub_pd(gz, _mm512_mask_i32gather_pd(zero, 0xff, entries, along_[2].data(), 8));
    const __m512d d = _mm512_add_pd(_mm512_add_pd(_mm512_mul_pd(dx, dx), _mm512_mul_pd(dy, dy)), _mm512_mul_pd(dz, dz));
    _mm512_store_pd(away.data() + at, d);
    _mm512_store_pd(key.data() + at, d);
  }
  for (std::size_t at = count; at % 8 != 0; ++at) key[at] = HUGE_VAL;
  alignas(64) std::array<std::int64_t, MOST_CANDIDATES> rank;
  const __m512i oneEach = _mm512_set1_epi64(1);
  for (std::size_t v = 0; v < count; v += 8) {
    const __m512d mine = _mm512_load_pd(key.data() + v);
    __m512i before = _mm512_setzero_si512();
    for (std::size_t at = 0; at < count; ++at) {
      const __mmask8 later = _mm512_cmp_pd_mask(mine, _mm512_set1_pd(key[at]), _CMP_GT_OQ);
      before = _mm512_mask_add_epi64(before, later, before, oneEach);
    }
    _mm512_store_si512(rank.data() + v, before);
  }
  std::int64_t sum = 0;
  for (std::size_t at = 0; at < count; ++at) sum += rank[at];
  if (sum != static_cast<std::int64_t>(count * (count - 1) / 2)) return false;
  for (std::size_t at = 0; at < count; ++at) {
    const auto slot = static_cast<std::size_t>(std::min<std::int64_t>(rank[at], NEAREST));
    nearest.entries[slot] = list[at];
    nearest.away[slot] = away[at];
  }
  nearest.found = std::min(count, NEAREST);
  return true;
}

__attribute__((target("avx512f"))) void PositionalMatcher::avx512NearestRgb(const std::uint8_t* list, std::size_t count,
                                                                            const std::uint8_t* rgb,
                                                                            Nearest& nearest) const {
  // Sixteen at a time: each entry's colour from its packed word, and its
  // key its squared distance (below 2^18) with its number below it.
  alignas(64) std::array<std::int32_t, MOST_CANDIDATES> away, key;
  const __m512i red = _mm512_set1_epi32(rgb[0]), green = _mm512_set1_epi32(rgb[1]), blue = _mm512_set1_epi32(rgb[2]);
  const __m512i byte = _mm512_set1_epi32(0xff);
  for (std::size_t at = 0; at < count; at += 16) {
    const __m512i entries = _mm512_cvtepu8_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(list + at)));
    const __m512i colours = _mm512_mask_i32gather_epi32(byte, 0xffff, entries, packed_.data(), 4);
    const __m512i dr = _mm512_sub_epi32(red, _mm512_and_si512(colours, byte));
    const __m512i dg = _mm512_sub_epi32(green, _mm512_and_si512(_mm512_srli_epi32(colours, 8), byte));
    const __m512i db = _mm512_sub_epi32(blue, _mm512_srli_epi32(colours, 16));
    const __m512i d = _mm512_add_epi32(_mm512_add_epi32(_mm512_mullo_epi32(dr, dr), _mm512_mullo_epi32(dg, dg)),
                                       _mm512_mullo_epi32(db, db));
    _mm512_store_si512(away.data() + at, d);
    _mm512_store_si512(key.data() + at, _mm512_or_si512(_mm512_slli_epi32(d, 8), entries));
  }
  alignas(64) std::array<std::int32_t, MOST_CANDIDATES> rank;
  const __m512i oneEach = _mm512_set1_epi32(1);
  for (std::size_t v = 0; v < count; v += 16) {
    const __m512i mine = _mm512_load_si512(key.data() + v);
    __m512i before = _mm512_setzero_si512();
    for (std::size_t at = 0; at < count; ++at) {
      const __mmask16 later = _mm512_cmpgt_epi32_mask(mine, _mm512_set1_epi32(key[at]));
      before = _mm512_mask_add_epi32(before, later, before, oneEach);
    }
    _mm512_store_si512(rank.data() + v, before);
  }
  for (std::size_t at = 0; at < count; ++at) {
    const auto slot = static_cast<std::size_t>(std::min<std::int32_t>(rank[at], NEAREST));
    nearest.entries[slot] = list[at];
    nearest.away[slot] = away[at];
  }
  nearest.found = std::min(count, NEAREST);
}

// In RGB every spread and distance along a pair is a whole number below
// 2^18: the pairs sixteen at a time in ints, those kept written as
// avx512Plan() keeps them; returns how many.
__attribute__((target("avx512f"))) std::size_t PositionalMatcher::keepRgbPairs(const std::uint8_t* rgb,
                                                                               const Nearest& nearest, double* towards,
                                                                               double* spreads, std::int64_t* firsts,
                                                                               std::int64_t* orders) const {
  alignas(64) std::array<std::int32_t, 16> red{}, green{}, blue{};
  for (std::size_t i = 0; i < nearest.found; ++i) {
    const std::int32_t word = packed_[static_cast<std::size_t>(nearest.entries[i])];
    red[i] = word & 0xff;
    green[i] = word >> 8 & 0xff;
    blue[i] = word >> 16;
  }
  const __m512i pr = _mm512_load_si512(red.data()), pg = _mm512_load_si512(green.data());
  const __m512i pb = _mm512_load_si512(blue.data());
  const __m512i gr = _mm512_set1_epi32(rgb[0]), gg = _mm512_set1_epi32(rgb[1]), gb = _mm512_set1_epi32(rgb[2]);
  const __m512i found = _mm512_set1_epi32(static_cast<std::int32_t>(nearest.found));
  const __m512i bound = _mm512_set1_epi32(static_cast<std::int32_t>(nearest.away[0]) * 64);
  std::size_t kept = 0;
  for (std::size_t group = 0; group < 2; ++group) {
    const __m512i first = _mm512_loadu_si512(EIGHT_PAIRS.first32.data() + 16 * group);
    const __m512i second = _mm512_loadu_si512(EIGHT_PAIRS.second32.data() + 16 * group);
    const __mmask16 pairs = _mm512_cmplt_epi32_mask(second, found);
    const __m512i ar = _mm512_permutexvar_epi32(first, pr), ag = _mm512_permutexvar_epi32(first, pg);
    const __m512i ab = _mm512_permutexvar_epi32(first, pb);
    const __m512i br = _mm512_sub_epi32(_mm512_permutexvar_epi32(second, pr), ar);
    const __m512i bg = _mm512_sub_epi32(_mm512_permutexvar_epi32(second, pg), ag);
    const __m512i bb = _mm512_sub_epi32(_mm512_permutexvar_epi32(second, pb), ab);
    const __m512i spread = _mm512_add_epi32(_mm512_add_epi32(_mm512_mullo_epi32(br, br), _mm512_mullo_epi32(bg, bg)),
                                            _mm512_mullo_epi32(bb, bb));
    const __m512i toward = _mm512_add_epi32(_mm512_add_epi32(_mm512_mullo_epi32(_mm512_sub_epi32(gr, ar), br),
                                                             _mm512_mullo_epi32(_mm512_sub_epi32(gg, ag), bg)),
                                            _mm512_mullo_epi32(_mm512_sub_epi32(gb, ab), bb));
    // The spread penalty alone, spread / 32, below twice the nearest alone.
    __mmask16 keep = _mm512_mask_cmpgt_epi32_mask(pairs, toward, _mm512_setzero_si512());
    keep = _mm512_mask_cmpgt_epi32_mask(keep, spread, toward);
    keep = _mm512_mask_cmpgt_epi32_mask(keep, bound, spread);
    if (keep == 0) continue;
    const __m512i order = _mm512_add_epi32(_mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15),
                                           _mm512_set1_epi32(16 * static_cast<std::int32_t>(group)));
    const __m512i keptToward = _mm512_maskz_compress_epi32(keep, toward);
    const __m512i keptSpread = _mm512_maskz_compress_epi32(keep, spread);
    const __m512i keptFirst = _mm512_maskz_compress_epi32(keep, first);
    const __m512i keptOrder = _mm512_maskz_compress_epi32(keep, order);
    for (int half = 0; half < 2; ++half) {
      const auto at = kept + 8 * static_cast<std::size_t>(half);
      _mm512_storeu_pd(towards + at, _mm512_cvtepi32_pd(half == 0 ? _mm512_castsi512_si256(keptToward)
                                                                  : _mm512_extracti64x4_epi64(keptToward, 1)));
      _mm512_storeu_pd(spreads + at, _mm512_cvtepi32_pd(half == 0 ? _mm512_castsi512_si256(keptSpread)
                                                                  : _mm512_extracti64x4_epi64(keptSpread, 1)));
      _mm512_storeu_si512(firsts + at, _mm512_cvtepi32_epi64(half == 0 ? _mm512_castsi512_si256(keptFirst)
                                                                       : _mm512_extracti64x4_epi64(keptFirst, 1)));
      _mm512_storeu_si512(orders + at, _mm512_cvtepi32_epi64(half == 0 ? _mm512_castsi512_si256(keptOrder)
                                                                       : _mm512_extracti64x4_epi64(keptOrder, 1)));
    }
    kept += static_cast<std::size_t>(std::popcount(static_cast<unsigned>(keep)));
  }
  return kept;
}

// Kept pairs costed eight at a time as avx512Plan() costs them, from their
// distances along, spreads and shares in ints, in RGB, where every cost is
// exact: a whole number of 2^-16 below 2^19. So each pair's cost times
// 2^30, its place in order times 2^9 and its share, below 2^53, is a
// double as exact, whose least is the least cost, the first in order of
// equals, with its share; lane by lane the least yet, and whether a
// difference fell below zero, which it cannot.
struct Costs {
  __m512d least;
  __mmask8 negative;
  __m512d away, step;  // the nearest entries' distances; the share of one place

  __attribute__((target("avx512f"))) void add(__m256i toward32, __m256i spread32, __m256i first32, __m256i order32,
                                              __m256i share32, __mmask8 lanes) {
    const __m512d zero = _mm512_setzero_pd(), half = _mm512_set1_pd(0.5);
    const __m512d penalty = _mm512_set1_pd(SPREAD_PENALTY);
    const __m512d toward = _mm512_cvtepi32_pd(toward32), spread = _mm512_cvtepi32_pd(spread32);
    const __m512d awayA = _mm512_permutexvar_pd(_mm512_cvtepi32_epi64(first32), away);
    const __m512d r = _mm512_mul_pd(_mm512_cvtepi32_pd(share32), step);
    const __m512d mixed = difference(awayA, toward, spread, r);
    const __m512d spreadCost =
        _mm512_mul_pd(_mm512_mul_pd(penalty, spread), _mm512_add_pd(_mm512_abs_pd(_mm512_sub_pd(r, half)), half));
    const __m512d total = _mm512_add_pd(mixed, spreadCost);
    const __m512d tail = _mm512_cvtepi32_pd(_mm256_or_si256(_mm256_slli_epi32(order32, 9), share32));
    const __m512d key = _mm512_add_pd(_mm512_mul_pd(total, _mm512_set1_pd(COST_SCALE)), tail);
    negative |= _mm512_mask_cmp_pd_mask(lanes, mixed, zero, _CMP_LT_OQ);
    least = _mm512_mask_min_pd(least, lanes, least, key);
  }
};

// Pairs kept, in sixteen lanes: where the colour falls along each, its
// spread, the place of its first entry among the nearest and its own place.
struct KeptPairs {
  __m512i toward, spread, first, order;
  unsigned count;

  // The pairs of `low` and then of `high`, the first sixteen of them; and
  // those past sixteen.
  __attribute__((target("avx512f"))) static KeptPairs joined(const KeptPairs& low, const KeptPairs& high) {
    const __m512i lane = _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
    const __m512i later = _mm512_add_epi32(lane, _mm512_set1_epi32(16 - static_cast<std::int32_t>(low.count)));
    const __m512i from = _mm512_mask_blend_epi32(
        _mm512_cmplt_epi32_mask(lane, _mm512_set1_epi32(static_cast<std::int32_t>(low.count))), later, lane);
    return {_mm512_permutex2var_epi32(low.toward, from, high.toward),
            _mm512_permutex2var_epi32(low.spread, from, high.spread),
            _mm512_permutex2var_epi32(low.first, from, high.first),
            _mm512_permutex2var_epi32(low.order, from, high.order), low.count + high.count};
  }
  __attribute__((target("avx512f"))) static KeptPairs past16(const KeptPairs& low, const KeptPairs& high) {
    const __m512i from = _mm512_add_epi32(_mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15),
                                          _mm512_set1_epi32(16 - static_cast<std::int32_t>(low.count)));
    return {_mm512_permutexvar_epi32(from, high.toward), _mm512_permutexvar_epi32(from, high.spread),
            _mm512_permutexvar_epi32(from, high.first), _mm512_permutexvar_epi32(from, high.order),
            low.count + high.count - 16};
  }
  // Each pair's share, the search's: the whole number of places nearest
  // the colour's, toward places / spread, a half down. That is
  // (2 toward places + spread - 1) / (2 spread) rounded down, of whole
  // numbers below 2^28: divided in floats, it is one off at most, which
  // the remainder puts right.
  __attribute__((target("avx512f"))) __m512i shares(int places) const {
    const __m512i size = _mm512_add_epi32(spread, spread);
    const __m512i wanted = _mm512_add_epi32(_mm512_mullo_epi32(toward, _mm512_set1_epi32(2 * places)),
                                            _mm512_sub_epi32(spread, _mm512_set1_epi32(1)));
    const __m512i guess = _mm512_cvttps_epi32(_mm512_div_ps(_mm512_cvtepi32_ps(wanted), _mm512_cvtepi32_ps(size)));
    const __m512i left = _mm512_sub_epi32(wanted, _mm512_mullo_epi32(guess, size));
    const __m512i one = _mm512_set1_epi32(1);
    const __m512i share =
        _mm512_mask_sub_epi32(guess, _mm512_cmplt_epi32_mask(left, _mm512_setzero_si512()), guess, one);
    return _mm512_mask_add_epi32(share, _mm512_cmpge_epi32_mask(left, size), share, one);
  }
  // All sixteen costed, eight at a time, as far as there are.
  __attribute__((target("avx512f"))) void costIn(Costs& costs, int places) const {
    const auto lanes = [](unsigned n) { return static_cast<__mmask8>(n >= 8 ? 0xff : (1u << n) - 1); };
    if (count == 0) return;
    const __m512i share = shares(places);
    costs.add(_mm512_castsi512_si256(toward), _mm512_castsi512_si256(spread), _mm512_castsi512_si256(first),
              _mm512_castsi512_si256(order), _mm512_castsi512_si256(share), lanes(count));
    if (count <= 8) return;
    costs.add(_mm512_extracti64x4_epi64(toward, 1), _mm512_extracti64x4_epi64(spread, 1),
              _mm512_extracti64x4_epi64(first, 1), _mm512_extracti64x4_epi64(order, 1),
              _mm512_extracti64x4_epi64(share, 1), lanes(count - 8));
  }
};

// In RGB, for a cell of at most sixteen candidates, one colour's search as
// avx512Plan() makes it, without leaving the registers: the candidates'
// keys sorted in one vector give the nearest in order, and the pairs kept
// of both groups are costed one after another. In steps, so that the
// searches of a few colours run side by side, each step of one beside the
// same of the others.
struct RgbSearch {
  __m512i red, green, blue, entries, colours, key;
  __m512i entriesPast, coloursPast, keyPast;  // of candidates 16 to 31, where a cell has them
  __m512i near, pr, pg, pb, nearAway, foundAll, bound;
  __m512 awayFromNearest;  // each nearest entry's squared distance less the nearest's
  std::int32_t alone = 0;
  KeptPairs groups[2];  // NOLINT(*-avoid-c-arrays): kept in registers
  Costs costs;

  // The candidates' keys: each its squared distance with its lane below it,
  // the lanes being in the order of the entries, so that the keys order
  // them as the scalar search does; lanes past the candidates come last.
  // WIDE: of a cell of 17 to 32, in two vectors.
  template <bool WIDE>
  __attribute__((target("avx512f"), always_inline)) void start(const std::uint8_t* rgb, const std::uint8_t* list,
                                                               std::size_t count, const std::int32_t* packed) {
    red = _mm512_set1_epi32(rgb[0]);
    green = _mm512_set1_epi32(rgb[1]);
    blue = _mm512_set1_epi32(rgb[2]);
    const __m512i lanes = _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
    if constexpr (WIDE) {
      keys<WIDE>(list, 0xffff, lanes, packed, entries, colours, key);
      keys<WIDE>(list + 16, static_cast<__mmask16>((1u << (count - 16)) - 1),
                 _mm512_add_epi32(lanes, _mm512_set1_epi32(16)), packed, entriesPast, coloursPast, keyPast);
    } else {
      keys<WIDE>(list, static_cast<__mmask16>((1u << count) - 1), lanes, packed, entries, colours, key);
    }
  }
  // Those of the sixteen candidates at `list`, of `lanes` numbered `lane`.
  template <bool WIDE>
  __attribute__((target("avx512f"), always_inline)) void keys(const std::uint8_t* list, __mmask16 candidates,
                                                              __m512i lane, const std::int32_t* packed,
                                                              __m512i& theirEntries, __m512i& theirColours,
                                                              __m512i& theirKeys) const {
    const __m512i byte = _mm512_set1_epi32(0xff);
    theirEntries = _mm512_cvtepu8_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(list)));
    theirColours = _mm512_mask_i32gather_epi32(byte, candidates, theirEntries, packed, 4);
    const __m512i dr = _mm512_sub_epi32(red, _mm512_and_si512(theirColours, byte));
    const __m512i dg = _mm512_sub_epi32(green, _mm512_and_si512(_mm512_srli_epi32(theirColours, 8), byte));
    const __m512i db = _mm512_sub_epi32(blue, _mm512_srli_epi32(theirColours, 16));
    const __m512i d = _mm512_add_epi32(_mm512_add_epi32(_mm512_mullo_epi32(dr, dr), _mm512_mullo_epi32(dg, dg)),
                                       _mm512_mullo_epi32(db, db));
    theirKeys =
        _mm512_mask_or_epi32(_mm512_set1_epi32(0x7fffffff), candidates, _mm512_slli_epi32(d, LANE_BITS<WIDE>), lane);
  }
  __attribute__((target("avx512f"), always_inline)) void sortStep(std::size_t step) {
    const __m512i other = _mm512_permutexvar_epi32(_mm512_loadu_si512(SIXTEEN_SORT.partner[step].data()), key);
    key =
        _mm512_mask_blend_epi32(SIXTEEN_SORT.larger[step], _mm512_min_epi32(key, other), _mm512_max_epi32(key, other));
  }
  template <bool WIDE>
  __attribute__((target("avx512f"), always_inline)) void sortPastStep(std::size_t step) {
    if constexpr (WIDE) {
      const __m512i other = _mm512_permutexvar_epi32(_mm512_loadu_si512(SIXTEEN_SORT.partner[step].data()), keyPast);
      keyPast = _mm512_mask_blend_epi32(SIXTEEN_SORT.larger[step], _mm512_min_epi32(keyPast, other),
                                        _mm512_max_epi32(keyPast, other));
    }
  }
  // Of both vectors sorted, the least sixteen, in an order that the last
  // steps of a sort of sixteen put right.
  __attribute__((target("avx512f"), always_inline)) void keepLeast() {
    const __m512i backwards = _mm512_setr_epi32(15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0);
    key = _mm512_min_epi32(key, _mm512_permutexvar_epi32(backwards, keyPast));
  }
  // The nearest entries, their colours and distances, moved into place
  // from the vectors loaded.
  template <bool WIDE>
  __attribute__((target("avx512f"), always_inline)) void takeNearest(std::size_t count, int places) {
    const __m512i byte = _mm512_set1_epi32(0xff);
    const std::size_t found = std::min(count, std::size_t{8});
    const auto nearestLanes = static_cast<__mmask16>((1u << found) - 1);
    const __m512i from = _mm512_and_si512(key, _mm512_set1_epi32((1 << LANE_BITS<WIDE>)-1));
    __m512i pColours;
    if constexpr (WIDE) {
      near = _mm512_maskz_permutex2var_epi32(nearestLanes, entries, from, entriesPast);
      pColours = _mm512_maskz_permutex2var_epi32(nearestLanes, colours, from, coloursPast);
    } else {
      near = _mm512_maskz_permutexvar_epi32(nearestLanes, from, entries);
      pColours = _mm512_maskz_permutexvar_epi32(nearestLanes, from, colours);
    }
    pr = _mm512_and_si512(pColours, byte);
    pg = _mm512_and_si512(_mm512_srli_epi32(pColours, 8), byte);
    pb = _mm512_srli_epi32(pColours, 16);
    nearAway = _mm512_srli_epi32(key, LANE_BITS<WIDE>);
    alone = _mm_cvtsi128_si32(_mm512_castsi512_si128(nearAway));
    foundAll = _mm512_set1_epi32(static_cast<std::int32_t>(found));
    bound = _mm512_set1_epi32(alone * 64);
    awayFromNearest = _mm512_cvtepi32_ps(_mm512_sub_epi32(nearAway, _mm512_set1_epi32(alone)));
    costs = {_mm512_set1_pd(double(alone) * COST_SCALE), 0, _mm512_cvtepi32_pd(_mm512_castsi512_si256(nearAway)),
             _mm512_set1_pd(1.0 / places)};
  }
  // The pairs of a group of sixteen that can win, packed. A pair costs at
  // least the colour's squared distance from its line, away - toward^2 /
  // spread, plus the least spread penalty, spread / 64; in RGB every cost
  // is exact, so a pair whose bound reaches the nearest alone cannot win.
  // Times 64 spread, the bound less the nearest alone is 64 (away - alone)
  // spread + spread^2 - 64 toward^2, whole numbers below 2^43: in floats,
  // kept where within a margin of a millionth of its terms' sum, far above
  // their rounding.
  __attribute__((target("avx512f"), always_inline)) void keepGroup(std::size_t group) {
    const __m512i first = _mm512_loadu_si512(EIGHT_PAIRS.first32.data() + 16 * group);
    const __m512i second = _mm512_loadu_si512(EIGHT_PAIRS.second32.data() + 16 * group);
    const __mmask16 pairs = _mm512_cmplt_epi32_mask(second, foundAll);
    const __m512i ar = _mm512_permutexvar_epi32(first, pr), ag = _mm512_permutexvar_epi32(first, pg);
    const __m512i ab = _mm512_permutexvar_epi32(first, pb);
    const __m512i br = _mm512_sub_epi32(_mm512_permutexvar_epi32(second, pr), ar);
    const __m512i bg = _mm512_sub_epi32(_mm512_permutexvar_epi32(second, pg), ag);
    const __m512i bb = _mm512_sub_epi32(_mm512_permutexvar_epi32(second, pb), ab);
    const __m512i spread = _mm512_add_epi32(_mm512_add_epi32(_mm512_mullo_epi32(br, br), _mm512_mullo_epi32(bg, bg)),
                                            _mm512_mullo_epi32(bb, bb));
    const __m512i toward = _mm512_add_epi32(_mm512_add_epi32(_mm512_mullo_epi32(_mm512_sub_epi32(red, ar), br),
                                                             _mm512_mullo_epi32(_mm512_sub_epi32(green, ag), bg)),
                                            _mm512_mullo_epi32(_mm512_sub_epi32(blue, ab), bb));
    __mmask16 keep = _mm512_mask_cmpgt_epi32_mask(pairs, toward, _mm512_setzero_si512());
    keep = _mm512_mask_cmpgt_epi32_mask(keep, spread, toward);
    keep = _mm512_mask_cmpgt_epi32_mask(keep, bound, spread);
    const __m512 spreadF = _mm512_cvtepi32_ps(spread), towardF = _mm512_cvtepi32_ps(_mm512_slli_epi32(toward, 3));
    const __m512 nearer =
        _mm512_mul_ps(_mm512_mul_ps(_mm512_set1_ps(64), _mm512_permutexvar_ps(first, awayFromNearest)), spreadF);
    const __m512 terms = _mm512_add_ps(nearer, _mm512_mul_ps(spreadF, spreadF));
    const __m512 along = _mm512_mul_ps(towardF, towardF);
    const __m512 margin = _mm512_mul_ps(_mm512_add_ps(terms, along), _mm512_set1_ps(0x1p-20f));
    keep = _mm512_mask_cmp_ps_mask(keep, _mm512_sub_ps(terms, along), margin, _CMP_LE_OQ);
    const __m512i order = _mm512_add_epi32(_mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15),
                                           _mm512_set1_epi32(16 * static_cast<std::int32_t>(group)));
    groups[group] = {_mm512_maskz_compress_epi32(keep, toward), _mm512_maskz_compress_epi32(keep, spread),
                     _mm512_maskz_compress_epi32(keep, first), _mm512_maskz_compress_epi32(keep, order),
                     static_cast<unsigned>(std::popcount(static_cast<unsigned>(keep)))};
  }
  // Those kept of both groups one after another, eight costed at a time.
  __attribute__((target("avx512f"), always_inline)) void cost(int places) {
    KeptPairs::joined(groups[0], groups[1]).costIn(costs, places);
    if (groups[0].count + groups[1].count > 16) KeptPairs::past16(groups[0], groups[1]).costIn(costs, places);
  }
};

// The plans of N colours, each of a cell of at most sixteen candidates in
// RGB, their searches side by side.
template <std::size_t N, bool WIDE>
__attribute__((target("avx512f"))) void PositionalMatcher::avx512PlansRgb(const std::uint8_t* const* rgbs,
                                                                          const std::size_t* cells,
                                                                          MixingPlan* plans) const {
  RgbSearch searches[N];  // NOLINT(*-avoid-c-arrays): kept in registers
  std::size_t counts[N];  // NOLINT(*-avoid-c-arrays)
#pragma GCC unroll 4
  for (std::size_t k = 0; k < N; ++k) {
    counts[k] = cellStart_[cells[k] + 1] - cellStart_[cells[k]];
    searches[k].template start<WIDE>(rgbs[k], candidates_.data() + cellStart_[cells[k]], counts[k], packed_.data());
  }
  for (std::size_t step = 0; step < SixteenSort::STEPS; ++step) {
#pragma GCC unroll 4
    for (std::size_t k = 0; k < N; ++k) {
      searches[k].sortStep(step);
      searches[k].template sortPastStep<WIDE>(step);
    }
  }
  if constexpr (WIDE) {
#pragma GCC unroll 4
    for (std::size_t k = 0; k < N; ++k) searches[k].keepLeast();
    for (std::size_t step = SixteenSort::STEPS - 4; step < SixteenSort::STEPS; ++step) {
#pragma GCC unroll 4
      for (std::size_t k = 0; k < N; ++k) searches[k].sortStep(step);
    }
  }
#pragma GCC unroll 4
  for (std::size_t k = 0; k < N; ++k) searches[k].template takeNearest<WIDE>(counts[k], places_);
#pragma GCC unroll 4
  for (std::size_t k = 0; k < N; ++k) searches[k].keepGroup(0);
#pragma GCC unroll 4
  for (std::size_t k = 0; k < N; ++k) searches[k].keepGroup(1);
#pragma GCC unroll 4
  for (std::size_t k = 0; k < N; ++k) searches[k].cost(places_);
  for (std::size_t k = 0; k < N; ++k) plans[k] = bestOf(searches[k], rgbs[k]);
}

// The plan of the least cost a search found, the first in order of equals.
__attribute__((target("avx512f"))) MixingPlan PositionalMatcher::bestOf(const RgbSearch& search,
                                                                        const std::uint8_t* rgb) const {
  const Costs& costs = search.costs;
  if (costs.negative != 0) return scalarPlan(rgb, pointOf(rgb));
  const double lowest = _mm512_reduce_min_pd(costs.least);
  alignas(64) std::array<std::int32_t, 16> nearest;
  _mm512_store_si512(nearest.data(), search.near);
  if (!(lowest < double(search.alone) * COST_SCALE)) return ordered(nearest[0], nearest[0], 0);
  const auto key = static_cast<std::int64_t>(lowest);
  const auto pair = static_cast<std::size_t>(key >> 9 & 31);
  return ordered(nearest[static_cast<std::size_t>(EIGHT_PAIRS.first[pair])],
                 nearest[static_cast<std::size_t>(EIGHT_PAIRS.second[pair])], static_cast<int>(key & 511));
}

// The same as avx2Plan(), eight lanes at a time (sixteen in RGB's ints),
// the 28 pairs in four vectors and only those that can win costed; the
// file is compiled without contracting multiply and add, which this target
// has.
// Kept whole past the lint's length: it mirrors scalarPlan() step for step.
// NOLINTNEXTLINE(readability-function-size)
__attribute__((target("avx512f"))) MixingPlan PositionalMatcher::avx512Plan(const std::uint8_t* rgb,
                                                                            const Point& goal) const {
  const std::size_t cell = cellOf(rgb, goal);
  const std::uint8_t* list = candidates_.data() + cellStart_[cell];
  const std::size_t count = cellStart_[cell + 1] - cellStart_[cell];
  if (distance_ == Distance::RGB && count <= 32) {
    MixingPlan found;
    if (count <= 16) {
      avx512PlansRgb<1, false>(&rgb, &cell, &found);
    } else {
      avx512PlansRgb<1, true>(&rgb, &cell, &found);
    }
    return found;
  }
  Nearest nearest;
  if (distance_ == Distance::RGB) {
    avx512NearestRgb(list, count, rgb, nearest);
  } else if (!avx512Nearest(list, count, goal, nearest)) {
    return scalarPlan(rgb, goal);
  }
  const std::size_t found = nearest.found;
  const std::array<int, NEAREST + 1>& near = nearest.entries;
  const std::array<double, NEAREST + 1>& sAway = nearest.away;
  alignas(64) std::array<double, NEAREST + 1> sx{}, sy{}, sz{};
  for (std::size_t i = 0; i < found; ++i) {
    const Point& p = points_[static_cast<std::size_t>(near[i])];
    sx[i] = p[0];
    sy[i] = p[1];
    sz[i] = p[2];
  }
  const __m512d gx = _mm512_set1_pd(goal[0]), gy = _mm512_set1_pd(goal[1]), gz = _mm512_set1_pd(goal[2]);
  const __m512d zero = _mm512_setzero_pd();
  const __m512d px = _mm512_load_pd(sx.data()), py = _mm512_load_pd(sy.data()), pz = _mm512_load_pd(sz.data());
  const __m512d pAway = _mm512_load_pd(sAway.data());
  const double perPlace = 1.0 / places_;
  const __m512d penalty = _mm512_set1_pd(SPREAD_PENALTY), places = _mm512_set1_pd(places_);
  const __m512d step = _mm512_set1_pd(perPlace), half = _mm512_set1_pd(0.5), one = _mm512_set1_pd(1);
  const __m512d alone = _mm512_set1_pd(sAway[0]);
  const __m512i foundAll = _mm512_set1_epi64(static_cast<std::int64_t>(found));
  // First each pair's spread and where the colour falls along it, and only
  // those that can win kept, packed in order: the colour between the two,
  // and the spread penalty alone below the nearest entry alone (a pair
  // whose penalty is not the scalar search skips).
  alignas(64) std::array<double, 48> towards, spreads;
  alignas(64) std::array<std::int64_t, 48> firsts, orders;
  std::size_t kept = 0;
  if (distance_ == Distance::RGB) {
    kept = keepRgbPairs(rgb, nearest, towards.data(), spreads.data(), firsts.data(), orders.data());
  }
  for (std::size_t group = 0; group < 4 && distance_ != Distance::RGB; ++group) {
    const __m512i first = _mm512_loadu_si512(EIGHT_PAIRS.first.data() + 8 * group);
    const __m512i second = _mm512_loadu_si512(EIGHT_PAIRS.second.data() + 8 * group);
    const __mmask8 pairs = _mm512_cmplt_epi64_mask(second, foundAll);
    if (pairs == 0) continue;
    const __m512d ax = _mm512_permutexvar_pd(first, px), ay = _mm512_permutexvar_pd(first, py);
    const __m512d az = _mm512_permutexvar_pd(first, pz);
    const __m512d bx = _mm512_permutexvar_pd(second, px), by = _mm512_permutexvar_pd(second, py);
    const __m512d bz = _mm512_permutexvar_pd(second, pz);
    const __m512d ex = _mm512_sub_pd(ax, bx), ey = _mm512_sub_pd(ay, by), ez = _mm512_sub_pd(az, bz);
    const __m512d spread =
        _mm512_add_pd(_mm512_add_pd(_mm512_mul_pd(ex, ex), _mm512_mul_pd(ey, ey)), _mm512_mul_pd(ez, ez));
    const __m512d toward = _mm512_add_pd(_mm512_add_pd(_mm512_mul_pd(_mm512_sub_pd(gx, ax), _mm512_sub_pd(bx, ax)),
                                                       _mm512_mul_pd(_mm512_sub_pd(gy, ay), _mm512_sub_pd(by, ay))),
                                         _mm512_mul_pd(_mm512_sub_pd(gz, az), _mm512_sub_pd(bz, az)));
    __mmask8 keep = _mm512_mask_cmp_pd_mask(pairs, toward, zero, _CMP_GT_OQ);
    keep = _mm512_mask_cmp_pd_mask(keep, toward, spread, _CMP_LT_OQ);
    keep = _mm512_mask_cmp_pd_mask(keep, _mm512_mul_pd(penalty, spread), _mm512_mul_pd(alone, _mm512_set1_pd(2)),
                                   _CMP_LT_OQ);
    _mm512_storeu_pd(towards.data() + kept, _mm512_maskz_compress_pd(keep, toward));
    _mm512_storeu_pd(spreads.data() + kept, _mm512_maskz_compress_pd(keep, spread));
    _mm512_storeu_si512(firsts.data() + kept, _mm512_maskz_compress_epi64(keep, first));
    const __m512i order = _mm512_add_epi64(_mm512_setr_epi64(0, 1, 2, 3, 4, 5, 6, 7),
                                           _mm512_set1_epi64(8 * static_cast<std::int64_t>(group)));
    _mm512_storeu_si512(orders.data() + kept, _mm512_maskz_compress_epi64(keep, order));
    kept += static_cast<std::size_t>(std::popcount(static_cast<unsigned>(keep)));
  }
  // Then the share and the cost of each kept; lane by lane the least yet,
  // and its pair's place in the scalar search's order and share.
  __m512d least = alone, leastShare = zero;
  __m512i leastOrder = _mm512_set1_epi64(-1);
  __mmask8 negative = 0;
  for (std::size_t at = 0; at < kept; at += 8) {
    const __mmask8 lanes = kept - at >= 8 ? 0xff : static_cast<__mmask8>((1u << (kept - at)) - 1);
    const __m512d toward = _mm512_load_pd(towards.data() + at), spread = _mm512_load_pd(spreads.data() + at);
    const __m512i order = _mm512_load_si512(orders.data() + at);
    const __m512d awayA = _mm512_permutexvar_pd(_mm512_load_si512(firsts.data() + at), pAway);
    const __m512d below = _mm512_cvtepi32_pd(_mm512_cvttpd_epi32(
        _mm512_min_pd(_mm512_max_pd(_mm512_div_pd(_mm512_mul_pd(toward, places), spread), zero), places)));
    const __m512d above = _mm512_add_pd(below, one);
    const __m512d rBelow = _mm512_mul_pd(below, step), rAbove = _mm512_mul_pd(above, step);
    const __m512d dBelow = difference(awayA, toward, spread, rBelow);
    const __m512d dAbove = difference(awayA, toward, spread, rAbove);
    const __mmask8 up =
        _mm512_mask_cmp_pd_mask(_mm512_cmp_pd_mask(below, places, _CMP_LT_OQ), dAbove, dBelow, _CMP_LT_OQ);
    const __m512d share = _mm512_mask_blend_pd(up, below, above), r = _mm512_mask_blend_pd(up, rBelow, rAbove);
    const __m512d spreadCost =
        _mm512_mul_pd(_mm512_mul_pd(penalty, spread), _mm512_add_pd(_mm512_abs_pd(_mm512_sub_pd(r, half)), half));
    const __m512d mixed = _mm512_mask_blend_pd(up, dBelow, dAbove);
    const __m512d cost = _mm512_add_pd(mixed, spreadCost);
    const __mmask8 wins = _mm512_mask_cmp_pd_mask(lanes, cost, least, _CMP_LT_OQ);
    negative |= _mm512_mask_cmp_pd_mask(lanes, mixed, zero, _CMP_LT_OQ);
    least = _mm512_mask_blend_pd(wins, least, cost);
    leastOrder = _mm512_mask_blend_epi64(wins, leastOrder, order);
    leastShare = _mm512_mask_blend_pd(wins, leastShare, share);
  }
  if (negative != 0) return scalarPlan(rgb, goal);
  // The least of all, the first in order of equals.
  const double lowest = _mm512_reduce_min_pd(least);
  if (!(lowest < sAway[0])) return ordered(near[0], near[0], 0);
  const __mmask8 lowestLanes = _mm512_cmp_pd_mask(least, _mm512_set1_pd(lowest), _CMP_EQ_OQ);
  const std::int64_t order = _mm512_mask_reduce_min_epi64(lowestLanes, leastOrder);
  const __mmask8 lane = _mm512_mask_cmpeq_epi64_mask(lowestLanes, leastOrder, _mm512_set1_epi64(order));
  alignas(64) std::array<double, 8> shares;
  _mm512_store_pd(shares.data(), leastShare);
  const auto pair = static_cast<std::size_t>(order);
  return ordered(near[static_cast<std::size_t>(EIGHT_PAIRS.first[pair])],
                 near[static_cast<std::size_t>(EIGHT_PAIRS.second[pair])],
                 static_cast<int>(shares[static_cast<std::size_t>(std::countr_zero(static_cast<unsigned>(lane)))]));
}

#pragma GCC diagnostic pop
#endif  // OMBRETT_X86_KERNELS

#ifdef OMBRETT_X86_KERNELS
// Colours waiting for their searches, SIDE_BY_SIDE at a time.
template <bool WIDE>
struct PositionalMatcher::Waiting {
  std::array<const std::uint8_t*, SIDE_BY_SIDE> rgbs{};
  std::array<std::size_t, SIDE_BY_SIDE> cells{};
  std::array<MixingPlan*, SIDE_BY_SIDE> into{};
  std::size_t count = 0;

  void add(const PositionalMatcher& matcher, const std::uint8_t* rgb, std::size_t cell, MixingPlan* plan) {
    rgbs[count] = rgb;
    cells[count] = cell;
    into[count++] = plan;
    if (count < SIDE_BY_SIDE) return;
    std::array<MixingPlan, SIDE_BY_SIDE> made;
    matcher.avx512PlansRgb<SIDE_BY_SIDE, WIDE>(rgbs.data(), cells.data(), made.data());
    for (std::size_t k = 0; k < SIDE_BY_SIDE; ++k) *into[k] = made[k];
    count = 0;
  }
  void finish(const PositionalMatcher& matcher) {
    for (std::size_t k = 0; k < count; ++k) matcher.avx512PlansRgb<1, WIDE>(&rgbs[k], &cells[k], into[k]);
    count = 0;
  }
};
#endif

// The plans of `count` colours, their searches side by side where they
// can be.
void PositionalMatcher::plans(const std::uint8_t* const* rgbs, std::size_t count, MixingPlan* found) const {
#ifdef OMBRETT_X86_KERNELS
  if (search_ == PlanSearch::AVX512 && distance_ == Distance::RGB) {
    // Colours of cells of up to 16 candidates and of up to 32, each waiting
    // until there are enough to search.
    Waiting<false> small;
    Waiting<true> wide;
    for (std::size_t at = 0; at < count; ++at) {
      const std::size_t cell = cellOf(rgbs[at], Point{});
      const std::size_t candidates = cellStart_[cell + 1] - cellStart_[cell];
      if (candidates <= 16) {
        small.add(*this, rgbs[at], cell, found + at);
      } else if (candidates <= 32) {
        wide.add(*this, rgbs[at], cell, found + at);
      } else {
        found[at] = plan(rgbs[at]);
      }
    }
    small.finish(*this);
    wide.finish(*this);
    return;
  }
#endif
  for (std::size_t at = 0; at < count; ++at) found[at] = plan(rgbs[at]);
}

namespace {

// A run of pixels looked up in the cache of plans: their hashes, the words
// their slots hold, and those missing, with the plans found of them.
struct CacheRun {
  std::array<std::uint32_t, CACHE_RUN> hashes, words, missingHashes;  // filled as far as `length` and `misses`
  std::array<const std::uint8_t*, CACHE_RUN> missing;
  std::array<std::size_t, CACHE_RUN> missingAt;
  std::array<MixingPlan, CACHE_RUN> found;
  std::size_t length = 0, misses = 0;

  // The hashes of `count` pixels (at most a run) at `pixels`, their slots
  // fetched.
  void fetch(const std::uint32_t* cache, const std::uint8_t* pixels, std::size_t count) {
    length = count;
    for (std::size_t at = 0; at < length; ++at) {
      hashes[at] = hashOf(colourAt(pixels + 3 * at));
      __builtin_prefetch(cache + (hashes[at] >> TAG_BITS));
    }
  }
  // Their slots read, and those missing noted.
  void lookUp(std::uint32_t* cache, const std::uint8_t* pixels) {
    misses = 0;
    for (std::size_t at = 0; at < length; ++at) {
      const std::uint32_t hash = hashes[at];
      const std::uint32_t word =
          std::atomic_ref<std::uint32_t>(cache[hash >> TAG_BITS]).load(std::memory_order_relaxed);
      words[at] = word;
      if ((word & ~PLAN_MASK) != (FILLED | (hash & TAG_MASK) << PLAN_BITS)) {
        missingHashes[misses] = hash;
        missing[misses] = pixels + 3 * at;
        missingAt[misses++] = at;
      }
    }
  }
  // The plans found of those missing written in their words and slots.
  void keep(std::uint32_t* cache) {
    for (std::size_t miss = 0; miss < misses; ++miss) {
      const MixingPlan& plan = found[miss];
      const std::uint32_t hash = missingHashes[miss];
      const std::uint32_t word = FILLED | (hash & TAG_MASK) << PLAN_BITS | std::uint32_t{plan.lowCount} << 16 |
                                 std::uint32_t{plan.high} << 8 | plan.low;
      words[missingAt[miss]] = word;
      std::atomic_ref<std::uint32_t>(cache[hash >> TAG_BITS]).store(word, std::memory_order_relaxed);
    }
  }
};

}  // namespace

std::uint8_t* PositionalMatcher::matchPixels(const std::uint8_t* pixels, std::size_t count, std::int64_t first,
                                             std::uint8_t* out) const {
  if (planSize_ > 2) return matchWide(pixels, count, first, out);
  // A plan depends on the colour alone, so whatever the cache holds, and
  // whichever thread filled a slot, the result is the same. A slot is one
  // word, read and written whole. The pixels are looked up a run at a
  // time, and the plans of those missing found together, while the next
  // run's slots are fetched.
  const auto side = static_cast<std::size_t>(matrix_.side);
  std::size_t column = static_cast<std::size_t>(first % width_) % side;
  std::size_t y = static_cast<std::size_t>(first / width_) % side;
  int x = static_cast<int>(first % width_);
  const std::uint16_t* row = shares_.data() + y * side;
  CacheRun run;
  run.fetch(cache_.get(), pixels, std::min(CACHE_RUN, count));
  for (std::size_t start = 0; start < count;) {
    const std::size_t length = run.length;
    run.lookUp(cache_.get(), pixels + 3 * start);
    start += length;
    if (start < count) run.fetch(cache_.get(), pixels + 3 * start, std::min(CACHE_RUN, count - start));
    plans(run.missing.data(), run.misses, run.found.data());
    run.keep(cache_.get());
    for (std::size_t at = 0; at < length; ++at) {
      const std::uint32_t word = run.words[at];
      *out++ = static_cast<std::uint8_t>(row[column] < (word >> 16 & 0x1ff) ? word : word >> 8);
      if (++column == side) column = 0;
      if (++x == width_) {
        x = 0;
        column = 0;
        y = y + 1 == side ? 0 : y + 1;
        row = shares_.data() + y * side;
      }
    }
  }
  return out;
}

namespace {

// A wide plan's word in its cache's slot of the colour of hash `hash`.
std::uint64_t wideWord(const WidePlan& plan, std::uint32_t hash) {
  std::uint64_t word = WIDE_FILLED | std::uint64_t{hash & TAG_MASK} << WIDE_PLAN_BITS;
  for (std::size_t k = 0; k < WidePlan::MOST_ENTRIES; ++k) word |= std::uint64_t{plan.entries[k]} << (8 * k);
  for (std::size_t k = 0; k + 1 < WidePlan::MOST_ENTRIES; ++k) word |= std::uint64_t{plan.bounds[k]} << (32 + 7 * k);
  return word;
}

// The entry of a wide plan's word at share `share` of its places.
std::uint8_t wideEntry(std::uint64_t word, unsigned share) {
  for (int k = 0; k + 1 < WidePlan::MOST_ENTRIES; ++k) {
    if (share < (word >> (32 + 7 * k) & 0x7f)) return static_cast<std::uint8_t>(word >> (8 * k));
  }
  return static_cast<std::uint8_t>(word >> 24);
}

}  // namespace

namespace {

// A wide plan as it is made among `count` of the entries nearest a
// colour: each one's places, their points' sum, how many entries have any,
// and the spread of those that do.
struct WideMix {
  using Point = std::array<double, 3>;
  static constexpr std::size_t MOST = 8;
  std::array<Point, MOST> points{};
  std::array<std::array<double, MOST>, MOST> apart{};  // of each two
  std::array<int, MOST> places{};
  std::size_t count = 0;
  Point goal{}, sum{};
  int used = 0, most = 0, total = 0;
  double spread = 0, now = 0;

  // The difference of the mean of `total` places summing to `at` from the
  // colour, plus the penalty on a spread of `spreadOf`.
  double cost(const Point& at, int totalOf, double spreadOf) const {
    double difference = 0;
    for (std::size_t c = 0; c < 3; ++c) {
      const double d = at[c] / totalOf - goal[c];
      difference += d * d;
    }
    return difference + WIDE_SPREAD_PENALTY * spreadOf;
  }
  // The spread with `in` given places, and `out` `fewer` fewer.
  double spreadAfter(std::size_t in, std::size_t out, int fewer) const {
    const auto kept = [&](std::size_t a) { return a == in || places[a] - (a == out ? fewer : 0) > 0; };
    double largest = 0;
    for (std::size_t a = 0; a < count; ++a) {
      if (!kept(a)) continue;
      for (std::size_t b = a + 1; b < count; ++b) {
        if (kept(b)) largest = std::max(largest, apart[a][b]);
      }
    }
    return largest;
  }
  // The spread with `in` given places.
  double joined(std::size_t in) const {
    if (places[in] > 0) return spread;
    double largest = spread;
    for (std::size_t a = 0; a < count; ++a) {
      if (places[a] > 0) largest = std::max(largest, apart[in][a]);
    }
    return largest;
  }
  // Place by place, the entry that brings the plan so far nearest, as
  // Yliluoma's greedy plan; the first found of equals.
  void fill(int placesOf) {
    for (total = 1; total <= placesOf; ++total) {
      double best = 0, pickSpread = 0;
      std::size_t pick = count;
      for (std::size_t i = 0; i < count; ++i) {
        if (places[i] == 0 && used == most) continue;
        const double spreadOf = joined(i);
        const double c = cost({sum[0] + points[i][0], sum[1] + points[i][1], sum[2] + points[i][2]}, total, spreadOf);
        if (pick == count || c < best) {
          best = c;
          pick = i;
          pickSpread = spreadOf;
        }
      }
      if (places[pick]++ == 0) ++used;
      for (std::size_t c = 0; c < 3; ++c) sum[c] += points[pick][c];
      spread = pickSpread;
    }
    total = placesOf;
    now = cost(sum, total, spread);
  }
  // `moving` places from `from` to `to` where that costs less.
  bool tryMove(std::size_t from, std::size_t to, int moving) {
    // The set's spread changes only where an entry joins or leaves it.
    const double spreadOf = places[from] == moving ? spreadAfter(to, from, moving) : joined(to);
    Point at = sum;
    for (std::size_t c = 0; c < 3; ++c) at[c] += moving * (points[to][c] - points[from][c]);
    const double c = cost(at, total, spreadOf);
    if (!(c < now)) return false;
    used += (places[to] == 0 ? 1 : 0) - (places[from] == moving ? 1 : 0);
    places[to] += moving;
    places[from] -= moving;
    sum = at;
    spread = spreadOf;
    now = c;
    return true;
  }
  // Then, while that costs less, one place moved from an entry to another,
  // or all of an entry's to one not in the plan: the greedy start's early
  // places are undone where they stray. Each move lowers the cost, so the
  // moves end.
  void improve() {
    for (bool moved = true; moved;) {
      moved = false;
      for (std::size_t from = 0; from < count && !moved; ++from) {
        if (places[from] == 0) continue;
        for (std::size_t to = 0; to < count && !moved; ++to) {
          if (to == from) continue;
          const bool roomFor = places[to] > 0 || places[from] == 1 || used < most;
          moved = (roomFor && tryMove(from, to, 1)) || (places[to] == 0 && tryMove(from, to, places[from]));
        }
      }
    }
  }
};

}  // namespace

WidePlan PositionalMatcher::widePlan(const std::uint8_t* rgb) const {
  static_assert(WideMix::MOST == NEAREST);
  std::array<int, NEAREST> near{};
  std::array<double, NEAREST> away{};
  WideMix mix;
  mix.goal = pointOf(rgb);
  mix.count = nearestEntries(rgb, mix.goal, near, away);
  mix.most = planSize_;
  for (std::size_t i = 0; i < mix.count; ++i) mix.points[i] = points_[static_cast<std::size_t>(near[i])];
  for (std::size_t i = 0; i < mix.count; ++i) {
    for (std::size_t j = 0; j < mix.count; ++j) mix.apart[i][j] = squared(mix.points[i], mix.points[j]);
  }
  mix.fill(widePlaces_);
  mix.improve();
  return orderedWide(near, mix.places, mix.count);
}

WidePlan PositionalMatcher::orderedWide(const std::array<int, NEAREST>& near, const std::array<int, NEAREST>& places,
                                        std::size_t count) const {
  // The entries in order of lightness, so that low thresholds take the darker.
  std::array<int, NEAREST> chosen{};
  std::size_t kept = 0;
  for (std::size_t i = 0; i < count; ++i) {
    if (places[i] > 0) chosen[kept++] = static_cast<int>(i);
  }
  const auto darkness = [&](int i) { return darkness_[static_cast<std::size_t>(near[static_cast<std::size_t>(i)])]; };
  for (std::size_t k = 1; k < kept; ++k) {  // at most four: by insertion
    for (std::size_t j = k; j > 0 && darkness(chosen[j]) < darkness(chosen[j - 1]); --j)
      std::swap(chosen[j], chosen[j - 1]);
  }
  WidePlan plan;
  int bound = 0;  // the places so far: all of them from the last kept on
  for (std::size_t k = 0; k < WidePlan::MOST_ENTRIES; ++k) {
    const auto i = static_cast<std::size_t>(chosen[std::min(k, kept - 1)]);
    plan.entries[k] = static_cast<std::uint8_t>(near[i]);
    if (k < kept) bound += places[i];
    if (k + 1 < WidePlan::MOST_ENTRIES) plan.bounds[k] = static_cast<std::uint8_t>(bound);
  }
  return plan;
}

int PositionalMatcher::entryAt(const WidePlan& plan, int threshold) const {
  return wideEntry(wideWord(plan, 0), static_cast<unsigned>(threshold * widePlaces_ / cells_));
}

std::uint8_t* PositionalMatcher::matchWide(const std::uint8_t* pixels, std::size_t count, std::int64_t first,
                                           std::uint8_t* out) const {
  // As the pairs' cache: a plan depends on the colour alone, and a slot is
  // one word, read and written whole.
  const auto side = static_cast<std::size_t>(matrix_.side);
  std::size_t column = static_cast<std::size_t>(first % width_) % side;
  std::size_t y = static_cast<std::size_t>(first / width_) % side;
  int x = static_cast<int>(first % width_);
  const std::uint8_t* row = wideShares_.data() + y * side;
  for (std::size_t at = 0; at < count; ++at, pixels += 3) {
    const std::uint32_t hash = hashOf(colourAt(pixels));
    std::atomic_ref<std::uint64_t> slot(wideCache_[hash >> TAG_BITS]);
    std::uint64_t word = slot.load(std::memory_order_relaxed);
    if ((word & ~WIDE_PLAN_MASK) != (WIDE_FILLED | std::uint64_t{hash & TAG_MASK} << WIDE_PLAN_BITS)) {
      word = wideWord(widePlan(pixels), hash);
      slot.store(word, std::memory_order_relaxed);
    }
    *out++ = wideEntry(word, row[column]);
    if (++column == side) column = 0;
    if (++x == width_) {
      x = 0;
      column = 0;
      y = y + 1 == side ? 0 : y + 1;
      row = wideShares_.data() + y * side;
    }
  }
  return out;
}

}  // namespace ombrett
