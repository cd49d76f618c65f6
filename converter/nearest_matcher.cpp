#include "converter/nearest_matcher.h"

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

bool singleCandidate(std::uint32_t four) { return (four & 0xff) == four >> 24; }

// Of `candidates`, the nearest to the pixel by the key of distance and entry.
int nearestRgbOf(const Entries& entries, std::span<const std::uint8_t> candidates, const std::uint8_t* pixel) {
  std::uint32_t least = std::numeric_limits<std::uint32_t>::max();
  for (const std::uint8_t entry : candidates) {
    const std::array<std::int16_t, 4>& colour = entries.lanes[entry];
    const int dr = pixel[0] - colour[0], dg = pixel[1] - colour[1], db = pixel[2] - colour[2];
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
std::span<const std::uint8_t> candidatesOf(const NearestCells& cells, std::size_t cell, std::uint32_t four,
                                           std::array<std::uint8_t, 4>& room) {
  if (four == NearestCells::MORE_THAN_FOUR) return cells.candidates(cell);
  std::size_t count = 0;
  for (std::size_t slot = 0; slot < 4; ++slot) {
    const auto entry = static_cast<std::uint8_t>(four >> (8 * slot));
    if (count == 0 || entry != room[count - 1]) room[count++] = entry;
  }
  return {room.data(), count};
}

// The pixels of a run that need measuring in Oklab: their words of red |
// green << 8 | blue << 16, their cells' fours and their places in the run;
// room for a last eight read whole.
constexpr std::size_t RUN = 256;
struct Pending {
  std::array<std::uint32_t, RUN + 8> words{};
  std::array<std::uint32_t, RUN + 8> fours{};
  std::array<std::uint16_t, RUN + 8> places{};
  std::size_t count = 0;
  void add(std::uint32_t word, std::uint32_t four, std::size_t place) {
    words[count] = word;
    fours[count] = four;
    places[count] = static_cast<std::uint16_t>(place);
    ++count;
  }
};

#ifdef __SSE2__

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

// The nearest of a cell's four candidates, their four distances at once.
int nearestRgbOfFour(const Entries& entries, std::uint32_t four, const std::uint8_t* pixel) {
  const auto lane = [&entries](std::uint32_t entry) {
    return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(entries.lanes[entry].data()));
  };
  const auto packed =
      static_cast<long long>(std::uint64_t{pixel[0]} | std::uint64_t{pixel[1]} << 16 | std::uint64_t{pixel[2]} << 32);
  const __m128i colour = _mm_set1_epi64x(packed);
  // Differences from two candidates a register, squared and summed in pairs.
  const __m128i low = _mm_sub_epi16(colour, _mm_unpacklo_epi64(lane(four & 0xff), lane(four >> 8 & 0xff)));
  const __m128i high = _mm_sub_epi16(colour, _mm_unpacklo_epi64(lane(four >> 16 & 0xff), lane(four >> 24)));
  __m128i lowSums = _mm_madd_epi16(low, low);
  __m128i highSums = _mm_madd_epi16(high, high);
  lowSums = _mm_add_epi32(lowSums, _mm_shuffle_epi32(lowSums, 0xB1));
  highSums = _mm_add_epi32(highSums, _mm_shuffle_epi32(highSums, 0xB1));
  const __m128i distances =
      _mm_castps_si128(_mm_shuffle_ps(_mm_castsi128_ps(lowSums), _mm_castsi128_ps(highSums), 0x88));
  // Each distance with its entry below it: the least is the nearest entry,
  // of equals the lowest.
  const __m128i zero = _mm_setzero_si128();
  const __m128i entry = _mm_unpacklo_epi16(_mm_unpacklo_epi8(_mm_cvtsi32_si128(static_cast<int>(four)), zero), zero);
  return _mm_cvtsi128_si32(leastOfFour(_mm_or_si128(_mm_slli_epi32(distances, 8), entry))) & 0xff;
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
__attribute__((target("avx2"))) int slotsUsed(__m256i four) {
  const __m256i changes =
      _mm256_and_si256(_mm256_xor_si256(four, _mm256_srli_epi32(four, 8)), _mm256_set1_epi32(0xffffff));
  __m128i any = _mm_or_si128(_mm256_castsi256_si128(changes), _mm256_extracti128_si256(changes, 1));
  any = _mm_or_si128(any, _mm_shuffle_epi32(any, 0x4E));
  any = _mm_or_si128(any, _mm_shuffle_epi32(any, 0xB1));
  const auto bits = static_cast<unsigned>(_mm_cvtsi128_si32(any));
  return 1 + static_cast<int>((std::bit_width(bits) + 7) / 8);
}

// Red | green << 16 of each word, for the multiply-add of two differences.
__attribute__((target("avx2"))) __m256i redGreenOf(__m256i words) {
  return _mm256_or_si256(_mm256_and_si256(words, _mm256_set1_epi32(0xff)),
                         _mm256_and_si256(_mm256_slli_epi32(words, 8), _mm256_set1_epi32(0xff0000)));
}

// Walks a run's pixels eight at a time, each eight's words and fours: the
// next eight's fours are asked for before these are measured, so that
// they have come by then. A run of fewer than 8 + READ_PAST has none.
class Eights {
 public:
  __attribute__((target("avx2"))) Eights(const NearestCells& cells, const std::uint8_t* pixels, std::size_t count)
      : fours_(reinterpret_cast<const int*>(cells.fours())), bits_(cells.bits()), pixels_(pixels), count_(count) {
    if (count >= 8 + READ_PAST) fetch(0);
  }
  // Whether the eight from `done` on can be read; they become words() and four().
  __attribute__((target("avx2"))) bool take(std::size_t done) {
    if (done + 8 + READ_PAST > count_) return false;
    words_ = nextWords_;
    four_ = nextFour_;
    if (done + 16 + READ_PAST <= count_) fetch(done + 8);
    return true;
  }
  __attribute__((target("avx2"))) __m256i words() const { return words_; }
  __attribute__((target("avx2"))) __m256i four() const { return four_; }

 private:
  __attribute__((target("avx2"))) void fetch(std::size_t first) {
    nextWords_ = wordsAt(pixels_ + 3 * first);
    nextFour_ = _mm256_i32gather_epi32(fours_, cellsOf(nextWords_, bits_), 4);
  }

  const int* fours_;
  const int bits_;
  const std::uint8_t* pixels_;
  const std::size_t count_;
  __m256i words_, four_, nextWords_, nextFour_;
};

// RGB, eight pixels at a time: each lane's four candidates' colours
// gathered, the distances keyed by entry as above. Lanes whose cell has
// more than four are matched again from their lists.
__attribute__((target("avx2"))) std::uint8_t* matchRgbAvx2(const NearestCells& cells, const Entries& entries,
                                                           const std::uint8_t* pixels, std::size_t count,
                                                           std::uint8_t* out) {
  const __m256i low = _mm256_set1_epi32(0xff);
  const auto* packed = reinterpret_cast<const int*>(entries.packed.data());
  Eights eights(cells, pixels, count);
  std::size_t done = 0;
  for (; eights.take(done); done += 8) {
    const std::uint8_t* at = pixels + 3 * done;
    const __m256i words = eights.words();
    const __m256i four = eights.four();
    const __m256i redGreen = redGreenOf(words);
    const __m256i blue = _mm256_and_si256(_mm256_srli_epi32(words, 16), low);
    __m256i least = _mm256_set1_epi32(-1);
    const int slots = slotsUsed(four);
    for (int slot = 0; slot < slots; ++slot) {
      const __m256i entry = _mm256_and_si256(_mm256_srl_epi32(four, _mm_cvtsi32_si128(8 * slot)), low);
      const __m256i colour = _mm256_i32gather_epi32(packed, entry, 4);
      const __m256i byRedGreen = _mm256_sub_epi16(redGreen, redGreenOf(colour));
      const __m256i byBlue = _mm256_sub_epi16(blue, _mm256_srli_epi32(colour, 16));
      const __m256i distance =
          _mm256_add_epi32(_mm256_madd_epi16(byRedGreen, byRedGreen), _mm256_madd_epi16(byBlue, byBlue));
      least = _mm256_min_epu32(least, _mm256_or_si256(_mm256_slli_epi32(distance, 8), entry));
    }
    storeBytes(least, out + done);
    const __m256i more = _mm256_cmpeq_epi32(four, _mm256_set1_epi32(NearestCells::MORE_THAN_FOUR));
    for (auto lanes = static_cast<unsigned>(_mm256_movemask_ps(_mm256_castsi256_ps(more))); lanes != 0;
         lanes &= lanes - 1) {
      const auto lane = static_cast<std::size_t>(std::countr_zero(lanes));
      const std::uint8_t* pixel = at + 3 * lane;
      out[done + lane] = static_cast<std::uint8_t>(nearestRgbOf(entries, cells.candidates(cells.cellOf(pixel)), pixel));
    }
  }
  return out + done;
}

// Sorts a run's pixels eight at a time: each takes its cell's first
// candidate, which is its entry where it is the only one; those of more
// are set apart. Returns how many pixels it sorted.
__attribute__((target("avx2"))) std::size_t sortOutAvx2(const NearestCells& cells, const std::uint8_t* pixels,
                                                        std::size_t count, std::uint8_t* out, Pending& pending) {
  const __m256i low = _mm256_set1_epi32(0xff);
  Eights eights(cells, pixels, count);
  std::size_t done = 0;
  for (; eights.take(done); done += 8) {
    const __m256i words = eights.words();
    const __m256i four = eights.four();
    storeBytes(four, out + done);
    const __m256i single = _mm256_cmpeq_epi32(_mm256_and_si256(four, low), _mm256_srli_epi32(four, 24));
    auto many = ~static_cast<unsigned>(_mm256_movemask_ps(_mm256_castsi256_ps(single))) & 0xffu;
    if (many == 0) continue;
    alignas(32) std::uint32_t wordLanes[8], fourLanes[8];
    _mm256_store_si256(reinterpret_cast<__m256i*>(wordLanes), words);
    _mm256_store_si256(reinterpret_cast<__m256i*>(fourLanes), four);
    for (; many != 0; many &= many - 1) {
      const auto lane = static_cast<std::size_t>(std::countr_zero(many));
      pending.add(wordLanes[lane], fourLanes[lane], done + lane);
    }
  }
  return done;
}

// Eight cube roots at once, as oklabFast() takes one, step for step, so
// that they are the same bits.
__attribute__((target("avx2"))) __m256 cubeRoots(__m256 x) {
  x = _mm256_max_ps(x, _mm256_set1_ps(1e-30f));
  const __m256 third = _mm256_set1_ps(1.0f / 3.0f);
  const __m256i bitsByThree = _mm256_cvttps_epi32(_mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_castps_si256(x)), third));
  __m256 y = _mm256_castsi256_ps(_mm256_sub_epi32(_mm256_set1_epi32(0x54a2fa8c), bitsByThree));
  for (int step = 0; step < 3; ++step) {
    const __m256 cube = _mm256_mul_ps(_mm256_mul_ps(_mm256_mul_ps(x, y), y), y);
    y = _mm256_mul_ps(y, _mm256_mul_ps(_mm256_sub_ps(_mm256_set1_ps(4.0f), cube), third));
  }
  return _mm256_mul_ps(_mm256_mul_ps(x, y), y);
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

// Eight pending pixels converted in single precision and measured against
// their four candidates; lanes of more than four, or of two too close to
// tell, are to be matched again.
__attribute__((target("avx2"))) void measureEight(const Entries& entries, const Pending& pending, std::size_t first,
                                                  Eight& eight) {
  const float* linear = linearLightFast().data();
  const float* lab = entries.lab.front().data();
  const __m256i low = _mm256_set1_epi32(0xff);
  const __m256 far = _mm256_set1_ps(std::numeric_limits<float>::max());
  const __m256i words = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(pending.words.data() + first));
  const __m256i four = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(pending.fours.data() + first));
  __m256 light[3];
  for (int component = 0; component < 3; ++component) {
    const __m256i value = _mm256_and_si256(_mm256_srl_epi32(words, _mm_cvtsi32_si128(8 * component)), low);
    light[component] = _mm256_i32gather_ps(linear, value, 4);
  }
  const __m256 roots[3] = {cubeRoots(rowTimes(OKLAB_M1, 0, light)), cubeRoots(rowTimes(OKLAB_M1, 1, light)),
                           cubeRoots(rowTimes(OKLAB_M1, 2, light))};
  const __m256 colour[3] = {rowTimes(OKLAB_M2, 0, roots), rowTimes(OKLAB_M2, 1, roots), rowTimes(OKLAB_M2, 2, roots)};
  __m256 best = far, second = far;
  __m256i nearest = _mm256_setzero_si256(), previous = _mm256_set1_epi32(-1);
  const int slots = slotsUsed(four);
  for (int slot = 0; slot < slots; ++slot) {
    const __m256i entry = _mm256_and_si256(_mm256_srl_epi32(four, _mm_cvtsi32_si128(8 * slot)), low);
    const __m256i at = _mm256_slli_epi32(entry, 2);
    __m256 distance = _mm256_setzero_ps();
    for (int axis = 0; axis < 3; ++axis) {
      const __m256 by = _mm256_sub_ps(colour[axis], _mm256_i32gather_ps(lab + axis, at, 4));
      distance = _mm256_add_ps(distance, _mm256_mul_ps(by, by));
    }
    // A repeated last candidate is not a second one.
    distance = _mm256_blendv_ps(distance, far, _mm256_castsi256_ps(_mm256_cmpeq_epi32(entry, previous)));
    const __m256 less = _mm256_cmp_ps(distance, best, _CMP_LT_OQ);
    second = _mm256_blendv_ps(_mm256_min_ps(second, distance), best, less);
    best = _mm256_min_ps(best, distance);
    nearest = _mm256_castps_si256(_mm256_blendv_ps(_mm256_castsi256_ps(nearest), _mm256_castsi256_ps(entry), less));
    previous = entry;
  }
  _mm256_store_si256(reinterpret_cast<__m256i*>(eight.chosen), nearest);
  for (int axis = 0; axis < 3; ++axis) _mm256_store_ps(eight.colour[axis], colour[axis]);
  // As apartEnough(), eight at once.
  const __m256 apart = _mm256_add_ps(
      _mm256_add_ps(
          _mm256_mul_ps(_mm256_set1_ps(2 * COLOUR_ERROR), _mm256_add_ps(_mm256_sqrt_ps(best), _mm256_sqrt_ps(second))),
          _mm256_mul_ps(_mm256_set1_ps(ROUNDING), _mm256_add_ps(best, second))),
      _mm256_set1_ps(2 * COLOUR_ERROR * COLOUR_ERROR));
  const __m256 close = _mm256_cmp_ps(_mm256_sub_ps(second, best), apart, _CMP_LE_OQ);
  const __m256i more = _mm256_cmpeq_epi32(four, _mm256_set1_epi32(NearestCells::MORE_THAN_FOUR));
  eight.again = static_cast<unsigned>(_mm256_movemask_ps(_mm256_or_ps(close, _mm256_castsi256_ps(more))));
}

