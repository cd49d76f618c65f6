// The palette as data: 1 to 256 entries of three bytes, and the one that
// transparent pixels take, where one is named.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

namespace ombrett {

constexpr int PALETTE_ENTRIES = 256;
constexpr int PALETTE_BYTES = PALETTE_ENTRIES * 3;

using PaletteTable = std::array<std::uint8_t, PALETTE_BYTES>;

struct Palette {
  // Entry n at bytes 3n to 3n + 2; those past `entries` are blanks.
  PaletteTable colours{};
  int entries = PALETTE_ENTRIES;
  // The entry that transparent pixels take, where one is named: below
  // `entries`.
  std::optional<int> transparent;
};

// A palette of all 256 entries of a table.
Palette wholePalette(const PaletteTable& colours);

}  // namespace ombrett
