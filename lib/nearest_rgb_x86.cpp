#include "nearest_rgb_x86.h"

#include <array>

#include "nearest_x86.h"

namespace ombrett {
namespace {

// Eight cells, their records asked for.
struct RecordsOf {
  struct Fetched {
    alignas(32) std::uint32_t of[8];
  };
  const NearestRecord* records;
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

}  // namespace

// RGB, eight pixels at a time, as four pairs: pixel k with pixel k + 4,
// so that the pairs' results blend into the eight lanes in order. The
// next eight's records are asked for before these are measured. Lanes
// whose cell has more than four candidates are matched again from theirs.
__attribute__((target("avx2"))) std::uint8_t* matchRgbAvx2(const NearestRecords& records, int bits,
                                                           const std::uint8_t* pixels, std::size_t count,
                                                           std::uint8_t* out) {
  const NearestRecord* byCell = records.byCell.data();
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
      if (slots[0] != NEAREST_MANY || slots[1] == NEAREST_MANY) continue;
      out[done + lane] = nearestOfMany(records.many.data() + slots[1], slots[2], wordLanes[lane]);
    }
  }
  return out + done;
}

}  // namespace ombrett