// Writes what eight pending pixels found, matching again one by one the
// lanes that ask for it.
void writeEight(const NearestCells& cells, const Entries& entries, const Pending& pending, std::size_t first,
                const Eight& eight, const std::uint8_t* pixels, std::uint8_t* out) {
  const std::size_t lanes = std::min<std::size_t>(8, pending.count - first);
  for (std::size_t lane = 0; lane < lanes; ++lane) {
    const std::size_t place = pending.places[first + lane];
    if ((eight.again >> lane & 1) == 0) {
      out[place] = static_cast<std::uint8_t>(eight.chosen[lane]);
      continue;
    }
    const std::uint8_t* pixel = pixels + 3 * place;
    std::array<std::uint8_t, 4> room{};
    const auto candidates = candidatesOf(cells, cells.cellOf(pixel), pending.fours[first + lane], room);
    const Lab<float> colour = {eight.colour[0][lane], eight.colour[1][lane], eight.colour[2][lane]};
    out[place] = static_cast<std::uint8_t>(nearestOklabOf(entries, candidates, colour, pixel));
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
    entries.packed[at] = std::uint32_t{colour[0]} | std::uint32_t{colour[1]} << 8 | std::uint32_t{colour[2]} << 16;
    entries.lanes[at] = {colour[0], colour[1], colour[2], 0};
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
    const std::array<std::int16_t, 4>& colour = entries.lanes[entry];
    const Lab<double>& lab = entries.exact[entry];
    points.push_back(distance == Distance::RGB
                         ? std::array<double, 3>{double(colour[0]), double(colour[1]), double(colour[2])}
                         : std::array<double, 3>{lab.l, lab.a, lab.b});
  }
  return points;
}

}  // namespace

