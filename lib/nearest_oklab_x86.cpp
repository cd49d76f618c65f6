#include "nearest_oklab_x86.h"

#include <immintrin.h>

#include <algorithm>
#include <array>
#include <bit>
#include <limits>
#include <span>

#include "nearest_oklab.h"
#include "nearest_x86.h"

namespace ombrett {
namespace {

// For each set of eight lanes, by its bits, the lanes set, in order: what
// moves them to the front of a register.
constexpr std::array<std::uint64_t, 256> FRONT_LANES = [] {
  std::array<std::uint64_t, 256> lanes{};
  for (unsigned set = 0; set < 256; ++set) {
    unsigned front = 0;
    for (unsigned lane = 0; lane < 8; ++lane)
      if ((set >> lane & 1) != 0) lanes[set] |= std::uint64_t{lane} << (8 * front++);
  }
  return lanes;
}();

// How many of the four slots some lane needs: past them every lane
// repeats its last candidate.
__attribute__((target("avx2"))) int slotsUsed(__m256i packed) {
  const __m256i changes =
      _mm256_and_si256(_mm256_xor_si256(packed, _mm256_srli_epi32(packed, 8)), _mm256_set1_epi32(0xffffff));
  __m128i any = _mm_or_si128(_mm256_castsi256_si128(changes), _mm256_extracti128_si256(changes, 1));
  any = _mm_or_si128(any, _mm_shuffle_epi32(any, 0x4E));
  any = _mm_or_si128(any, _mm_shuffle_epi32(any, 0xB1));
  const auto bits = static_cast<unsigned>(_mm_cvtsi128_si32(any));
  return 1 + static_cast<int>((std::bit_width(bits) + 7) / 8);
}

// Eight cells and their fours, gathered.
struct FoursOf {
  struct Fetched {
    __m256i cells, packed;
  };
  const int* fours;
  __attribute__((target("avx2"))) Fetched operator()(__m256i cells) const {
    return {cells, _mm256_i32gather_epi32(fours, cells, 4)};
  }
};

// The lanes of `values` that `front` names stored, in that order, at `into`.
__attribute__((target("avx2"))) void storeFront(std::uint32_t* into, __m256i values, __m256i front) {
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(into), _mm256_permutevar8x32_epi32(values, front));
}

// Sets apart the lanes `lanes` of eight pixels, in order, with no branch
// to guess: each register's lanes moved to the front and all eight stored.
__attribute__((target("avx2"))) void setApart(NearestPending& pending, unsigned lanes, __m256i words, __m256i cells,
                                              __m256i fours, __m256i places) {
  const __m256i front = _mm256_cvtepu8_epi32(_mm_cvtsi64_si128(static_cast<long long>(FRONT_LANES[lanes])));
  storeFront(pending.words.data() + pending.count, words, front);
  storeFront(pending.cells.data() + pending.count, cells, front);
  storeFront(pending.fours.data() + pending.count, fours, front);
  storeFront(pending.places.data() + pending.count, places, front);
  pending.count += static_cast<std::size_t>(std::popcount(lanes));
}

// Sorts a run's pixels eight at a time: each takes its cell's first
// candidate, which is its entry where it is the only one; those of more
// are set apart. Returns how many pixels it sorted.
__attribute__((target("avx2"))) std::size_t sortOutAvx2(const NearestCells& cells, const std::uint8_t* pixels,
                                                        std::size_t count, std::uint8_t* out, NearestPending& pending) {
  const __m256i low = _mm256_set1_epi32(0xff);
  EightPixelWalk walk(cells.bits(), pixels, count, FoursOf{reinterpret_cast<const int*>(cells.fours())});
  std::size_t done = 0;
  for (; walk.take(done); done += 8) {
    const __m256i words = walk.words();
    const __m256i packed = walk.fetched().packed;
    storeBytes(packed, out + done);
    const __m256i single = _mm256_cmpeq_epi32(_mm256_and_si256(packed, low), _mm256_srli_epi32(packed, 24));
    const auto many = ~static_cast<unsigned>(_mm256_movemask_ps(_mm256_castsi256_ps(single))) & 0xffu;
    if (many == 0) continue;
    const __m256i places =
        _mm256_add_epi32(_mm256_set1_epi32(static_cast<int>(done)), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
    setApart(pending, many, words, walk.fetched().cells, packed, places);
  }
  return done;
}

// Eight rows of four floats, lane k's at `rowOf(k)`, turned into columns.
template <class RowOf>
__attribute__((target("avx2"))) void columnsOf(const RowOf& rowOf, __m256 (&columns)[4]) {
  const auto row = [&rowOf](std::size_t lane) { return _mm_loadu_ps(rowOf(lane)); };
  __m256 pairs[4];  // lanes k and k + 4
  for (std::size_t k = 0; k < 4; ++k) pairs[k] = _mm256_insertf128_ps(_mm256_castps128_ps256(row(k)), row(k + 4), 1);
  const __m256 lowFirst = _mm256_unpacklo_ps(pairs[0], pairs[1]);    // x0 x1 y0 y1 | x4 x5 y4 y5
  const __m256 lowSecond = _mm256_unpacklo_ps(pairs[2], pairs[3]);   // x2 x3 y2 y3 | x6 x7 y6 y7
  const __m256 highFirst = _mm256_unpackhi_ps(pairs[0], pairs[1]);   // z0 z1 w0 w1 | z4 z5 w4 w5
  const __m256 highSecond = _mm256_unpackhi_ps(pairs[2], pairs[3]);  // z2 z3 w2 w3 | z6 z7 w6 w7
  columns[0] = _mm256_shuffle_ps(lowFirst, lowSecond, 0x44);
  columns[1] = _mm256_shuffle_ps(lowFirst, lowSecond, 0xEE);
  columns[2] = _mm256_shuffle_ps(highFirst, highSecond, 0x44);
  columns[3] = _mm256_shuffle_ps(highFirst, highSecond, 0xEE);
}

// Each eight pending pixels whose cells' planes tell their entry take it;
// the rest are set apart in `unsure`.
__attribute__((target("avx2"))) void settleByPlanes(const NearestCells& cells, const NearestPending& pending,
                                                    std::uint8_t* out, NearestPending& unsure) {
  const __m256i low = _mm256_set1_epi32(0xff);
  const NearestCells::Plane* planes = cells.planes();
  for (std::size_t first = 0; first < pending.count; first += 8) {
    const __m256i words = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(pending.words.data() + first));
    const __m256i packed = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(pending.fours.data() + first));
    const std::uint32_t* cellOf = pending.cells.data() + first;
    __m256 plane[4];
    columnsOf([planes, cellOf](std::size_t lane) { return planes[cellOf[lane]].p.data(); }, plane);
    __m256 value = plane[0];
    for (int component = 0; component < 3; ++component) {
      const __m256i byte = _mm256_and_si256(_mm256_srl_epi32(words, _mm_cvtsi32_si128(8 * component)), low);
      value = _mm256_add_ps(value, _mm256_mul_ps(plane[component + 1], _mm256_cvtepi32_ps(byte)));
    }
    const __m256 second = _mm256_cmp_ps(value, _mm256_set1_ps(1), _CMP_GT_OQ);
    const __m256 firstOne = _mm256_cmp_ps(value, _mm256_set1_ps(-1), _CMP_LT_OQ);
    const __m256i chosen = _mm256_castps_si256(
        _mm256_blendv_ps(_mm256_castsi256_ps(_mm256_and_si256(packed, low)),
                         _mm256_castsi256_ps(_mm256_and_si256(_mm256_srli_epi32(packed, 8), low)), second));
    const auto told = static_cast<unsigned>(_mm256_movemask_ps(_mm256_or_ps(second, firstOne)));
    alignas(32) std::uint32_t chosenLanes[8];
    _mm256_store_si256(reinterpret_cast<__m256i*>(chosenLanes), chosen);
    // Every lane's choice written, those not told to be written again.
    const std::size_t lanes = std::min<std::size_t>(8, pending.count - first);
    for (std::size_t lane = 0; lane < lanes; ++lane)
      out[pending.places[first + lane]] = static_cast<std::uint8_t>(chosenLanes[lane]);
    const unsigned open = ~told & ((1u << lanes) - 1);
    if (open == 0) continue;
    const __m256i cellsOfEight = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(cellOf));
    const __m256i places = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(pending.places.data() + first));
    setApart(unsure, open, words, cellsOfEight, packed, places);
  }
}

