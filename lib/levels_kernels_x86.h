// The levels matcher's SSE4.1 and AVX2 code, built only for x86-64.
#pragma once

#include <cstddef>
#include <cstdint>

#include "levels_kernels.h"

namespace ombrett {

// As matchOneEntryEach, with `kind` SSE41 or AVX2.
std::uint8_t* matchOneEntryEachX86(const EntryTable& entries, const std::uint8_t* pixels, std::size_t count,
                                   std::uint8_t* out, VectorKind kind);

}  // namespace ombrett
