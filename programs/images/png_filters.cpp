#include "png_filters.h"

#ifdef __x86_64__
#include <immintrin.h>
#endif

#include <cstdlib>
#include <cstring>

namespace ombrett {
namespace {

enum Filter : std::uint8_t { NONE, SUB, UP, AVERAGE, PAETH };

// The neighbour nearest to left + above - upperLeft, as the format defines
// it: left first, then above, on a tie.
std::uint8_t paethOf(int left, int above, int upperLeft) {
  const int towardLeft = std::abs(above - upperLeft);
  const int towardAbove = std::abs(left - upperLeft);
  const int towardUpperLeft = std::abs(left + above - 2 * upperLeft);
  if (towardLeft <= towardAbove && towardLeft <= towardUpperLeft) return static_cast<std::uint8_t>(left);
  return static_cast<std::uint8_t>(towardAbove <= towardUpperLeft ? above : upperLeft);
}

void unfilterScalar(std::uint8_t filter, std::uint8_t* row, const std::uint8_t* prior, std::size_t bytes,
                    std::size_t step) {
  for (std::size_t i = 0; i < bytes; ++i) {
    const int left = i >= step ? row[i - step] : 0;
    const int above = prior[i];
    const int upperLeft = i >= step ? prior[i - step] : 0;
    int predicted = 0;
    if (filter == SUB) predicted = left;
    if (filter == UP) predicted = above;
    if (filter == AVERAGE) predicted = (left + above) / 2;
    if (filter == PAETH) predicted = paethOf(left, above, upperLeft);
    row[i] = static_cast<std::uint8_t>(row[i] + predicted);
  }
}

#ifdef __x86_64__
// One pixel of 3 or 4 bytes, its bytes widened to 16 bits.
__attribute__((target("sse4.1"))) __m128i loadPixel(const std::uint8_t* at) {
  std::int32_t word;
  std::memcpy(&word, at, 4);
  return _mm_cvtepu8_epi16(_mm_cvtsi32_si128(word));
}

// Puts a pixel's four bytes back, or its first three.
__attribute__((target("sse4.1"))) void storeWord(std::uint8_t* at, __m128i pixel) {
  const std::int32_t word = _mm_cvtsi128_si32(_mm_packus_epi16(pixel, pixel));
  std::memcpy(at, &word, 4);
}
__attribute__((target("sse4.1"))) void storeThree(std::uint8_t* at, __m128i pixel) {
  const auto word = static_cast<std::uint32_t>(_mm_cvtsi128_si32(_mm_packus_epi16(pixel, pixel)));
  const auto low = static_cast<std::uint16_t>(word);
  std::memcpy(at, &low, 2);
  at[2] = static_cast<std::uint8_t>(word >> 16);
}

// Paeth's choice as ranges of the left neighbour, whose value comes last:
// with e = above - upperLeft, left is nearest unless it lies strictly
// between upperLeft + min(e, -2e) and upperLeft + max(e, -2e); then above
// is nearer than upperLeft where left >= upperLeft - floor(e / 2) (e > 0)
// or left <= upperLeft + floor(-e / 2) (e < 0). The bounds come from the
// row above alone, so that only two comparisons and two blends wait for
// the pixel to the left.
__attribute__((target("sse4.1"))) __m128i paethPixel(__m128i left, __m128i above, __m128i upperLeft) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i one = _mm_set1_epi16(1);
  const __m128i e = _mm_sub_epi16(above, upperLeft);
  const __m128i twiceBack = _mm_sub_epi16(zero, _mm_add_epi16(e, e));
  const __m128i lowLeft = _mm_add_epi16(upperLeft, _mm_min_epi16(e, twiceBack));
  const __m128i highLeft = _mm_add_epi16(upperLeft, _mm_max_epi16(e, twiceBack));
  const __m128i belowAbove = _mm_sub_epi16(_mm_sub_epi16(upperLeft, _mm_srai_epi16(e, 1)), one);
  const __m128i pastAbove = _mm_add_epi16(_mm_add_epi16(upperLeft, _mm_srai_epi16(_mm_sub_epi16(zero, e), 1)), one);
  const __m128i falling = _mm_cmpgt_epi16(zero, e);
  const __m128i notLeft = _mm_and_si128(_mm_cmpgt_epi16(left, lowLeft), _mm_cmpgt_epi16(highLeft, left));
  const __m128i byAbove = _mm_blendv_epi8(_mm_cmpgt_epi16(left, belowAbove), _mm_cmpgt_epi16(pastAbove, left), falling);
  return _mm_blendv_epi8(left, _mm_blendv_epi8(upperLeft, above, byAbove), notLeft);
}

// Sub, average and Paeth on pixels of 3 or 4 bytes: each pixel waits for
// the one to its left, so one pixel's bytes share a vector. A pixel's bytes
// are read before the one to its left is stored, four bytes at once, over
// its first; the row's last pixel of 3 bytes is stored as three.
template <std::size_t Step, std::uint8_t Filter>
__attribute__((target("sse4.1"))) void unfilterPixels(std::uint8_t* row, const std::uint8_t* prior, std::size_t bytes) {
  const __m128i low = _mm_set1_epi16(0xff);
  __m128i left = _mm_setzero_si128();
  __m128i upperLeft = _mm_setzero_si128();
  __m128i own = loadPixel(row);
  for (std::size_t i = 0; i < bytes; i += Step) {
    const __m128i above = loadPixel(prior + i);
    const bool last = i + Step == bytes;
    const __m128i next = last ? own : loadPixel(row + i + Step);
    __m128i predicted = left;
    if constexpr (Filter == AVERAGE) predicted = _mm_srli_epi16(_mm_add_epi16(left, above), 1);
    if constexpr (Filter == PAETH) predicted = paethPixel(left, above, upperLeft);
    left = _mm_and_si128(_mm_add_epi16(own, predicted), low);
    if (Step == 4 || !last) {
      storeWord(row + i, left);
    } else {
      storeThree(row + i, left);
    }
    upperLeft = above;
    own = next;
  }
}

template <std::size_t Step>
__attribute__((target("sse4.1"))) void unfilterPixels(std::uint8_t filter, std::uint8_t* row, const std::uint8_t* prior,
                                                      std::size_t bytes) {
  if (filter == SUB) unfilterPixels<Step, SUB>(row, prior, bytes);
  if (filter == AVERAGE) unfilterPixels<Step, AVERAGE>(row, prior, bytes);
  if (filter == PAETH) unfilterPixels<Step, PAETH>(row, prior, bytes);
}

__attribute__((target("sse4.1"))) void unfilterSse41(std::uint8_t filter, std::uint8_t* row, const std::uint8_t* prior,
                                                     std::size_t bytes, std::size_t step) {
  if (filter == UP) {
    std::size_t i = 0;
    for (; i + 16 <= bytes; i += 16) {
      const __m128i sum = _mm_add_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(row + i)),
                                       _mm_loadu_si128(reinterpret_cast<const __m128i*>(prior + i)));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(row + i), sum);
    }
    for (; i < bytes; ++i) row[i] = static_cast<std::uint8_t>(row[i] + prior[i]);
    return;
  }
  if (step == 3 && bytes % 3 == 0) {
    unfilterPixels<3>(filter, row, prior, bytes);
    return;
  }
  if (step == 4 && bytes % 4 == 0) {
    unfilterPixels<4>(filter, row, prior, bytes);
    return;
  }
  unfilterScalar(filter, row, prior, bytes, step);
}

#endif

}  // namespace

bool runsFilterCode(FilterCode code) {
#ifdef __x86_64__
  return code == FilterCode::SCALAR || __builtin_cpu_supports("sse4.1") != 0;
#else
  return code == FilterCode::SCALAR;  // no vector code is built for this processor
#endif
}

FilterCode bestFilterCode() {
  static const FilterCode best = runsFilterCode(FilterCode::SSE41) ? FilterCode::SSE41 : FilterCode::SCALAR;
  return best;
}

bool unfilterRow(FilterCode code, std::uint8_t filter, std::uint8_t* row, const std::uint8_t* prior, std::size_t bytes,
                 std::size_t pixelBytes) {
  if (filter > PAETH) return false;
  if (filter == NONE) return true;
#ifdef __x86_64__
  if (code == FilterCode::SSE41) {
    unfilterSse41(filter, row, prior, bytes, pixelBytes);
    return true;
  }
#else
  (void)code;                         // only the scalar code is built for this processor
#endif
  unfilterScalar(filter, row, prior, bytes, pixelBytes);
  return true;
}

}  // namespace ombrett
