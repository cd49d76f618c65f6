#include "nearest_matcher.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#ifdef __SSE2__
#include <immintrin.h>
#endif

namespace ombrett {
namespace {

using Entries = NearestMatcher::Entries;
using Record = NearestMatcher::Record;
using Records = NearestMatcher::Records;

// Single precision is trusted to tell two entries apart only where their
// squared distances differ by more than both can be off. A pixel's colour
// in single precision is within OKLAB_FAST_ERROR of its colour in double,
// an entry's within 1e-7: with E a little more than their sum, a squared
// distance d is off by at most 2 E sqrt(d) + E^2, and by the rounding of
// its sum and of the difference of two, a few parts in ten million.
constexpr float COLOUR_ERROR = static_cast<float>(OKLAB_FAST_ERROR + 3e-7);
constexpr float ROUNDING = 4e-7f;

// How far apart the two least squared distances must be to tell them.
float apartEnough(float best, float second) {
  return 2 * COLOUR_ERROR * (std::sqrt(best) + std::sqrt(second)) + ROUNDING * (best + second) +
         2 * COLOUR_ERROR * COLOUR_ERROR;
}

// Pictures of at least this many pixels take the finer cells: about where
// what they save on the pixels pays for their making.
constexpr std::int64_t LARGE_PICTURE = std::int64_t{1} << 23;

bool singleCandidate(std::uint32_t packed) { return (packed & 0xff) == packed >> 24; }

// A pixel's word of red | green << 8 | blue << 16.
std::uint32_t wordOf(const std::uint8_t* pixel) {
  return std::uint32_t{pixel[0]} | std::uint32_t{pixel[1]} << 8 | std::uint32_t{pixel[2]} << 16;
}

// Of `candidates`, the nearest to the pixel by the key of distance and entry.
int nearestRgbOf(const Entries& entries, std::span<const std::uint8_t> candidates, const std::uint8_t* pixel) {
  std::uint32_t least = std::numeric_limits<std::uint32_t>::max();
  for (const std::uint8_t entry : candidates) {
    const std::uint32_t colour = entries.packed[entry];
    const int dr = pixel[0] - int(colour & 0xff), dg = pixel[1] - int(colour >> 8 & 0xff),
              db = pixel[2] - int(colour >> 16);
    least = std::min(least, static_cast<std::uint32_t>(dr * dr + dg * dg + db * db) << 8 | entry);
  }
  return static_cast<int>(least & 0xff);
}

// Of `candidates`, the nearest in double precision.
int settleOklab(const Entries& entries, std::span<const std::uint8_t> candidates, const std::uint8_t* pixel) {
  const Lab<double> lab = oklab(pixel);
  int best = candidates.front();
  double bestDistance = std::numeric_limits<double>::max();
  for (const std::uint8_t entry : candidates) {
    const double distance = squaredDistance(lab, entries.exact[entry]);
    if (distance < bestDistance) {
      bestDistance = distance;
      best = entry;
    }
  }
  return best;
}

// Of `candidates`, the nearest to `lab`, the pixel's colour in single
// precision, or in double where two are too close to tell.
int nearestOklabOf(const Entries& entries, std::span<const std::uint8_t> candidates, const Lab<float>& lab,
                   const std::uint8_t* pixel) {
  int best = candidates.front();
  float bestDistance = std::numeric_limits<float>::max(), second = bestDistance;
  for (const std::uint8_t entry : candidates) {
    const std::array<float, 4>& colour = entries.lab[entry];
    const float distance = squaredDistance(lab, Lab<float>{colour[0], colour[1], colour[2]});
    if (distance < bestDistance) {
      second = bestDistance;
      bestDistance = distance;
      best = entry;
    } else if (distance < second) {
      second = distance;
    }
  }
  return second - bestDistance > apartEnough(bestDistance, second) ? best : settleOklab(entries, candidates, pixel);
}

// A cell's candidates from its four, written at `room`, or its whole list.
std::span<const std::uint8_t> candidatesOf(const NearestCells& cells, std::size_t cell, std::uint32_t packed,
                                           std::array<std::uint8_t, 4>& room) {
  if (packed == NearestCells::MORE_THAN_FOUR) return cells.candidates(cell);
  std::size_t count = 0;
  for (std::size_t slot = 0; slot < 4; ++slot) {
    const auto entry = static_cast<std::uint8_t>(packed >> (8 * slot));
    if (count == 0 || entry != room[count - 1]) room[count++] = entry;
  }
  return {room.data(), count};
}

// The pixels of a run that need measuring in Oklab: their words of red |
// green << 8 | blue << 16, their cells and cells' fours and their places
// in the run; room for a last eight read whole, which pad() fills with
// zeros (black, in cell 0, against entry 0), so that the arrays need no
// clearing first: what those lanes find is never written.
constexpr std::size_t RUN = 256;
struct Pending {
  std::array<std::uint32_t, RUN + 8> words;
  std::array<std::uint32_t, RUN + 8> cells;
  std::array<std::uint32_t, RUN + 8> fours;
  std::array<std::uint32_t, RUN + 8> places;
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

// The plane's value at a pixel: above 1 its cell's second candidate is
// nearer, below -1 its first, between them either (see NearestCells::Plane).
float planeAt(const NearestCells::Plane& plane, const std::uint8_t* pixel) {
  return plane.p[0] + plane.p[1] * float(pixel[0]) + plane.p[2] * float(pixel[1]) + plane.p[3] * float(pixel[2]);
}

#ifdef __SSE2__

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

// The lesser of two keys in each lane (the processors of every x86-64 have
// no 32-bit minimum of their own).
__m128i lesser(__m128i one, __m128i other) {
  const __m128i less = _mm_cmplt_epi32(other, one);
  return _mm_or_si128(_mm_and_si128(less, other), _mm_andnot_si128(less, one));
}

// The least of four keys, in every lane: the halves, then the pairs.
__m128i leastOfFour(__m128i key) {
  key = lesser(key, _mm_shuffle_epi32(key, 0x4E));
  return lesser(key, _mm_shuffle_epi32(key, 0xB1));
}

// The nearest of a record's four candidates, their four distances at once.
int nearestRgbOfRecord(const Record& record, const std::uint8_t* pixel) {
  const __m128i slots = _mm_load_si128(reinterpret_cast<const __m128i*>(record.slots.data()));
  const __m128i zero = _mm_setzero_si128();
  const __m128i colours = _mm_and_si128(slots, _mm_set1_epi32(0xffffff));
  const __m128i colour = _mm_unpacklo_epi8(_mm_set1_epi32(static_cast<int>(wordOf(pixel))), zero);
  // Differences from two candidates a register, squared and summed in pairs.
  const __m128i low = _mm_sub_epi16(colour, _mm_unpacklo_epi8(colours, zero));
  const __m128i high = _mm_sub_epi16(colour, _mm_unpackhi_epi8(colours, zero));
  __m128i lowSums = _mm_madd_epi16(low, low);
  __m128i highSums = _mm_madd_epi16(high, high);
  lowSums = _mm_add_epi32(lowSums, _mm_shuffle_epi32(lowSums, 0xB1));
  highSums = _mm_add_epi32(highSums, _mm_shuffle_epi32(highSums, 0xB1));
  const __m128i distances =
      _mm_castps_si128(_mm_shuffle_ps(_mm_castsi128_ps(lowSums), _mm_castsi128_ps(highSums), 0x88));
  // Each distance with its entry below it: the least is the nearest entry,
  // of equals the lowest.
  return _mm_cvtsi128_si32(leastOfFour(_mm_or_si128(_mm_slli_epi32(distances, 8), _mm_srli_epi32(slots, 24)))) & 0xff;
}

// Eight pixels' words of red | green << 8 | blue << 16 to their cells.
__attribute__((target("avx2"))) __m256i cellsOf(__m256i words, int bits) {
  const __m128i shift = _mm_cvtsi32_si128(8 - bits);
  const __m256i mask = _mm256_set1_epi32((1 << bits) - 1);
  const __m256i red = _mm256_and_si256(_mm256_srl_epi32(words, shift), mask);
  const __m256i green = _mm256_and_si256(_mm256_srl_epi32(_mm256_srli_epi32(words, 8), shift), mask);
  const __m256i blue = _mm256_and_si256(_mm256_srl_epi32(_mm256_srli_epi32(words, 16), shift), mask);
  return _mm256_or_si256(_mm256_or_si256(_mm256_sll_epi32(red, _mm_cvtsi32_si128(2 * bits)),
                                         _mm256_sll_epi32(green, _mm_cvtsi32_si128(bits))),
                         blue);
}

// The byte of each of eight lanes' entries, in order, at `out`.
__attribute__((target("avx2"))) void storeBytes(__m256i entries, std::uint8_t* out) {
  const __m256i gathered =
      _mm256_shuffle_epi8(entries, _mm256_setr_epi8(0, 4, 8, 12, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 0, 4,
                                                    8, 12, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1));
  const std::uint32_t low = static_cast<std::uint32_t>(_mm256_extract_epi32(gathered, 0));
  const std::uint32_t high = static_cast<std::uint32_t>(_mm256_extract_epi32(gathered, 4));
  std::memcpy(out, &low, 4);
  std::memcpy(out + 4, &high, 4);
}

// Eight pixels' words of red | green << 8 | blue << 16, from 32 bytes at
// `at`: each half of the register takes twelve of them, split by bytes.
__attribute__((target("avx2"))) __m256i wordsAt(const std::uint8_t* at) {
  const __m256i bytes = _mm256_permutevar8x32_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(at)),
                                                    _mm256_setr_epi32(0, 1, 2, 3, 3, 4, 5, 6));
  return _mm256_shuffle_epi8(bytes, _mm256_setr_epi8(0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11, -1, 0, 1, 2, -1,
                                                     3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11, -1));
}
// Pixels that many past the first eight are read with them.
constexpr std::size_t READ_PAST = 3;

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

// Walks a run's pixels eight at a time (an AVX2 register of 32-bit lanes,
// a pixel a lane), each eight's words and what
// `Fetch` takes for their cells: the next eight's is asked for before
// these are measured, so that it has come by then. A run of fewer than
// 8 + READ_PAST has none.
template <class Fetch>
class EightPixelWalk {
 public:
  using Fetched = typename Fetch::Fetched;
  // The cells are `bits` a side.
  __attribute__((target("avx2"))) EightPixelWalk(int bits, const std::uint8_t* pixels, std::size_t count, Fetch fetch)
      : fetch_(fetch), bits_(bits), pixels_(pixels), count_(count) {
    if (count >= 8 + READ_PAST) ahead(0);
  }
  // Whether the eight from `done` on can be read; they become words() and fetched().
  __attribute__((target("avx2"))) bool take(std::size_t done) {
    if (done + 8 + READ_PAST > count_) return false;
    words_ = nextWords_;
    fetched_ = nextFetched_;
    if (done + 16 + READ_PAST <= count_) ahead(done + 8);
    return true;
  }
  __attribute__((target("avx2"))) __m256i words() const { return words_; }
  const Fetched& fetched() const { return fetched_; }

