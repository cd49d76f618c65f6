// The palette: 1 to 256 entries of three bytes, read from a file in any of
// the formats that artists' tools write, told by its content:
//   raw     768 bytes, entry 0 first (also Adobe's .act); only the first
//           768 bytes of a longer binary file count
//   .act    772 bytes: 768, then the number of entries and the transparent
//           one (big-endian, 16 bits each; 0xffff: none)
//   .gpl    GIMP: "GIMP Palette", then lines of "R G B name"
//   JASC    "JASC-PAL", "0100", the count, then lines of "R G B"
//   .hex    lines of RRGGBB in hex, a "#" before each allowed
//   RIFF    Microsoft's .pal: "RIFF", its length, "PAL ", then a "data"
//           chunk of version 0x0300, the count and entries of R G B flags
//   PNG     its colour map in entry order, or without one its pixels in row
//           order, one entry each (a swatch of up to 256 pixels); a swatch
//           scaled up (each colour a block of pixels), or larger, gives its
//           distinct colours in the order first met; the first entry of a
//           colour map that its tRNS makes wholly transparent is the
//           transparent one
// A text file is known by its form before its size, so that one of 768
// bytes is no raw palette, unless it is not wholly a text palette: raw
// entries may happen to be text. A picture of another kind is refused with
// how to make a palette of it.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "files.h"
#include "palette.h"

namespace ombrett {

// Reads the palette open on `channel`; `name` is the file as given, for
// messages. Throws Error for a file that holds no palette, with the line
// and the reason where a text format goes wrong.
Palette readPalette(Files& files, Channel channel, const std::string& name);

// The same from a file's bytes, for every format but PNG.
Palette parsePalette(std::span<const std::uint8_t> bytes, const std::string& name);

}  // namespace ombrett
