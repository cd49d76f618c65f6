// Colours in the Oklab space, from 8-bit sRGB components through the
// published matrices: first linear light, then cone responses, their cube
// roots, then lightness L and the two opponent axes a and b. Euclidean
// distance there follows how different two colours look.
#pragma once

#include <array>
#include <cstdint>

namespace ombrett {

template <typename Number>
struct Lab {
  Number l, a, b;
};

// What every 8-bit sRGB colour gives, with a little room: a box around the
// gamut, for cutting the space into cells.
constexpr Lab<double> OKLAB_LOW = {-0.001, -0.235, -0.3126};
constexpr Lab<double> OKLAB_HIGH = {1.001, 0.2773, 0.1996};

// In double precision, the cube roots exact to the last bit or so.
Lab<double> oklab(const std::uint8_t* rgb);
// In single precision with a fast cube root: within about 1e-6 of oklab(),
// for the search that the double form then settles where it is close.
Lab<float> oklabFast(const std::uint8_t* rgb);

template <typename Number>
Number squaredDistance(const Lab<Number>& x, const Lab<Number>& y) {
  const Number dl = x.l - y.l, da = x.a - y.a, db = x.b - y.b;
  return dl * dl + da * da + db * db;
}

}  // namespace ombrett