NearestMatcher::NearestMatcher(const Palette& palette, Distance distance, Threads* threads, int count, int bits,
                               VectorKind vectors)
    : distance_(distance),
      vectors_(vectors),
      entries_(entriesOf(palette)),
      points_(pointsOf(entries_, distance)),
      cells_(palette, distance, points_, bits, threads, count) {}

int NearestMatcher::nearest(const std::uint8_t* pixel) const {
  const std::size_t cell = cells_.cellOf(pixel);
  const std::uint32_t four = cells_.fours()[cell];
  if (distance_ == Distance::RGB) {
#ifdef __SSE2__
    if (four != NearestCells::MORE_THAN_FOUR) return nearestRgbOfFour(entries_, four, pixel);
#endif
    std::array<std::uint8_t, 4> room{};
    return nearestRgbOf(entries_, candidatesOf(cells_, cell, four, room), pixel);
  }
  if (singleCandidate(four)) return static_cast<int>(four & 0xff);
  std::array<std::uint8_t, 4> room{};
  return nearestOklabOf(entries_, candidatesOf(cells_, cell, four, room), oklabFast(pixel), pixel);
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
    done = static_cast<std::size_t>(matchRgbAvx2(cells_, entries_, pixels, count, out) - out);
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
  const bool vectors = vectors_ == VectorKind::AVX2;
#ifdef __SSE2__
  if (vectors) place = sortOutAvx2(cells_, pixels, count, out, pending);
#endif
  const std::uint32_t* fours = cells_.fours();
  for (; place < count; ++place) {
    const std::uint8_t* pixel = pixels + 3 * place;
    const std::uint32_t four = fours[cells_.cellOf(pixel)];
    out[place] = static_cast<std::uint8_t>(four);
    if (singleCandidate(four)) continue;
    pending.add(std::uint32_t{pixel[0]} | std::uint32_t{pixel[1]} << 8 | std::uint32_t{pixel[2]} << 16, four, place);
  }
#ifdef __SSE2__
  if (vectors) {
    matchOklabAvx2(cells_, entries_, pending, pixels, out);
    return;
  }
#endif
  for (std::size_t at = 0; at < pending.count; ++at) {
    const std::uint8_t* pixel = pixels + 3 * std::size_t{pending.places[at]};
    out[pending.places[at]] = static_cast<std::uint8_t>(nearest(pixel));
  }
}

}  // namespace ombrett