// Row `row` of a matrix applied to three lanes' columns.
__attribute__((target("avx2"))) __m256 rowTimes(const double (&matrix)[3][3], std::size_t row, const __m256 (&x)[3]) {
  const double* weight = matrix[row];
  return _mm256_add_ps(_mm256_add_ps(_mm256_mul_ps(x[0], _mm256_set1_ps(static_cast<float>(weight[0]))),
                                     _mm256_mul_ps(x[1], _mm256_set1_ps(static_cast<float>(weight[1])))),
                       _mm256_mul_ps(x[2], _mm256_set1_ps(static_cast<float>(weight[2]))));
}

// What measuring eight pending pixels in Oklab finds: each lane's nearest
// in single precision, the lanes to match again and the pixels' colours.
struct Eight {
  alignas(32) std::uint32_t chosen[8];
  alignas(32) float colour[3][8];
  unsigned again;
};

// The Oklab colours of eight entries, lane k's numbered `entryOf(k)`, by
// component: each entry's row loaded, the eight rows turned into columns.
template <class EntryOf>
__attribute__((target("avx2"))) void labOf(const NearestEntries& entries, const EntryOf& entryOf, __m256 (&lab)[3]) {
  __m256 columns[4];
  columnsOf([&entries, &entryOf](std::size_t lane) { return entries.lab[entryOf(lane)].data(); }, columns);
  for (std::size_t axis = 0; axis < 3; ++axis) lab[axis] = columns[axis];
}

