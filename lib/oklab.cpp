#include "oklab.h"

#include <algorithm>
#include <bit>
#include <cmath>
#ifdef __SSE2__
#include <immintrin.h>
#endif

namespace ombrett {
namespace {

// The sRGB transfer function undone, for every component value.
template <typename Number>
std::array<Number, 256> linearTable() {
  std::array<Number, 256> table{};
  for (int value = 0; value < 256; ++value) {
    const double c = value / 255.0;
    table[static_cast<std::size_t>(value)] =
        static_cast<Number>(c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4));
  }
  return table;
}

const std::array<double, 256> LINEAR_DOUBLE = linearTable<double>();
const std::array<float, 256> LINEAR_FLOAT = linearTable<float>();

// A cube root from a guess at the inverse cube root off the exponent bits,
// made good to single precision by three of Newton's steps, which need no
// division: y -> y (4 - x y^3) / 3; then x^(1/3) = x y^2.
float cubeRoot(float x) {
  x = std::max(x, 1e-30f);  // keeps black's guess from overflowing
  // The exponent bits a third, through single precision as the vector
  // form takes them, which then gives the same bits.
  const auto third = static_cast<std::uint32_t>(static_cast<float>(std::bit_cast<std::int32_t>(x)) * (1.0f / 3.0f));
  float y = std::bit_cast<float>(0x54a2fa8cu - third);
  for (int step = 0; step < 3; ++step) y = y * ((4.0f - x * y * y * y) * (1.0f / 3.0f));
  return x * y * y;
}

// The matrix `m` times a column.
template <typename Number>
std::array<Number, 3> times(const double (&m)[3][3], Number x, Number y, Number z) {
  std::array<Number, 3> result{};
  for (std::size_t row = 0; row < 3; ++row)
    result[row] = Number(m[row][0]) * x + Number(m[row][1]) * y + Number(m[row][2]) * z;
  return result;
}

}  // namespace

Lab<double> oklab(const std::uint8_t* rgb) {
  const auto& linear = LINEAR_DOUBLE;
  const std::array<double, 3> cones = times(OKLAB_M1, linear[rgb[0]], linear[rgb[1]], linear[rgb[2]]);
  const std::array<double, 3> lab = times(OKLAB_M2, std::cbrt(cones[0]), std::cbrt(cones[1]), std::cbrt(cones[2]));
  return {lab[0], lab[1], lab[2]};
}

Lab<float> oklabFast(const std::uint8_t* rgb) {
  const std::array<float, 3> cones = coneResponsesFast(rgb);
  const std::array<float, 3> lab = times(OKLAB_M2, cubeRoot(cones[0]), cubeRoot(cones[1]), cubeRoot(cones[2]));
  return {lab[0], lab[1], lab[2]};
}

std::array<float, 3> coneResponsesFast(const std::uint8_t* rgb) {
  const auto& linear = LINEAR_FLOAT;
  return times(OKLAB_M1, linear[rgb[0]], linear[rgb[1]], linear[rgb[2]]);
}

void cubeRootsFast(float* values, std::size_t count) {
  std::size_t done = 0;
#ifdef __SSE2__
  // cubeRoot() step for step.
  for (; done + 4 <= count; done += 4) {
    const __m128 x = _mm_max_ps(_mm_loadu_ps(values + done), _mm_set1_ps(1e-30f));
    const __m128 third = _mm_set1_ps(1.0f / 3.0f);
    const __m128i bitsByThree = _mm_cvttps_epi32(_mm_mul_ps(_mm_cvtepi32_ps(_mm_castps_si128(x)), third));
    __m128 y = _mm_castsi128_ps(_mm_sub_epi32(_mm_set1_epi32(0x54a2fa8c), bitsByThree));
    for (int step = 0; step < 3; ++step) {
      const __m128 cube = _mm_mul_ps(_mm_mul_ps(_mm_mul_ps(x, y), y), y);
      y = _mm_mul_ps(y, _mm_mul_ps(_mm_sub_ps(_mm_set1_ps(4.0f), cube), third));
    }
    _mm_storeu_ps(values + done, _mm_mul_ps(_mm_mul_ps(x, y), y));
  }
#endif
  for (; done < count; ++done) values[done] = cubeRoot(values[done]);
}

double cubeRootExact(double x, float root) {
  if (x <= 0) return 0;
  // From single precision, one of Newton's steps is as good as the library's.
  const double y = root;
  return y - (y * y * y - x) / (3 * y * y);
}

const std::array<float, 256>& linearLightFast() { return LINEAR_FLOAT; }

}  // namespace ombrett
