#include "converter/oklab.h"

#include <bit>
#include <cmath>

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
  if (x <= 0.0f) return 0.0f;
  float y = std::bit_cast<float>(0x54a2fa8cu - std::bit_cast<std::uint32_t>(x) / 3);
  for (int step = 0; step < 3; ++step) y *= (4.0f - x * y * y * y) * (1.0f / 3.0f);
  return x * y * y;
}

template <typename Number, typename Root>
Lab<Number> fromLinear(Number r, Number g, Number b, Root root) {
  const Number l = root(Number(0.4122214708) * r + Number(0.5363325363) * g + Number(0.0514459929) * b);
  const Number m = root(Number(0.2119034982) * r + Number(0.6806995451) * g + Number(0.1073969566) * b);
  const Number s = root(Number(0.0883024619) * r + Number(0.2817188376) * g + Number(0.6299787005) * b);
  return {Number(0.2104542553) * l + Number(0.7936177850) * m - Number(0.0040720468) * s,
          Number(1.9779984951) * l - Number(2.4285922050) * m + Number(0.4505937099) * s,
          Number(0.0259040371) * l + Number(0.7827717662) * m - Number(0.8086757660) * s};
}

}  // namespace

Lab<double> oklab(const std::uint8_t* rgb) {
  const auto& linear = LINEAR_DOUBLE;
  return fromLinear(linear[rgb[0]], linear[rgb[1]], linear[rgb[2]], [](double x) { return std::cbrt(x); });
}

Lab<float> oklabFast(const std::uint8_t* rgb) {
  const auto& linear = LINEAR_FLOAT;
  return fromLinear(linear[rgb[0]], linear[rgb[1]], linear[rgb[2]], cubeRoot);
}

}  // namespace ombrett