// Each lane's squared distance from `colour` to `lab`.
__attribute__((target("avx2"))) __m256 squaredDistances(const __m256 (&colour)[3], const __m256 (&lab)[3]) {
  __m256 distance = _mm256_setzero_ps();
  for (std::size_t axis = 0; axis < 3; ++axis) {
    const __m256 by = _mm256_sub_ps(colour[axis], lab[axis]);
    distance = _mm256_add_ps(distance, _mm256_mul_ps(by, by));
  }
  return distance;
}

// Each lane's least two distances so far and the entry of the least, with
// `distance` from `entry` measured: of equals the earlier stays first.
struct LeastTwo {
  __attribute__((target("avx2"))) LeastTwo()
      : best(_mm256_set1_ps(std::numeric_limits<float>::max())), second(best), nearest(_mm256_setzero_si256()) {}
  __m256 best, second;
  __m256i nearest;
  __attribute__((target("avx2"))) void take(__m256 distance, __m256i entry) {
    const __m256 less = _mm256_cmp_ps(distance, best, _CMP_LT_OQ);
    second = _mm256_blendv_ps(_mm256_min_ps(second, distance), best, less);
    best = _mm256_min_ps(best, distance);
    nearest = _mm256_castps_si256(_mm256_blendv_ps(_mm256_castsi256_ps(nearest), _mm256_castsi256_ps(entry), less));
  }
};