 private:
  __attribute__((target("avx2"))) void ahead(std::size_t first) {
    nextWords_ = wordsAt(pixels_ + 3 * first);
    nextFetched_ = fetch_(cellsOf(nextWords_, bits_));
  }

  const Fetch fetch_;
  const int bits_;
  const std::uint8_t* pixels_;
  const std::size_t count_;
  __m256i words_, nextWords_;
  Fetched fetched_{}, nextFetched_{};
};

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

// Eight cells, their records asked for.
struct RecordsOf {
  struct Fetched {
    alignas(32) std::uint32_t of[8];
  };
  const Record* records;
  __attribute__((target("avx2"))) Fetched operator()(__m256i cells) const {
    Fetched stored;
    _mm256_store_si256(reinterpret_cast<__m256i*>(stored.of), cells);
    for (const std::uint32_t cell : stored.of) _mm_prefetch(reinterpret_cast<const char*>(records + cell), _MM_HINT_T0);
    return stored;
  }
};

// The nearest entries of two pixels, one a 128-bit half: the halves of
// `words` repeat each pixel's word, those of `slots` hold its record. The
// halves of the result repeat each one's key of distance and entry.
__attribute__((target("avx2"))) __m256i nearestOfPair(__m256i words, __m256i slots) {
  const __m256i zero = _mm256_setzero_si256();
  const __m256i colours = _mm256_and_si256(slots, _mm256_set1_epi32(0xffffff));
  const __m256i colour = _mm256_unpacklo_epi8(words, zero);
  const __m256i low = _mm256_sub_epi16(colour, _mm256_unpacklo_epi8(colours, zero));
  const __m256i high = _mm256_sub_epi16(colour, _mm256_unpackhi_epi8(colours, zero));
  const __m256i distances = _mm256_hadd_epi32(_mm256_madd_epi16(low, low), _mm256_madd_epi16(high, high));
  __m256i key = _mm256_or_si256(_mm256_slli_epi32(distances, 8), _mm256_srli_epi32(slots, 24));
  key = _mm256_min_epu32(key, _mm256_shuffle_epi32(key, 0x4E));
  return _mm256_min_epu32(key, _mm256_shuffle_epi32(key, 0xB1));
}

// The nearest of `count` words at `words`, a multiple of eight, to the
// pixel's word.
__attribute__((target("avx2"))) std::uint8_t nearestOfMany(const std::uint32_t* words, std::size_t count,
                                                           std::uint32_t pixel) {
  const __m256i both = _mm256_set1_epi32(static_cast<int>(pixel));
  __m256i least = _mm256_set1_epi32(-1);
  for (std::size_t at = 0; at < count; at += 8) {
    const __m256i slots = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(words + at));
    least = _mm256_min_epu32(least, nearestOfPair(both, slots));
  }
  least = _mm256_min_epu32(least, _mm256_permute2x128_si256(least, least, 1));
  return static_cast<std::uint8_t>(_mm256_cvtsi256_si32(least));
}

