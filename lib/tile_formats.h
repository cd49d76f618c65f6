// The stored tiles packed as a console's video memory holds them. Every
// format but linear packs a tile 8 x 8 pixels at a time, a larger tile as
// its 8 x 8 parts in reading order (a 16 x 16 one top left, top right,
// bottom left, bottom right). Within an 8 x 8 part, p(x, y) its pixels and
// bit n of p a plane's:
//   gb     2 bpp, 16 bytes: each row two bytes, plane 0 then plane 1, the
//          leftmost pixel in bit 7 of each
//   gb1    1 bpp, 8 bytes: a byte a row, the leftmost pixel in bit 7
//   nes    2 bpp, 16 bytes: the 8 rows of plane 0, then the 8 of plane 1
//   snes2, snes4, snes8  2, 4 or 8 bpp planar: planes 0 and 1 interleaved
//          row by row in the first 16 bytes (as gb), then planes 2 and 3
//          in the next 16, and so on (PC Engine backgrounds: snes4)
//   gba4   4 bpp linear, 32 bytes: a row four bytes, the left pixel of
//          each pair in the low nibble
//   gba8   8 bpp, a byte a pixel
//   md     4 bpp linear, 32 bytes: the left pixel of each pair in the
//          high nibble
//   linear the whole tile row after row, each row packed as --bits and
//          --bit-order say and padded to a whole byte
// Reads no file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "index_layout.h"
#include "tile_request.h"
#include "tile_set.h"

namespace ombrett {

// The format of that name (gb, gb1, nes, snes2, ...), if there is one.
std::optional<TileFormat> tileFormatNamed(const std::string& name);
// "gb, gb1, ... or linear", for messages.
std::string tileFormatNames();
const char* tileFormatName(TileFormat format);
// The bits an index takes in the format; linear's are `layout.bits`.
int tileFormatBits(TileFormat format, const IndexLayout& layout);
// The map format a tile format's console reads its tiles through; none
// for linear.
std::optional<MapFormat> defaultMapFormat(TileFormat format);

// The stored tiles of `set` packed in `format`. Throws the Error of an
// index that does not fit the format's bits, naming it, the format and the
// output `shown`.
std::vector<std::uint8_t> packTiles(const TileSet& set, TileFormat format, const IndexLayout& layout,
                                    const std::string& shown);

}  // namespace ombrett