// Of a cell's many candidates, the nearest to `lab`, the pixel's colour in
// single precision, eight at a time; in double where two are too close to
// tell.
__attribute__((target("avx2"))) int nearestOklabOfMany(const NearestEntries& entries,
                                                       std::span<const std::uint8_t> candidates, const Lab<float>& lab,
                                                       const std::uint8_t* pixel) {
  const __m256 colour[3] = {_mm256_set1_ps(lab.l), _mm256_set1_ps(lab.a), _mm256_set1_ps(lab.b)};
  const __m256 far = _mm256_set1_ps(std::numeric_limits<float>::max());
  LeastTwo least;
  for (std::size_t at = 0; at < candidates.size(); at += 8) {
    std::array<std::uint8_t, 8> numbers{};
    const std::size_t count = std::min<std::size_t>(8, candidates.size() - at);
    std::copy_n(candidates.begin() + static_cast<std::ptrdiff_t>(at), count, numbers.begin());
    __m256 rows[3];
    labOf(
        entries, [&numbers](std::size_t lane) { return numbers[lane]; }, rows);
    const __m256i lane = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
    const __m256 past = _mm256_castsi256_ps(_mm256_cmpgt_epi32(lane, _mm256_set1_epi32(static_cast<int>(count) - 1)));
    const __m256i entry = _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(numbers.data())));
    least.take(_mm256_blendv_ps(squaredDistances(colour, rows), far, past), entry);
  }
  // Across the lanes: the least, and the least of all else.
  alignas(32) float best[8], second[8];
  alignas(32) std::uint32_t nearest[8];
  _mm256_store_ps(best, least.best);
  _mm256_store_ps(second, least.second);
  _mm256_store_si256(reinterpret_cast<__m256i*>(nearest), least.nearest);
  std::size_t winner = 0;
  for (std::size_t lane = 1; lane < 8; ++lane)
    if (best[lane] < best[winner]) winner = lane;
  float runnerUp = second[winner];
  for (std::size_t lane = 0; lane < 8; ++lane)
    if (lane != winner) runnerUp = std::min(runnerUp, best[lane]);
  return runnerUp - best[winner] > apartEnough(best[winner], runnerUp) ? static_cast<int>(nearest[winner])
                                                                       : settleOklab(entries, candidates, pixel);
}

// Eight pending pixels converted in single precision and measured against
// their four candidates; lanes of more than four, or of two too close to
// tell, are to be matched again.
__attribute__((target("avx2"))) void measureEight(const NearestEntries& entries, const NearestPending& pending,
                                                  std::size_t first, Eight& eight) {
  const float* linear = linearLightFast().data();
  const __m256i low = _mm256_set1_epi32(0xff);
  const __m256 far = _mm256_set1_ps(std::numeric_limits<float>::max());
  const __m256i words = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(pending.words.data() + first));
  const __m256i packed = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(pending.fours.data() + first));
  __m256 light[3];
  for (int component = 0; component < 3; ++component) {
    const __m256i value = _mm256_and_si256(_mm256_srl_epi32(words, _mm_cvtsi32_si128(8 * component)), low);
    light[component] = _mm256_i32gather_ps(linear, value, 4);
  }
  const __m256 roots[3] = {cubeRootsAvx2(rowTimes(OKLAB_M1, 0, light)), cubeRootsAvx2(rowTimes(OKLAB_M1, 1, light)),
                           cubeRootsAvx2(rowTimes(OKLAB_M1, 2, light))};
  const __m256 colour[3] = {rowTimes(OKLAB_M2, 0, roots), rowTimes(OKLAB_M2, 1, roots), rowTimes(OKLAB_M2, 2, roots)};
  LeastTwo least;
  __m256i previous = _mm256_set1_epi32(-1);
  const int slots = slotsUsed(packed);
  for (int slot = 0; slot < slots; ++slot) {
    const __m256i entry = _mm256_and_si256(_mm256_srl_epi32(packed, _mm_cvtsi32_si128(8 * slot)), low);
    const std::uint32_t* fours = pending.fours.data() + first;
    __m256 lab[3];
    labOf(
        entries, [fours, slot](std::size_t lane) { return fours[lane] >> (8 * slot) & 0xff; }, lab);
    // A repeated last candidate is not a second one.
    const __m256 repeated = _mm256_castsi256_ps(_mm256_cmpeq_epi32(entry, previous));
    least.take(_mm256_blendv_ps(squaredDistances(colour, lab), far, repeated), entry);
    previous = entry;
  }
  const __m256 best = least.best, second = least.second;
  _mm256_store_si256(reinterpret_cast<__m256i*>(eight.chosen), least.nearest);
  for (int axis = 0; axis < 3; ++axis) _mm256_store_ps(eight.colour[axis], colour[axis]);
  // As apartEnough(), eight at once.
  const __m256 apart = _mm256_add_ps(
      _mm256_add_ps(
          _mm256_mul_ps(_mm256_set1_ps(2 * COLOUR_ERROR), _mm256_add_ps(_mm256_sqrt_ps(best), _mm256_sqrt_ps(second))),
          _mm256_mul_ps(_mm256_set1_ps(ROUNDING), _mm256_add_ps(best, second))),
      _mm256_set1_ps(2 * COLOUR_ERROR * COLOUR_ERROR));
  const __m256 close = _mm256_cmp_ps(_mm256_sub_ps(second, best), apart, _CMP_LE_OQ);
  const __m256i more = _mm256_cmpeq_epi32(packed, _mm256_set1_epi32(NearestCells::MORE_THAN_FOUR));
  eight.again = static_cast<unsigned>(_mm256_movemask_ps(_mm256_or_ps(close, _mm256_castsi256_ps(more))));
}