// RGB, eight pixels at a time, as four pairs: pixel k with pixel k + 4,
// so that the pairs' results blend into the eight lanes in order. The
// next eight's records are asked for before these are measured. Lanes
// whose cell has more than four candidates are matched again from theirs.
__attribute__((target("avx2"))) std::uint8_t* matchRgbAvx2(const Records& records, int bits, const std::uint8_t* pixels,
                                                           std::size_t count, std::uint8_t* out) {
  const Record* byCell = records.byCell.data();
  EightPixelWalk walk(bits, pixels, count, RecordsOf{byCell});
  std::size_t done = 0;
  for (; walk.take(done); done += 8) {
    const __m256i words = walk.words();
    const std::uint32_t* cellOf = walk.fetched().of;
    __m256i keys[4], most = _mm256_setzero_si256();
    for (int pair = 0; pair < 4; ++pair) {
      const auto record = [&](int lane) {
        return _mm_load_si128(reinterpret_cast<const __m128i*>(byCell + cellOf[lane]));
      };
      const __m256i slots = _mm256_inserti128_si256(_mm256_castsi128_si256(record(pair)), record(pair + 4), 1);
      const __m256i both = _mm256_permutevar8x32_epi32(
          words, _mm256_setr_epi32(pair, pair, pair, pair, pair + 4, pair + 4, pair + 4, pair + 4));
      keys[pair] = nearestOfPair(both, slots);
      most = _mm256_max_epu32(most, slots);
    }
    storeBytes(_mm256_blend_epi32(_mm256_blend_epi32(keys[0], keys[1], 0x22),
                                  _mm256_blend_epi32(keys[2], keys[3], 0x88), 0xCC),
               out + done);
    const __m256i many = _mm256_cmpeq_epi32(most, _mm256_set1_epi32(-1));
    if (_mm256_testz_si256(many, many) != 0) continue;
    alignas(32) std::uint32_t wordLanes[8];
    _mm256_store_si256(reinterpret_cast<__m256i*>(wordLanes), words);
    for (std::size_t lane = 0; lane < 8; ++lane) {
      const std::array<std::uint32_t, 4>& slots = byCell[cellOf[lane]].slots;
      if (slots[0] != NearestMatcher::MANY || slots[1] == NearestMatcher::MANY) continue;
      out[done + lane] = nearestOfMany(records.many.data() + slots[1], slots[2], wordLanes[lane]);
    }
  }
  return out + done;
}

