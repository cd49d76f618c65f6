// Colours in the Oklab space, from 8-bit sRGB components through the
// published matrices: first linear light, then cone responses, their cube
// roots, then lightness L and the two opponent axes a and b. Euclidean
// distance there follows how different two colours look.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#ifdef __SSE2__
#include <immintrin.h>
#endif

namespace ombrett {

template <typename Number>
struct Lab {
  Number l, a, b;
};

// The published matrices: linear light to cone responses, and the cube
// roots of those to L, a and b.
constexpr double OKLAB_M1[3][3] = {{0.4122214708, 0.5363325363, 0.0514459929},
                                   {0.2119034982, 0.6806995451, 0.1073969566},
                                   {0.0883024619, 0.2817188376, 0.6299787005}};
constexpr double OKLAB_M2[3][3] = {{0.2104542553, 0.7936177850, -0.0040720468},
                                   {1.9779984951, -2.4285922050, 0.4505937099},
                                   {0.0259040371, 0.7827717662, -0.8086757660}};

// What every 8-bit sRGB colour gives, with a little room: a box around the
// gamut, for cutting the space into cells.
constexpr Lab<double> OKLAB_LOW = {-0.001, -0.235, -0.3126};
constexpr Lab<double> OKLAB_HIGH = {1.001, 0.2773, 0.1996};

// In double precision, the cube roots exact to the last bit or so.
Lab<double> oklab(const std::uint8_t* rgb);
// In single precision with a fast cube root, for the search that the
// double form then settles where it is close: for every colour, within
// OKLAB_FAST_ERROR of oklab() by Euclidean distance.
Lab<float> oklabFast(const std::uint8_t* rgb);
constexpr double OKLAB_FAST_ERROR = 1.7e-6;

// A colour's cone responses in single precision, whose cube roots give
// oklabFast() its L, a and b.
std::array<float, 3> coneResponsesFast(const std::uint8_t* rgb);
// Each of `count` values at `values` replaced by its cube root in single
// precision as oklabFast() takes it, four at once where the processor can:
// their steps overlap.
void cubeRootsFast(float* values, std::size_t count);
#ifdef __SSE2__
// Eight cube roots at once in AVX2 code (which the processor must run), as
// cubeRootsFast() takes four, step for step, so that they are the same
// bits; inline, for the vector code that measures eight pixels at once.
__attribute__((target("avx2"))) inline __m256 cubeRootsAvx2(__m256 x) {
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
#endif
// The cube root of x in double precision, to within a unit or two of the
// last place, from `root`, its cube root in single precision as
// cubeRootsFast() finds it: quicker than the library's.
double cubeRootExact(double x, float root);

// Linear light of each component value in single precision, as
// oklabFast() takes it.
const std::array<float, 256>& linearLightFast();

template <typename Number>
Number squaredDistance(const Lab<Number>& x, const Lab<Number>& y) {
  const Number dl = x.l - y.l, da = x.a - y.a, db = x.b - y.b;
  return dl * dl + da * da + db * db;
}

}  // namespace ombrett
