/*
 * Turns a tile set's map entries into the bytes of a console's tile map, and says what each map
 * format can hold. encodeMap walks the entries in order: refuseEntry throws on one that does not
 * fit, entryBits packs the rest without masking, and the value goes out in the format's byte
 * order. Attribute bytes are made entry by entry for gb, and in a separate pass over the map for
 * nes.
 */
#include "tile_maps.h"

#include <utility>

#include "error.h"

namespace ombrett {
namespace {

// NES has to stay last: mapFormatNames puts " or " before it, which gives "gb, snes, gba, md or
// nes".
constexpr std::pair<const char*, MapFormat> MAP_FORMATS[] = {
    {"gb", MapFormat::GB}, {"snes", MapFormat::SNES}, {"gba", MapFormat::GBA},
    {"md", MapFormat::MD}, {"nes", MapFormat::NES},
};

[[noreturn]] void refuse(MapFormat format, const std::string& shown, const std::string& why) {
  throw Error(std::string("cannot write the ") + mapFormatName(format) + " map of " + shown + ": " + why);
}

}  // namespace

void checkTileNumber(std::uint64_t tile, MapFormat format, const std::string& shown) {
  // Numbers start at 0, so the count itself is the first refused: gb takes 511 and throws on 512.
  if (tile < mapTileCount(format)) return;
  refuse(format, shown,
         "tile " + std::to_string(tile) + " is past the " + std::to_string(mapTileCount(format)) +
             " tiles its entries number");
}

namespace {

// Has to run before the fields are shifted together unmasked: a sub-palette of 8 in a snes entry
// would spill into the priority bit. A priority that the format has no bit for (gba, nes) is
// dropped later, not refused.
void refuseEntry(const MapEntry& entry, MapFormat format, const std::string& shown) {
  checkTileNumber(entry.tile, format, shown);
  if (entry.subpalette >= mapSubpaletteCount(format)) {
    refuse(format, shown,
           "sub-palette " + std::to_string(entry.subpalette) + " is past the " +
               std::to_string(mapSubpaletteCount(format)) + " its entries name");
  }
  if ((entry.hflip || entry.vflip) && !mapHoldsFlips(format)) {
    refuse(format, shown, "its entries hold no flips (--dedup=exact stores mirrored tiles apart)");
  }
}

std::uint16_t entryBits(const MapEntry& e, MapFormat format) {
  const unsigned tile = e.tile, sub = static_cast<unsigned>(e.subpalette);
  const unsigned h = e.hflip ? 1 : 0, v = e.vflip ? 1 : 0, p = e.priority ? 1 : 0;
  switch (format) {
    // Tile 5 with sub-palette 3 and a horizontal flip gives 5 + 3072 + 16384 = 0x4C05, stored as
    // 05 4C.
    case MapFormat::SNES:
      return static_cast<std::uint16_t>(tile | sub << 10 | p << 13 | h << 14 | v << 15);
    case MapFormat::GBA:
      return static_cast<std::uint16_t>(tile | h << 10 | v << 11 | sub << 12);
    case MapFormat::MD:
      return static_cast<std::uint16_t>(tile | h << 11 | v << 12 | sub << 13 | p << 15);
    case MapFormat::GB:
    case MapFormat::NES:
      break;
  }
  return static_cast<std::uint16_t>(tile);
}

std::uint8_t gbAttribute(const MapEntry& e) {
  // Tile 300 in sub-palette 2, flipped horizontally, gives 2 + 8 + 32 = 42; its map byte is 300 -
  // 256 = 44.
  return static_cast<std::uint8_t>(static_cast<unsigned>(e.subpalette) | (e.tile >> 8) << 3 | (e.hflip ? 1u : 0u) << 5 |
                                   (e.vflip ? 1u : 0u) << 6 | (e.priority ? 1u : 0u) << 7);
}

// One byte for each 32 x 32 area (4 x 4 tiles), each 16 x 16 quarter's
// sub-palette that of its top left tile; quarters past the map take 0.
std::vector<std::uint8_t> nesAttributes(const TileSet& set) {
  std::vector<std::uint8_t> bytes;
  for (std::uint32_t top = 0; top < set.rows; top += 4) {
    for (std::uint32_t left = 0; left < set.columns; left += 4) {
      unsigned byte = 0;
      for (unsigned quarter = 0; quarter < 4; ++quarter) {
        const std::uint32_t row = top + (quarter >> 1) * 2, column = left + (quarter & 1) * 2;
        // In a map of 30 rows the last areas start at row 28, so their lower quarters would read
        // row 30, past the end.
        if (row >= set.rows || column >= set.columns) continue;
        // Sub-palettes 1, 2, 3 and 0 in quarter order give 1 + 8 + 48 + 0 = 57.
        byte |= (static_cast<unsigned>(set.map[row * set.columns + column].subpalette) & 3) << (quarter * 2);
      }
      bytes.push_back(static_cast<std::uint8_t>(byte));
    }
  }
  return bytes;
}

}  // namespace

std::optional<MapFormat> mapFormatNamed(const std::string& name) {
  for (const auto& [known, format] : MAP_FORMATS) {
    if (name == known) return format;
  }
  return std::nullopt;
}

std::string mapFormatNames() {
  std::string names;
  for (const auto& [name, format] : MAP_FORMATS)
    names += (names.empty() ? "" : format == MapFormat::NES ? " or " : ", ") + std::string(name);
  return names;
}

const char* mapFormatName(MapFormat format) {
  for (const auto& [name, known] : MAP_FORMATS) {
    if (known == format) return name;
  }
  return "";
}

bool mapHoldsFlips(MapFormat format) { return format != MapFormat::NES; }

std::uint32_t mapTileCount(MapFormat format) {
  switch (format) {
    case MapFormat::GB:
      return 512;
    case MapFormat::SNES:
    case MapFormat::GBA:
      return 1024;
    case MapFormat::MD:
      return 2048;
    case MapFormat::NES:
      return 256;
  }
  return 256;
}

int mapSubpaletteCount(MapFormat format) {
  switch (format) {
    case MapFormat::GB:
    case MapFormat::SNES:
      return 8;
    case MapFormat::GBA:
      return 16;
    case MapFormat::MD:
    case MapFormat::NES:
      return 4;
  }
  return 1;
}

EncodedMap encodeMap(const TileSet& set, MapFormat format, const std::string& shown) {
  EncodedMap encoded;
  const bool bytes = format == MapFormat::GB || format == MapFormat::NES;
  encoded.entryBytes = bytes ? 1 : 2;
  encoded.map.reserve(set.map.size() * static_cast<std::size_t>(encoded.entryBytes));
  for (const MapEntry& entry : set.map) {
    refuseEntry(entry, format, shown);
    const std::uint16_t value = entryBits(entry, format);
    if (bytes) {
      encoded.map.push_back(static_cast<std::uint8_t>(value));
    } else if (format == MapFormat::MD) {
      encoded.map.push_back(static_cast<std::uint8_t>(value >> 8));
      encoded.map.push_back(static_cast<std::uint8_t>(value));
    } else {
      encoded.map.push_back(static_cast<std::uint8_t>(value));
      encoded.map.push_back(static_cast<std::uint8_t>(value >> 8));
    }
    if (format == MapFormat::GB) encoded.attributes.push_back(gbAttribute(entry));
  }
  // Left until after the loop, so that every sub-palette has passed refuseEntry before its low two
  // bits are taken.
  if (format == MapFormat::NES) encoded.attributes = nesAttributes(set);
  return encoded;
}

}  // namespace ombrett
