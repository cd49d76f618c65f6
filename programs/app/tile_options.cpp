/*
 * Turns the text of each tile option into a field of a TileRequest, then judges the fields
 * together. Both public functions answer with a message when something is wrong and with nullopt
 * when all is well. takeTileOption handles one option at a time, reading sizes and numbers itself
 * and leaving fixed words to takeNamed. tileOptionsProblem compares fields that different options
 * set, so it belongs after the last option has been taken.
 */
#include "tile_options.h"

#include "console_palette.h"
#include "text.h"
#include "tile_formats.h"
#include "tile_maps.h"

namespace ombrett {
namespace {

constexpr int MOST_TILE_SIDE = 64;
constexpr std::uint32_t MOST_TILE_BASE = 65535;

// Digits only, so a sign, a blank or an empty text gives nullopt. The limit of six characters
// keeps std::stol from ever overflowing and throwing; it counts leading zeros, so "000008" is 8
// but "0000008" is refused.
std::optional<int> number(const std::string& text, long most) {
  if (text.empty() || text.size() > 6 || text.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  const long value = std::stol(text);
  if (value > most) return std::nullopt;
  return static_cast<int>(value);
}

// Splits at the first 'x': "8x16x8" leaves "16x8" as the height, which number() refuses for its
// letter.
std::optional<std::string> takeSize(TileRequest& tiles, const std::string& value) {
  const std::size_t x = value.find('x');
  const std::optional<int> width = x == std::string::npos ? std::nullopt : number(value.substr(0, x), MOST_TILE_SIDE);
  const std::optional<int> height = x == std::string::npos ? std::nullopt : number(value.substr(x + 1), MOST_TILE_SIDE);
  // Zero needs its own test, since 0 % 8 is 0 and would pass as a multiple of 8.
  if (!width || !height || *width == 0 || *height == 0 || *width % 8 != 0 || *height % 8 != 0) {
    return "the tile size " + quoted(value) + " is not WxH, each a multiple of 8 up to " +
           std::to_string(MOST_TILE_SIDE) + " (8x8, 16x16, 8x16)";
  }
  // Stored only once both sides are accepted, so a refused size leaves the request as it was.
  tiles.width = *width;
  tiles.height = *height;
  return std::nullopt;
}

std::optional<std::string> takeNamed(TileRequest& tiles, int option, const std::string& value) {
  switch (option) {
    case DEDUP_OPTION:
      if (value == "none")
        tiles.dedup = Dedup::NONE;
      else if (value == "exact")
        tiles.dedup = Dedup::EXACT;
      else if (value == "flips")
        tiles.dedup = Dedup::FLIPS;
      else
        return "unknown dedup " + quoted(value) + ": none, exact or flips";
      return std::nullopt;
    case TILE_FORMAT_OPTION: {
      const std::optional<TileFormat> format = tileFormatNamed(value);
      if (!format) return "unknown tile format " + quoted(value) + ": " + tileFormatNames();
      tiles.format = *format;
      return std::nullopt;
    }
    case MAP_FORMAT_OPTION: {
      const std::optional<MapFormat> format = mapFormatNamed(value);
      if (!format) return "unknown map format " + quoted(value) + ": " + mapFormatNames();
      tiles.map = *format;
      return std::nullopt;
    }
    case PALETTE_FORMAT_OPTION: {
      const std::optional<PaletteForm> form = paletteFormNamed(value);
      if (!form) return "unknown palette format " + quoted(value) + ": bgr555 or md";
      tiles.palette = *form;
      return std::nullopt;
    }
    // TILE_OUTPUT_OPTION lands here, and so would any new option code that is given no case above.
    default:
      // The two assemblers set `assembly` as well as `container`; "files" and "c" leave `assembly`
      // alone, so "rgbds" followed by "c" ends as C source with RGBDS still in `assembly`.
      if (value == "files")
        tiles.container = TileContainer::BINARY;
      else if (value == "c")
        tiles.container = TileContainer::C_SOURCE;
      else if (value == "rgbds")
        tiles.container = tiles.assembly = TileContainer::RGBDS;
      else if (value == "ca65")
        tiles.container = tiles.assembly = TileContainer::CA65;
      else
        return "unknown tile output " + quoted(value) + ": files, c, rgbds or ca65";
      return std::nullopt;
  }
}

}  // namespace

// Only TILES_OPTION may come with a null value, which leaves the size untouched; for the others
// the value becomes a std::string at once and must not be null.
std::optional<std::string> takeTileOption(TileRequest& tiles, int option, const char* value) {
  if (option == TILES_OPTION) return value == nullptr ? std::nullopt : takeSize(tiles, value);
  const std::string text = value;
  if (option == PAD_OPTION) {
    const std::optional<int> pad = number(text, 255);
    if (!pad) return "the pad index " + quoted(text) + " is not a whole number from 0 to 255";
    tiles.pad = *pad;
    return std::nullopt;
  }
  if (option == TILE_BASE_OPTION) {
    const std::optional<int> base = number(text, MOST_TILE_BASE);
    if (!base)
      return "the tile base " + quoted(text) + " is not a whole number from 0 to " + std::to_string(MOST_TILE_BASE);
    // The cast loses nothing, as number() gives no negative value.
    tiles.base = static_cast<std::uint32_t>(*base);
    return std::nullopt;
  }
  if (option == SUBPALETTES_OPTION) {
    const std::optional<int> count = number(text, 256);
    if (!count || *count == 0) return "the sub-palettes " + quoted(text) + " are not a whole number from 1 to 256";
    tiles.subpalettes = *count;
    return std::nullopt;
  }
  if (option == PREVIEW_OPTION) {
    tiles.preview = text;
    return std::nullopt;
  }
  return takeNamed(tiles, option, text);
}

std::optional<std::string> tileOptionsProblem(const TileRequest& tiles) {
  // A map format that was asked for wins over the tile format's default; `map` stays empty when
  // neither gives one.
  const std::optional<MapFormat> map = tiles.map ? tiles.map : defaultMapFormat(tiles.format);
  if (tiles.dedup == Dedup::FLIPS && map && !mapHoldsFlips(*map)) {
    return std::string("--dedup=flips needs a map that holds flips, and the ") + mapFormatName(*map) +
           " map holds none";
  }
  // Flips and numbers that no map records.
  if (tiles.dedup == Dedup::FLIPS && !map) return "--dedup=flips needs a map to carry the flips (--map-format)";
  if (tiles.base != 0 && !map) return "--tile-base needs a map to number the tiles in (--map-format)";
  // Sub-palettes a tile's map entry cannot name, or that no map records.
  if (tiles.subpalettes > 1 && !map) return "--subpalettes needs a map to name each tile's (--map-format)";
  // The count itself is allowed: with a map that names 8 sub-palettes, 8 passes and 9 is refused.
  if (map && tiles.subpalettes > mapSubpaletteCount(*map)) {
    return "--subpalettes=" + std::to_string(tiles.subpalettes) + " is more than the " +
           std::to_string(mapSubpaletteCount(*map)) + " sub-palettes that the " + mapFormatName(*map) + " map names";
  }
  // A first number past the map's leaves no tile that it can number.
  if (map && tiles.base >= mapTileCount(*map)) {
    // Tile numbers start at 0, so a base equal to the count is already too high: with 1024 tiles,
    // 1023 passes and 1024 does not.
    return "--tile-base=" + std::to_string(tiles.base) + " is past the " + std::to_string(mapTileCount(*map)) +
           " tiles that the " + mapFormatName(*map) + " map numbers";
  }
  return std::nullopt;
}

}  // namespace ombrett
