// What the nearest-entry matcher's AVX2 code of both distances shares:
// eight pixels read, their cells found and their entries stored. Built
// only for x86-64.
#pragma once

#include <immintrin.h>

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace ombrett {

// Eight pixels' words of red | green << 8 | blue << 16 to their cells.
inline __attribute__((target("avx2"))) __m256i cellsOf(__m256i words, int bits) {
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
inline __attribute__((target("avx2"))) void storeBytes(__m256i entries, std::uint8_t* out) {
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
inline __attribute__((target("avx2"))) __m256i wordsAt(const std::uint8_t* at) {
  const __m256i bytes = _mm256_permutevar8x32_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(at)),
                                                    _mm256_setr_epi32(0, 1, 2, 3, 3, 4, 5, 6));
  return _mm256_shuffle_epi8(bytes, _mm256_setr_epi8(0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11, -1, 0, 1, 2, -1,
                                                     3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11, -1));
}
// Pixels that many past the first eight are read with them.
inline constexpr std::size_t READ_PAST = 3;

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

}  // namespace ombrett
