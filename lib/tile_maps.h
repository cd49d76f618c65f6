// The map that places the stored tiles, in a console's form, an entry a
// tile of the picture in reading order:
//   gb    a byte a tile, the tile number's low 8 bits; and an attribute map
//         for the Game Boy Color, a byte a tile: sub-palette in bits 0-2,
//         the tile's bank (bit 8 of its number) in bit 3, horizontal flip
//         bit 5, vertical flip bit 6, priority bit 7. 512 tiles.
//   snes  16 bits little-endian: tile 0-9, sub-palette 10-12, priority 13,
//         horizontal flip 14, vertical flip 15. 1024 tiles.
//   gba   16 bits little-endian: tile 0-9, horizontal flip 10, vertical
//         flip 11, sub-palette 12-15. 1024 tiles.
//   md    16 bits big-endian: tile 0-10, horizontal flip 11, vertical flip
//         12, sub-palette 13-14, priority 15. 2048 tiles.
//   nes   a byte a tile (a name table), no flips; and the attribute bytes,
//         one for each 32 x 32 pixel area in reading order, 2 bits for the
//         sub-palette of each of its 16 x 16 quarters: bits 0-1 top left,
//         2-3 top right, 4-5 bottom left, 6-7 bottom right (64 bytes for a
//         256 x 240 screen). A quarter takes its top left tile's
//         sub-palette. 256 tiles.
// Reads no file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tile_request.h"
#include "tile_set.h"

namespace ombrett {

std::optional<MapFormat> mapFormatNamed(const std::string& name);
std::string mapFormatNames();
const char* mapFormatName(MapFormat format);
// Whether the format's entries carry flips.
bool mapHoldsFlips(MapFormat format);
// The tiles, and the sub-palettes, that the format's entries can number.
std::uint32_t mapTileCount(MapFormat format);
int mapSubpaletteCount(MapFormat format);

// Throws the Error of encodeMap for a tile numbered `tile`, past what the
// format's entries number; `shown` names the output.
void checkTileNumber(std::uint64_t tile, MapFormat format, const std::string& shown);

struct EncodedMap {
  std::vector<std::uint8_t> map;
  std::vector<std::uint8_t> attributes;  // gb's and nes's; empty for the others
  int entryBytes = 1;                    // of the map's entries
};

// The map of `set` in `format`. Throws the Error of a tile number or a
// sub-palette past what the format holds, naming the count, or of a flip in
// a format without flips; `shown` names the output.
EncodedMap encodeMap(const TileSet& set, MapFormat format, const std::string& shown);

}  // namespace ombrett
