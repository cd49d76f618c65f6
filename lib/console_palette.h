// The palette as a console's colour memory takes it, an entry at a time:
//   bgr555  16 bits little-endian, 0BBBBBGGGGGRRRRR (SNES, GBA, Game Boy
//           Color)
//   md      9 bits in 16 big-endian, 0000BBB0GGG0RRR0 (Mega Drive)
// Each component is rounded to the nearest of its levels, and a level
// stands for the 8-bit value nearest to it on the even scale (5 bits:
// round(v * 255 / 31); 3 bits: round(v * 255 / 7)), so that matching
// against the rounded palette picks what the console shows. Reads no file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "palette.h"
#include "tile_request.h"

namespace ombrett {

std::optional<PaletteForm> paletteFormNamed(const std::string& name);

// Every entry's colour replaced by the nearest the form can show.
void roundToForm(Palette& palette, PaletteForm form);

// The entries in the form, two bytes each.
std::vector<std::uint8_t> paletteInConsoleForm(const Palette& palette, PaletteForm form);

}  // namespace ombrett
