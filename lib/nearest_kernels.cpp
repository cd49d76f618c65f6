/*
 * Unpacks a cell's packed candidates into a list, and picks by vector kind the three functions the
 * matcher calls through pointers.
 */
#include "nearest_kernels.h"

#include "nearest_oklab.h"
#include "nearest_rgb.h"
#ifdef OMBRETT_X86_KERNELS
#include "nearest_oklab_x86.h"
#include "nearest_rgb_x86.h"
#endif

namespace ombrett {

// A cell's candidates from its four, written at `room`, or its whole list.
std::span<const std::uint8_t> candidatesOf(const NearestCells& cells, std::size_t cell, std::uint32_t packed,
                                           std::array<std::uint8_t, 4>& room) {
  // Tested before unpacking, since the marker's bytes 1, 0, 0, 0 would read as entries 1 and 0.
  if (packed == NearestCells::MORE_THAN_FOUR) return cells.candidates(cell);
  std::size_t count = 0;
  for (std::size_t slot = 0; slot < 4; ++slot) {
    const auto entry = static_cast<std::uint8_t>(packed >> (8 * slot));
    // Padding repeats the last entry, so 3, 7, 9, 9 unpacks to 3, 7, 9.
    if (count == 0 || entry != room[count - 1]) room[count++] = entry;
  }
  return {room.data(), count};
}

NearestKernels nearestKernels(VectorKind kind) {
#ifdef OMBRETT_X86_KERNELS
  if (kind == VectorKind::AVX2) return {matchRgbAvx2, sortOutOklabAvx2, matchPendingOklabAvx2};
#else
  (void)kind;
#endif
  return {matchRgbScalar, sortOutOklabScalar, matchPendingOklabScalar};
}

}  // namespace ombrett