// Writes what eight pending pixels found, matching again one by one the
// lanes that ask for it.
__attribute__((target("avx2"))) void writeEight(const NearestCells& cells, const NearestEntries& entries,
                                                const NearestPending& pending, std::size_t first, const Eight& eight,
                                                const std::uint8_t* pixels, std::uint8_t* out) {
  const std::size_t lanes = std::min<std::size_t>(8, pending.count - first);
  for (std::size_t lane = 0; lane < lanes; ++lane) {
    const std::size_t place = pending.places[first + lane];
    if ((eight.again >> lane & 1) == 0) {
      out[place] = static_cast<std::uint8_t>(eight.chosen[lane]);
      continue;
    }
    const std::uint8_t* pixel = pixels + 3 * place;
    std::array<std::uint8_t, 4> room{};
    const auto candidates = candidatesOf(cells, pending.cells[first + lane], pending.fours[first + lane], room);
    const Lab<float> colour = {eight.colour[0][lane], eight.colour[1][lane], eight.colour[2][lane]};
    out[place] =
        static_cast<std::uint8_t>(candidates.size() > 4 ? nearestOklabOfMany(entries, candidates, colour, pixel)
                                                        : nearestOklabOf(entries, candidates, colour, pixel));
  }
}

// Oklab, eight pending pixels at a time.
__attribute__((target("avx2"))) void matchOklabAvx2(const NearestCells& cells, const NearestEntries& entries,
                                                    const NearestPending& pending, const std::uint8_t* pixels,
                                                    std::uint8_t* out) {
  for (std::size_t first = 0; first < pending.count; first += 8) {
    Eight eight;
    measureEight(entries, pending, first, eight);
    writeEight(cells, entries, pending, first, eight, pixels, out);
  }
}

}  // namespace

__attribute__((target("avx2"))) std::size_t sortOutOklabAvx2(const NearestCells& cells, const std::uint8_t* pixels,
                                                             std::size_t count, std::uint8_t* out,
                                                             NearestPending& pending) {
  return sortOutAvx2(cells, pixels, count, out, pending);
}

// The pixels whose cells' planes tell their entry take it; the rest are
// measured eight at a time.
__attribute__((target("avx2"))) void matchPendingOklabAvx2(const NearestCells& cells, const NearestEntries& entries,
                                                           NearestPending& pending, const std::uint8_t* pixels,
                                                           std::uint8_t* out) {
  NearestPending unsure;
  pending.pad();
  settleByPlanes(cells, pending, out, unsure);
  unsure.pad();
  matchOklabAvx2(cells, entries, unsure, pixels, out);
}
}  // namespace ombrett
