// The palette written back as a file that artists' tools read, its format
// told by the name's extension, in any case:
//   .gpl  GIMP: "GIMP Palette", then lines of "R G B name"
//   .pal  JASC-PAL, as Paint Shop Pro and Aseprite write it (CR LF lines)
//   .act  Adobe: 768 bytes of entries, then their count and the transparent
//         one (0xffff: none)
//   .hex  lines of rrggbb
//   .png  a swatch: an indexed PNG of one row, pixel n of entry n, whose
//         colour map is the palette, its tRNS marking the transparent entry
//   .bin  the entries as raw bytes in a display's form (--c-palette), as a
//         controller loads them; of these only the 256 entries of RGB888
//         read back (as a raw palette)
// Each of the others is read back by the palette readers as the same palette;
// .gpl, JASC and .hex have no place for the transparent entry and leave it out.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "index_layout.h"
#include "palette_files.h"

namespace ombrett {

enum class PaletteFileFormat { GPL, JASC, ACT, HEX, PNG, BIN };

// The format a palette file's name asks for, where it is one of these.
std::optional<PaletteFileFormat> paletteFileFormatOf(const std::string& name);

// The whole file. `name` is the palette's name where the format keeps one;
// `form` the entries' form in a .bin (not NONE).
std::vector<std::uint8_t> paletteFileBytes(const Palette& palette, PaletteFileFormat format, const std::string& name,
                                           CPalette form = CPalette::RGB888);

}  // namespace ombrett
