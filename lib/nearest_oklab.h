// The nearest entry in the Oklab colour space: the scalar reference. A
// pixel in a cell of two is first told by the cell's plane (see
// NearestCells); the others' distances are found in single precision and
// settled in double where two are too close to tell.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>

#include "nearest_cells.h"
#include "nearest_kernels.h"
#include "oklab.h"

namespace ombrett {

// Single precision is trusted to tell two entries apart only where their
// squared distances differ by more than both can be off. A pixel's colour
// in single precision is within OKLAB_FAST_ERROR of its colour in double,
// an entry's within 1e-7: with E a little more than their sum, a squared
// distance d is off by at most 2 E sqrt(d) + E^2, and by the rounding of
// its sum and of the difference of two, a few parts in ten million.
inline constexpr float COLOUR_ERROR = static_cast<float>(OKLAB_FAST_ERROR + 3e-7);
inline constexpr float ROUNDING = 4e-7f;

// How far apart the two least squared distances must be to tell them.
inline float apartEnough(float best, float second) {
  return 2 * COLOUR_ERROR * (std::sqrt(best) + std::sqrt(second)) + ROUNDING * (best + second) +
         2 * COLOUR_ERROR * COLOUR_ERROR;
}

// The plane's value at a pixel: above 1 its cell's second candidate is
// nearer, below -1 its first, between them either (see NearestCells::Plane).
inline float planeAt(const NearestCells::Plane& plane, const std::uint8_t* pixel) {
  return plane.p[0] + plane.p[1] * float(pixel[0]) + plane.p[2] * float(pixel[1]) + plane.p[3] * float(pixel[2]);
}

// Of `candidates`, the nearest in double precision.
int settleOklab(const NearestEntries& entries, std::span<const std::uint8_t> candidates, const std::uint8_t* pixel);

// Of `candidates`, the nearest to `lab`, the pixel's colour in single
// precision, or in double where two are too close to tell.
int nearestOklabOf(const NearestEntries& entries, std::span<const std::uint8_t> candidates, const Lab<float>& lab,
                   const std::uint8_t* pixel);

// The nearest entry of a pixel in `cell`, whose four is `packed`.
int nearestOklabScalar(const NearestCells& cells, const NearestEntries& entries, std::size_t cell, std::uint32_t packed,
                       const std::uint8_t* pixel);

// As NearestKernels::sortOutOklab: sorts none, leaving them all.
std::size_t sortOutOklabScalar(const NearestCells& cells, const std::uint8_t* pixels, std::size_t count,
                               std::uint8_t* out, NearestPending& pending);

// As NearestKernels::matchPendingOklab, a pixel at a time.
void matchPendingOklabScalar(const NearestCells& cells, const NearestEntries& entries, NearestPending& pending,
                             const std::uint8_t* pixels, std::uint8_t* out);

}  // namespace ombrett
