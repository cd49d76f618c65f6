/*
 * Turns three-byte pixels into palette entries through the 256-entry table, handing over to the
 * vector code where it is built in and a vector kind is asked for, and looping pixel by pixel
 * otherwise.
 */
#include "levels_kernels.h"

#ifdef OMBRETT_X86_KERNELS
#include "levels_kernels_x86.h"
#endif

namespace ombrett {
namespace {

constexpr std::size_t PIXEL_SIZE = 3;

std::uint8_t scalarEntry(const EntryTable& entries, const std::uint8_t* pixel) {
  // Pixel (255, 100, 40) has levels 7, 1 and 1, so it reads entry 7 * 32 + 1 * 8 + 1 = 233.
  const int colour = outerLevel(pixel[0]) * 32 + middleLevel(pixel[1]) * 8 + outerLevel(pixel[2]);
  return entries[static_cast<std::size_t>(colour)];
}

}  // namespace

std::uint8_t* matchOneEntryEachScalar(const EntryTable& entries, const std::uint8_t* pixels, std::size_t count,
                                      std::uint8_t* out) {
  for (std::size_t pixel = 0; pixel < count; ++pixel) {
    *out++ = scalarEntry(entries, pixels + PIXEL_SIZE * pixel);
  }
  return out;
}

std::uint8_t* matchOneEntryEach(const EntryTable& entries, const std::uint8_t* pixels, std::size_t count,
                                std::uint8_t* out, VectorKind kind) {
#ifdef OMBRETT_X86_KERNELS
  if (kind != VectorKind::SCALAR) return matchOneEntryEachX86(entries, pixels, count, out, kind);
#else
  (void)kind;
#endif
  return matchOneEntryEachScalar(entries, pixels, count, out);
}

}  // namespace ombrett
