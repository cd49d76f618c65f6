// The nearest entry by the squared Euclidean distance of the 8-bit
// components: the scalar reference, and each cell's record of its
// candidates' colours, which the vector code reads in one load.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "nearest_cells.h"
#include "nearest_kernels.h"

namespace ombrett {

// Of `candidates`, the nearest to the pixel by the key of distance and entry.
int nearestRgbOf(const NearestEntries& entries, std::span<const std::uint8_t> candidates, const std::uint8_t* pixel);

// The nearest entry of a pixel in `cell`, whose four is `packed`.
int nearestRgbScalar(const NearestCells& cells, const NearestEntries& entries, std::size_t cell, std::uint32_t packed,
                     const std::uint8_t* pixel);

// As NearestKernels::matchRgb: matches none, leaving them all.
std::uint8_t* matchRgbScalar(const NearestRecords& records, int bits, const std::uint8_t* pixels, std::size_t count,
                             std::uint8_t* out);

// Each cell's record, from its four or its list.
NearestRecords recordsOf(const NearestCells& cells, const NearestEntries& entries);

}  // namespace ombrett
