// The nearest-entry matcher's vector code in RGB, built only for x86-64:
// a cell's record measured in SSE2 (every x86-64 has it), a pixel at a
// time, and eight pixels at a time in AVX2.
#pragma once

#include <immintrin.h>

#include <cstddef>
#include <cstdint>

#include "nearest_kernels.h"

namespace ombrett {

// The lesser of two keys in each lane (the processors of every x86-64 have
// no 32-bit minimum of their own).
inline __m128i lesser(__m128i one, __m128i other) {
  const __m128i less = _mm_cmplt_epi32(other, one);
  return _mm_or_si128(_mm_and_si128(less, other), _mm_andnot_si128(less, one));
}

// The least of four keys, in every lane: the halves, then the pairs.
inline __m128i leastOfFour(__m128i key) {
  key = lesser(key, _mm_shuffle_epi32(key, 0x4E));
  return lesser(key, _mm_shuffle_epi32(key, 0xB1));
}

// The nearest of a record's four candidates to a colour of red | green << 8
// | blue << 16, their four distances at once.
inline int nearestRgbOfRecord(const NearestRecord& record, std::uint32_t word) {
  const __m128i slots = _mm_load_si128(reinterpret_cast<const __m128i*>(record.slots.data()));
  const __m128i zero = _mm_setzero_si128();
  const __m128i colours = _mm_and_si128(slots, _mm_set1_epi32(0xffffff));
  const __m128i colour = _mm_unpacklo_epi8(_mm_set1_epi32(static_cast<int>(word)), zero);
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

// As NearestKernels::matchRgb.
std::uint8_t* matchRgbAvx2(const NearestRecords& records, int bits, const std::uint8_t* pixels, std::size_t count,
                           std::uint8_t* out);

}  // namespace ombrett
