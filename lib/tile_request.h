// What --tiles asks for, as plain data: the tiles' size, how equal tiles
// are stored once, and the forms the tiles, their map and the palette take
// in a console's video memory.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace ombrett {

// How a tile equal to one stored before is stored: again, once, or once
// even where it is that tile mirrored (its map entry then carries the flips).
enum class Dedup { NONE, EXACT, FLIPS };

// The bit-plane forms of a tile, 8 x 8 pixels at a time (see tile_formats.h).
enum class TileFormat { GB, GB1, NES, SNES2, SNES4, SNES8, GBA4, GBA8, MD, LINEAR };

// The forms of a tile map's entries (see tile_maps.h).
enum class MapFormat { GB, SNES, GBA, MD, NES };

// The palette as a console's colour memory takes it (see console_palette.h).
enum class PaletteForm { BGR555, MD };

// Where the tiles go when the output's name does not say: binary files
// side by side, a C source, or an assembly include of one of two dialects.
enum class TileContainer { BINARY, C_SOURCE, RGBDS, CA65 };

struct TileRequest {
  int width = 8;  // a tile's, in pixels: multiples of 8
  int height = 8;
  std::optional<int> pad;  // the index that fills a picture out to whole tiles
  Dedup dedup = Dedup::EXACT;
  std::uint32_t base = 0;  // the number of the first tile stored
  TileFormat format = TileFormat::LINEAR;
  std::optional<MapFormat> map;  // by default the tile format's own
  std::optional<PaletteForm> palette;
  // The palette split into this many sub-palettes of equal size, each tile
  // (the NES: each 16 x 16 area) taking the one that fits it best.
  int subpalettes = 1;
  // An assembly include's dialect, for an output named *.inc, *.asm or *.s.
  TileContainer assembly = TileContainer::RGBDS;
  std::optional<TileContainer> container;  // over what the output's name says
  std::optional<std::string> preview;      // a PNG of the tiles as stored
  bool quiet = false;                      // no summary of the tiles
};

}  // namespace ombrett
