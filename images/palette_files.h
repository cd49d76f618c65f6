// The palette: 256 entries of three bytes, entry n at bytes 3n to 3n + 2,
// read from a file that holds them back to back.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "services/files.h"

namespace ombrett {

constexpr int PALETTE_ENTRIES = 256;
constexpr int PALETTE_BYTES = PALETTE_ENTRIES * 3;

using PaletteTable = std::array<std::uint8_t, PALETTE_BYTES>;

// Reads the palette open on `channel`; only its first PALETTE_BYTES bytes
// count. `name` is the file as given, for messages; throws Error for a
// file too short to be one.
PaletteTable readPalette(Files& files, Channel channel, const std::string& name);

}  // namespace ombrett
