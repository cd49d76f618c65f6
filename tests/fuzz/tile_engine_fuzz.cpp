// The tile engine on any picture of indices and any options: the first
// bytes choose the tile's size, the dedup, the tile and map formats, the
// first tile's number, the pad index, the width, the palette and its
// sub-palettes; the rest is the picture. Whatever is refused is refused by
// an Error; what is cut gives the picture back through its map, is the
// same cut whole or a row of tiles at a time, stores each tile once as
// dedup says, and packs, maps and splits into sub-palettes within what
// each format holds.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <span>
#include <vector>

#include "error.h"
#include "fuzz_settings.h"
#include "index_layout.h"
#include "palette.h"
#include "subpalettes.h"
#include "tile_formats.h"
#include "tile_maps.h"
#include "tile_set.h"

namespace {

using ombrett::fuzz::Settings;
using Bytes = std::vector<std::uint8_t>;

[[noreturn]] void finding(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

void check(bool holds, const char* what) {
  if (!holds) finding(what);
}

// The tile at `column`, `row` of the picture, its rows one after another.
Bytes tileAt(const Bytes& picture, std::uint32_t width, const ombrett::TileSet& set, std::uint32_t column,
             std::uint32_t row) {
  Bytes tile;
  for (int y = 0; y < set.tileHeight; ++y) {
    const std::size_t from =
        (static_cast<std::size_t>(row) * static_cast<std::size_t>(set.tileHeight) + static_cast<std::size_t>(y)) *
            width +
        static_cast<std::size_t>(column) * static_cast<std::size_t>(set.tileWidth);
    tile.insert(tile.end(), picture.begin() + static_cast<std::ptrdiff_t>(from),
                picture.begin() + static_cast<std::ptrdiff_t>(from + static_cast<std::size_t>(set.tileWidth)));
  }
  return tile;
}

std::span<const std::uint8_t> storedTile(const ombrett::TileSet& set, std::size_t number) {
  return std::span(set.pixels).subspan(number * set.tilePixels(), set.tilePixels());
}

// Every tile of the picture is its stored tile mirrored as its entry says;
// no two stored tiles are alike where dedup stores alike ones once.
void checkCut(const ombrett::TileSet& set, const Bytes& picture, std::uint32_t width,
              const ombrett::TileRequest& request) {
  check(set.map.size() == std::size_t{set.columns} * set.rows, "a map entry for each tile");
  check(set.pixels.size() % set.tilePixels() == 0, "whole tiles stored");
  for (std::uint32_t row = 0; row < set.rows; ++row) {
    for (std::uint32_t column = 0; column < set.columns; ++column) {
      const ombrett::MapEntry& entry = set.map[row * set.columns + column];
      check(entry.tile >= request.base && entry.tile - request.base < set.stored(), "a stored tile's number");
      check(request.dedup == ombrett::Dedup::FLIPS || (!entry.hflip && !entry.vflip), "flips only with flips");
      const Bytes shown = ombrett::mirrored(storedTile(set, entry.tile - request.base), set.tileWidth, set.tileHeight,
                                            entry.hflip, entry.vflip);
      check(shown == tileAt(picture, width, set, column, row), "the map gives the picture back");
    }
  }
  if (request.dedup == ombrett::Dedup::NONE) {
    check(set.stored() == set.map.size(), "every tile stored without dedup");
    return;
  }
  // Small sets only: the search is quadratic.
  if (set.stored() > 64) return;
  for (std::size_t a = 0; a < set.stored(); ++a) {
    for (std::size_t b = a + 1; b < set.stored(); ++b) {
      const Bytes other(storedTile(set, b).begin(), storedTile(set, b).end());
      for (int flips = 0; flips < (request.dedup == ombrett::Dedup::FLIPS ? 4 : 1); ++flips) {
        const Bytes variant =
            ombrett::mirrored(storedTile(set, a), set.tileWidth, set.tileHeight, (flips & 1) != 0, (flips & 2) != 0);
        check(variant != other, "a tile stored twice");
      }
    }
  }
}

void checkPacking(const ombrett::TileSet& set, ombrett::TileFormat format, const ombrett::IndexLayout& layout) {
  const int bits = ombrett::tileFormatBits(format, layout);
  const bool fits =
      std::all_of(set.pixels.begin(), set.pixels.end(), [bits](std::uint8_t index) { return index >> bits == 0; });
  try {
    const Bytes packed = ombrett::packTiles(set, format, layout, "out");
    check(fits, "an index packed past the format's bits");
    const std::size_t rowBytes = (static_cast<std::size_t>(set.tileWidth) * static_cast<std::size_t>(bits) + 7) / 8;
    const std::size_t tileBytes = format == ombrett::TileFormat::LINEAR
                                      ? rowBytes * static_cast<std::size_t>(set.tileHeight)
                                      : set.tilePixels() * static_cast<std::size_t>(bits) / 8;
    check(packed.size() == set.stored() * tileBytes, "each tile packed in its bytes");
  } catch (const ombrett::Error&) {
    check(!fits, "indices that fit refused");
  }
}

void checkMap(const ombrett::TileSet& set, ombrett::MapFormat format) {
  const bool numbered = std::all_of(set.map.begin(), set.map.end(), [format](const ombrett::MapEntry& entry) {
    return entry.tile < ombrett::mapTileCount(format) &&
           (ombrett::mapHoldsFlips(format) || !(entry.hflip || entry.vflip));
  });
  try {
    const ombrett::EncodedMap map = ombrett::encodeMap(set, format, "out");
    check(numbered, "a map of entries it cannot hold");
    check(map.map.size() == set.map.size() * static_cast<std::size_t>(map.entryBytes), "an entry for each tile");
  } catch (const ombrett::Error&) {
    check(!numbered, "a map refused that holds its entries");
  }
}

// Sub-palettes chosen for the picture in colours of its own: each pixel an
// index within its sub-palette, each area one of them.
void checkSubpalettes(Settings& settings, const Bytes& picture, std::uint32_t width, int tileWidth, int tileHeight) {
  ombrett::Palette palette;
  palette.entries = 1 + settings.byte();
  for (int at = 0; at < 3 * palette.entries; ++at) palette.colours[static_cast<std::size_t>(at)] = settings.byte();
  ombrett::SubpaletteRequest request;
  const int counts[] = {1, 2, 4, 8};
  request.count = counts[settings.byte() & 3];
  if (palette.entries % request.count != 0) return;
  request.sharedZero = (settings.byte() & 1) != 0;
  request.match = (settings.byte() & 1) != 0 ? ombrett::MatchKind::OKLAB : ombrett::MatchKind::RGB;
  request.dither = (settings.byte() & 1) != 0;
  request.areaWidth = tileWidth;
  request.areaHeight = tileHeight;
  Bytes rgb, matched;
  for (const std::uint8_t index : picture) {
    const auto entry = static_cast<std::size_t>(index % palette.entries);
    rgb.insert(rgb.end(),
               {palette.colours[3 * entry], static_cast<std::uint8_t>(index * 7), palette.colours[3 * entry + 2]});
    matched.push_back(static_cast<std::uint8_t>(entry));
  }
  const ombrett::SubpaletteChoice choice = ombrett::chooseSubpalettes(rgb, matched, width, palette, request);
  check(choice.indices.size() == picture.size(), "an index for each pixel");
  const int size = palette.entries / request.count;
  check(std::all_of(choice.indices.begin(), choice.indices.end(), [size](std::uint8_t index) { return index < size; }),
        "an index past its sub-palette");
  check(std::all_of(choice.areas.begin(), choice.areas.end(),
                    [&request](int area) { return area >= 0 && area < request.count; }),
        "an area's sub-palette past the count");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Settings settings(data, size);
  const std::uint8_t shape = settings.byte();
  const std::uint8_t kinds = settings.byte();
  const std::uint8_t padding = settings.byte();
  const unsigned base = settings.word();
  const std::uint32_t width = 1 + settings.byte();
  const std::uint8_t bits = settings.byte();

  ombrett::TileRequest request;
  request.width = 8 * (1 + (shape & 3));
  request.height = 8 * (1 + (shape >> 2 & 3));
  request.dedup = std::array{ombrett::Dedup::NONE, ombrett::Dedup::EXACT, ombrett::Dedup::FLIPS}[(kinds & 3) % 3];
  request.format = static_cast<ombrett::TileFormat>((kinds >> 2) % 10);
  const auto map = static_cast<ombrett::MapFormat>((kinds >> 6) % 5);
  request.base = base;
  if ((padding & 0x80) != 0) request.pad = padding & 0x7f;
  ombrett::IndexLayout layout;
  layout.bits = 1 << (bits & 3);
  layout.bitOrder = (bits & 4) != 0 ? ombrett::BitOrder::LSB : ombrett::BitOrder::MSB;

  Bytes picture = settings.take(1 << 14);
  picture.resize(picture.size() / width * width);
  const Bytes whole = picture;
  std::uint32_t paddedWidth = width;
  try {
    paddedWidth = ombrett::padToTiles(picture, width, request.width, request.height, request.pad, "in");
  } catch (const ombrett::Error&) {
    check(!request.pad, "a picture refused that the pad index fills out");
    return 0;
  }
  check(paddedWidth % static_cast<std::uint32_t>(request.width) == 0, "filled out to whole tiles");
  const ombrett::TileSet set = ombrett::cutTiles(picture, paddedWidth, request);
  checkCut(set, picture, paddedWidth, request);

  // A row of tiles at a time, as the program cuts a picture it does not hold.
  ombrett::TileCutter cutter(paddedWidth, request);
  const std::size_t band = std::size_t{paddedWidth} * static_cast<std::size_t>(request.height);
  for (std::size_t at = 0; at + band <= picture.size(); at += band)
    cutter.addTileRow(std::span(picture).subspan(at, band));
  const ombrett::TileSet rows = cutter.finish();
  check(rows.pixels == set.pixels && rows.rows == set.rows && rows.columns == set.columns, "cut as the rows come");
  for (std::size_t at = 0; at < set.map.size(); ++at) {
    check(rows.map[at].tile == set.map[at].tile && rows.map[at].hflip == set.map[at].hflip &&
              rows.map[at].vflip == set.map[at].vflip,
          "the same map as the rows come");
  }

  checkPacking(set, request.format, layout);
  checkMap(set, map);
  if (!whole.empty()) checkSubpalettes(settings, whole, width, request.width, request.height);
  return 0;
}