// The lanes of `values` that `front` names stored, in that order, at `into`.
__attribute__((target("avx2"))) void storeFront(std::uint32_t* into, __m256i values, __m256i front) {
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(into), _mm256_permutevar8x32_epi32(values, front));
}

// Sets apart the lanes `lanes` of eight pixels, in order, with no branch
// to guess: each register's lanes moved to the front and all eight stored.
__attribute__((target("avx2"))) void setApart(Pending& pending, unsigned lanes, __m256i words, __m256i cells,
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
                                                        std::size_t count, std::uint8_t* out, Pending& pending) {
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
__attribute__((target("avx2"))) void settleByPlanes(const NearestCells& cells, const Pending& pending,
                                                    std::uint8_t* out, Pending& unsure) {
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
__attribute__((target("avx2"))) void labOf(const Entries& entries, const EntryOf& entryOf, __m256 (&lab)[3]) {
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
__attribute__((target("avx2"))) int nearestOklabOfMany(const Entries& entries, std::span<const std::uint8_t> candidates,
                                                       const Lab<float>& lab, const std::uint8_t* pixel) {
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
__attribute__((target("avx2"))) void measureEight(const Entries& entries, const Pending& pending, std::size_t first,
                                                  Eight& eight) {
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
__attribute__((target("avx2"))) void writeEight(const NearestCells& cells, const Entries& entries,
                                                const Pending& pending, std::size_t first, const Eight& eight,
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
__attribute__((target("avx2"))) void matchOklabAvx2(const NearestCells& cells, const Entries& entries,
                                                    const Pending& pending, const std::uint8_t* pixels,
                                                    std::uint8_t* out) {
  for (std::size_t first = 0; first < pending.count; first += 8) {
    Eight eight;
    measureEight(entries, pending, first, eight);
    writeEight(cells, entries, pending, first, eight, pixels, out);
  }
}

#endif

}  // namespace

int NearestMatcher::cellBitsFor(Distance distance, std::optional<std::int64_t> pixels) {
  return distance == Distance::OKLAB && pixels && *pixels >= LARGE_PICTURE ? LARGE_PICTURE_BITS : SMALL_PICTURE_BITS;
}

namespace {

Entries entriesOf(const Palette& palette) {
  Entries entries;
  for (int entry = 0; entry < palette.entries; ++entry) {
    const auto at = static_cast<std::size_t>(entry);
    const std::uint8_t* colour = palette.colours.data() + 3 * at;
    entries.packed[at] = wordOf(colour);
    entries.exact.push_back(oklab(colour));
    const Lab<double>& lab = entries.exact.back();
    entries.lab[at] = {static_cast<float>(lab.l), static_cast<float>(lab.a), static_cast<float>(lab.b), 0};
  }
  return entries;
}

// Each entry where the distance measures it: its components, or its Oklab colour.
std::vector<std::array<double, 3>> pointsOf(const Entries& entries, Distance distance) {
  std::vector<std::array<double, 3>> points;
  for (std::size_t entry = 0; entry < entries.exact.size(); ++entry) {
    const std::uint32_t colour = entries.packed[entry];
    const Lab<double>& lab = entries.exact[entry];
    points.push_back(distance == Distance::RGB ? std::array<double, 3>{double(colour & 0xff),
                                                                       double(colour >> 8 & 0xff), double(colour >> 16)}
                                               : std::array<double, 3>{lab.l, lab.a, lab.b});
  }
  return points;
}

// Each cell's record, from its four or its list.
NearestMatcher::Records recordsOf(const NearestCells& cells, const Entries& entries) {
  NearestMatcher::Records records;
  const std::size_t count = std::size_t{1} << (3 * cells.bits());
  records.byCell = HugeTable<Record>(count);
  const auto wordOfEntry = [&entries](std::uint32_t entry) { return entries.packed[entry] | entry << 24; };
  for (std::size_t cell = 0; cell < count; ++cell) {
    std::array<std::uint32_t, 4>& slots = records.byCell[cell].slots;
    const std::uint32_t packed = cells.fours()[cell];
    if (packed != NearestCells::MORE_THAN_FOUR) {
      for (std::size_t slot = 0; slot < 4; ++slot) slots[slot] = wordOfEntry(packed >> (8 * slot) & 0xff);
      continue;
    }
    const std::span<const std::uint8_t> candidates = cells.candidates(cell);
    const auto first = static_cast<std::uint32_t>(records.many.size());
    for (const std::uint8_t entry : candidates) records.many.push_back(wordOfEntry(entry));
    while (records.many.size() % 8 != 0) records.many.push_back(records.many.back());
    slots = {NearestMatcher::MANY, first, static_cast<std::uint32_t>(records.many.size()) - first,
             NearestMatcher::MANY};
  }
  return records;
}

}  // namespace

NearestMatcher::NearestMatcher(const Palette& palette, Distance distance, const ShareWork& share, int bits,
                               VectorKind vectors)
    : entries_(entriesOf(palette)),
      distance_(distance),
      vectors_(vectors),
      points_(pointsOf(entries_, distance)),
      cells_(palette, distance, points_, bits, share),
      records_(distance == Distance::RGB ? recordsOf(cells_, entries_) : Records{}) {}

int NearestMatcher::nearest(const std::uint8_t* pixel) const {
  const std::size_t cell = cells_.cellOf(pixel);
  const std::uint32_t packed = cells_.fours()[cell];
#ifdef __SSE2__
  // The usual case in RGB, kept apart from the others, whose room on the
  // stack it then does not pay for: a pixel at a time (error diffusion)
  // this is most of its cost.
  if (distance_ == Distance::RGB && packed != NearestCells::MORE_THAN_FOUR) [[likely]] {
    return nearestRgbOfRecord(records_.byCell[cell], pixel);
  }
#endif
  return nearestOfMany(pixel, cell, packed);
}

int NearestMatcher::nearestOfMany(const std::uint8_t* pixel, std::size_t cell, std::uint32_t packed) const {
  if (distance_ == Distance::RGB) {
    std::array<std::uint8_t, 4> room{};
    return nearestRgbOf(entries_, candidatesOf(cells_, cell, packed, room), pixel);
  }
  if (singleCandidate(packed)) return static_cast<int>(packed & 0xff);
  const float told = planeAt(cells_.planes()[cell], pixel);
  if (told > 1) return static_cast<int>(packed >> 8 & 0xff);
  if (told < -1) return static_cast<int>(packed & 0xff);
  std::array<std::uint8_t, 4> room{};
  return nearestOklabOf(entries_, candidatesOf(cells_, cell, packed, room), oklabFast(pixel), pixel);
}

std::uint8_t* NearestMatcher::matchPixels(const std::uint8_t* pixels, std::size_t count, std::uint8_t* out) const {
  if (distance_ == Distance::OKLAB) {
    for (std::size_t done = 0; done < count; done += RUN)
      matchOklabRun(pixels + 3 * done, std::min(RUN, count - done), out + done);
    return out + count;
  }
  // In RGB measuring every pixel costs less than sorting them first.
  std::size_t done = 0;
#ifdef __SSE2__
  if (vectors_ == VectorKind::AVX2)
    done = static_cast<std::size_t>(matchRgbAvx2(records_, cells_.bits(), pixels, count, out) - out);
#endif
  for (; done < count; ++done) out[done] = static_cast<std::uint8_t>(nearest(pixels + 3 * done));
  return out + count;
}

// The pixels whose cell has one candidate take it at once, in a quick
// loop; the rest are set apart, so that telling them apart costs no
// guessed branch, and measured together.
void NearestMatcher::matchOklabRun(const std::uint8_t* pixels, std::size_t count, std::uint8_t* out) const {
  Pending pending;
  std::size_t place = 0;
  [[maybe_unused]] const bool vectors = vectors_ == VectorKind::AVX2;
#ifdef __SSE2__
  if (vectors) place = sortOutAvx2(cells_, pixels, count, out, pending);
#endif
  const std::uint32_t* fours = cells_.fours();
  for (; place < count; ++place) {
    const std::uint8_t* pixel = pixels + 3 * place;
    const std::size_t cell = cells_.cellOf(pixel);
    const std::uint32_t packed = fours[cell];
    out[place] = static_cast<std::uint8_t>(packed);
    if (singleCandidate(packed)) continue;
    pending.add(wordOf(pixel), static_cast<std::uint32_t>(cell), packed, place);
  }
#ifdef __SSE2__
  if (vectors) {
    Pending unsure;
    pending.pad();
    settleByPlanes(cells_, pending, out, unsure);
    unsure.pad();
    matchOklabAvx2(cells_, entries_, unsure, pixels, out);
    return;
  }
#endif
  for (std::size_t at = 0; at < pending.count; ++at) {
    const std::uint8_t* pixel = pixels + 3 * std::size_t{pending.places[at]};
    out[pending.places[at]] = static_cast<std::uint8_t>(nearest(pixel));
  }
}

}  // namespace ombrett
