// The nearest-entry matcher's vector code in Oklab, AVX2, eight pixels
// at a time; built only for x86-64.
#pragma once

#include <cstddef>
#include <cstdint>

#include "nearest_cells.h"
#include "nearest_kernels.h"

namespace ombrett {

// As NearestKernels::sortOutOklab.
std::size_t sortOutOklabAvx2(const NearestCells& cells, const std::uint8_t* pixels, std::size_t count,
                             std::uint8_t* out, NearestPending& pending);

// As NearestKernels::matchPendingOklab.
void matchPendingOklabAvx2(const NearestCells& cells, const NearestEntries& entries, NearestPending& pending,
                           const std::uint8_t* pixels, std::uint8_t* out);

}  // namespace ombrett
