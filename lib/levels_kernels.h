// The levels matcher for a palette that gives every colour (level triple)
// exactly one entry, sixteen or thirty-two pixels at a time: the components
// split with byte shuffles, the levels taken by multiplying high, and the
// entry of each packed colour looked up in the 256-entry table by sixteen
// shuffles over sixteen-byte slices of it. It gives the bytes the scalar
// matcher gives, one a pixel. The widest kind the processor has is chosen
// when the program runs.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "vector_kind.h"

namespace ombrett {

// The entry of each colour, by its packed levels (first * 32 + second * 8
// + third).
using EntryTable = std::array<std::uint8_t, 256>;

// The levels as the vector code computes them: x * 1821 >> 16 is x / 36
// and x * 781 >> 16 is x / 84 for every byte x.
constexpr std::uint32_t OUTER_LEVEL_FACTOR = 1821;
constexpr std::uint32_t MIDDLE_LEVEL_FACTOR = 781;
constexpr int outerLevel(std::uint8_t value) { return static_cast<int>(value * OUTER_LEVEL_FACTOR >> 16); }
constexpr int middleLevel(std::uint8_t value) { return static_cast<int>(value * MIDDLE_LEVEL_FACTOR >> 16); }

// The scalar reference, a pixel at a time: the bytes every kind gives.
std::uint8_t* matchOneEntryEachScalar(const EntryTable& entries, const std::uint8_t* pixels, std::size_t count,
                                      std::uint8_t* out);

// Writes the one entry of each of the `count` pixels at `pixels` at `out`,
// with the code of `kind` (which the processor must run); returns out + count.
std::uint8_t* matchOneEntryEach(const EntryTable& entries, const std::uint8_t* pixels, std::size_t count,
                                std::uint8_t* out, VectorKind kind);

}  // namespace ombrett
