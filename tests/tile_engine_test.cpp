// The tile engine on its own: pictures cut into tiles, equal and mirrored
// tiles stored once, the tiles packed in each console's format and the
// map entries encoded, every byte checked against bytes packed by hand.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "console_palette.h"
#include "error.h"
#include "subpalettes.h"
#include "tile_formats.h"
#include "tile_maps.h"
#include "tile_set.h"

namespace ombrett {
namespace {

using Bytes = std::vector<std::uint8_t>;

// One 8 x 8 tile whose pixel (x, y) is `pixel(x, y)`.
template <typename Pixel>
TileSet oneTile(Pixel pixel) {
  TileSet set;
  set.columns = set.rows = 1;
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 8; ++x) set.pixels.push_back(static_cast<std::uint8_t>(pixel(x, y)));
  set.map.push_back({});
  return set;
}

Bytes repeated(const Bytes& part, int times) {
  Bytes out;
  for (int at = 0; at < times; ++at) out.insert(out.end(), part.begin(), part.end());
  return out;
}

Bytes joined(Bytes first, const Bytes& second) {
  first.insert(first.end(), second.begin(), second.end());
  return first;
}

IndexLayout bitsLayout(int bits) {
  IndexLayout layout;
  layout.bits = bits;
  return layout;
}

// A checkerboard of index 0 and the format's highest index, 0 at the top left.
TEST(TileFormats, ACheckerboardIsPackedAsEachFormatHoldsIt) {
  const Bytes planarPair = repeated({0x55, 0x55, 0xaa, 0xaa}, 4);  // rows of 0 h 0 h, then h 0 h 0
  const struct {
    TileFormat format;
    int highest;
    Bytes bytes;
  } cases[] = {
      {TileFormat::GB, 3, planarPair},
      {TileFormat::SNES2, 3, planarPair},
      {TileFormat::GB1, 1, repeated({0x55, 0xaa}, 4)},
      {TileFormat::NES, 3, repeated({0x55, 0xaa}, 8)},
      {TileFormat::SNES4, 15, repeated(planarPair, 2)},
      {TileFormat::SNES8, 255, repeated(planarPair, 4)},
      {TileFormat::GBA4, 15, repeated({0xf0, 0xf0, 0xf0, 0xf0, 0x0f, 0x0f, 0x0f, 0x0f}, 4)},
      {TileFormat::MD, 15, repeated({0x0f, 0x0f, 0x0f, 0x0f, 0xf0, 0xf0, 0xf0, 0xf0}, 4)},
      {TileFormat::GBA8, 255, repeated({0, 255, 0, 255, 0, 255, 0, 255, 255, 0, 255, 0, 255, 0, 255, 0}, 4)},
  };
  for (const auto& tile : cases) {
    SCOPED_TRACE(tileFormatName(tile.format));
    const TileSet set = oneTile([&](int x, int y) { return (x + y) % 2 != 0 ? tile.highest : 0; });
    EXPECT_EQ(packTiles(set, tile.format, {}, "'t'"), tile.bytes);
  }
  // Linear at 2 bits, msb first: 0 3 0 3 is 00110011, 3 0 3 0 11001100.
  const TileSet set = oneTile([](int x, int y) { return (x + y) % 2 != 0 ? 3 : 0; });
  EXPECT_EQ(packTiles(set, TileFormat::LINEAR, bitsLayout(2), "'t'"), repeated({0x33, 0x33, 0xcc, 0xcc}, 4));
}

// Every index the format holds, each row 0 1 2 3 ... from the left: the
// planes' bits land where the format puts them.
TEST(TileFormats, EveryIndexLandsInItsBits) {
  const struct {
    TileFormat format;
    int indices;
    Bytes bytes;
  } cases[] = {
      // Plane 0 of 0 1 2 3 0 1 2 3 is 01010101, plane 1 00110011.
      {TileFormat::GB, 4, repeated({0x55, 0x33}, 8)},
      {TileFormat::NES, 4, joined(repeated({0x55}, 8), repeated({0x33}, 8))},
      {TileFormat::GB1, 2, repeated({0x55}, 8)},
      // Rows 0 to 7, then 8 to 15: the left pixel of a pair in the low
      // nibble, or the high.
      {TileFormat::GBA4, 16, repeated({0x10, 0x32, 0x54, 0x76, 0x98, 0xba, 0xdc, 0xfe}, 4)},
      {TileFormat::MD, 16, repeated({0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef}, 4)},
      // Planes 0 and 1 of 0..7 and 8..15: 0x55 0x33 / 0x55 0x33; planes 2
      // and 3: 0x0f 0x00 / 0x0f 0xff.
      {TileFormat::SNES4, 16, joined(repeated({0x55, 0x33, 0x55, 0x33}, 4), repeated({0x0f, 0x00, 0x0f, 0xff}, 4))},
      {TileFormat::LINEAR, 4, repeated({0x1b, 0x1b}, 8)},  // --bits=2, msb first: 00 01 10 11
      {TileFormat::SNES2, 4, repeated({0x55, 0x33}, 8)},
  };
  for (const auto& tile : cases) {
    SCOPED_TRACE(tileFormatName(tile.format));
    const int row = tile.indices >= 16 ? 16 : tile.indices;  // a 16-entry run spans two rows
    const TileSet set = oneTile([&](int x, int y) { return (x + y * 8) % row % tile.indices; });
    EXPECT_EQ(packTiles(set, tile.format, bitsLayout(2), "'t'"), tile.bytes);
  }
}

// gba8 and snes8 take a byte an index: the top index 255 of a tile whose
// pixels count 192 to 255.
TEST(TileFormats, EightBitFormatsHoldTheHighIndices) {
  const TileSet set = oneTile([](int x, int y) { return 192 + x + 8 * y; });
  Bytes linear;
  for (int at = 192; at < 256; ++at) linear.push_back(static_cast<std::uint8_t>(at));
  EXPECT_EQ(packTiles(set, TileFormat::GBA8, {}, "'t'"), linear);
  // Planes 6 and 7 are set in every pixel; planes 0 and 1 as in 0 1 2 3.
  const Bytes snes = packTiles(set, TileFormat::SNES8, {}, "'t'");
  ASSERT_EQ(snes.size(), 64u);
  EXPECT_EQ(Bytes(snes.begin() + 48, snes.end()), repeated({0xff}, 16));
  EXPECT_EQ(Bytes(snes.begin(), snes.begin() + 2), (Bytes{0x55, 0x33}));
}

TEST(TileFormats, AnIndexPastTheFormatsBitsIsNamed) {
  const TileSet set = oneTile([](int x, int) { return x == 5 ? 4 : 0; });
  try {
    packTiles(set, TileFormat::GB, {}, "'bg.2bpp'");
    FAIL() << "packed";
  } catch (const Error& error) {
    EXPECT_STREQ(error.what(),
                 "cannot write tiles 'bg.2bpp': index 4 of stored tile 0 does not fit the 2 bits of --tile-format=gb");
  }
}

// A tile larger than 8 x 8 is its 8 x 8 parts in reading order.
TEST(TileFormats, ALargeTileIsItsPartsInReadingOrder) {
  TileRequest request;
  request.width = 16;
  request.height = 16;
  Bytes picture(256);
  for (int y = 0; y < 16; ++y)
    for (int x = 0; x < 16; ++x)
      picture[static_cast<std::size_t>(y * 16 + x)] = static_cast<std::uint8_t>((y / 8) * 2 + x / 8);
  const TileSet set = cutTiles(picture, 16, request);
  ASSERT_EQ(set.stored(), 1u);
  // gba8's parts: 64 bytes of 0, of 1, of 2, of 3.
  Bytes expected;
  for (int part = 0; part < 4; ++part) expected.insert(expected.end(), 64, static_cast<std::uint8_t>(part));
  EXPECT_EQ(packTiles(set, TileFormat::GBA8, {}, "'t'"), expected);
}

// A tile that reads differently in each mirror, cut from a picture 4 tiles
// wide: the tile, then it mirrored left to right, top to bottom and both.
Bytes mirrorsPicture() {
  const auto pixel = [](int x, int y) { return x == 0 && y < 3 ? 1 : x == 1 && y == 0 ? 2 : 0; };
  Bytes picture(32 * 8);
  for (int y = 0; y < 8; ++y) {
    for (int x = 0; x < 8; ++x) {
      picture[static_cast<std::size_t>(y * 32 + x)] = static_cast<std::uint8_t>(pixel(x, y));
      picture[static_cast<std::size_t>(y * 32 + 8 + x)] = static_cast<std::uint8_t>(pixel(7 - x, y));
      picture[static_cast<std::size_t>(y * 32 + 16 + x)] = static_cast<std::uint8_t>(pixel(x, 7 - y));
      picture[static_cast<std::size_t>(y * 32 + 24 + x)] = static_cast<std::uint8_t>(pixel(7 - x, 7 - y));
    }
  }
  return picture;
}

TEST(TileSets, ATileAndItsThreeMirrorsAreStoredOnceWithFlips) {
  TileRequest request;
  request.dedup = Dedup::FLIPS;
  request.base = 5;
  const TileSet set = cutTiles(mirrorsPicture(), 32, request);
  ASSERT_EQ(set.stored(), 1u);
  EXPECT_EQ(set.saved(), 3u);
  ASSERT_EQ(set.map.size(), 4u);
  const bool flips[4][2] = {{false, false}, {true, false}, {false, true}, {true, true}};
  for (std::size_t at = 0; at < 4; ++at) {
    SCOPED_TRACE(at);
    EXPECT_EQ(set.map[at].tile, 5u);
    EXPECT_EQ(set.map[at].hflip, flips[at][0]);
    EXPECT_EQ(set.map[at].vflip, flips[at][1]);
  }
  // And in the map formats' flip bits: gba's 10 and 11, snes's 14 and 15.
  EXPECT_EQ(encodeMap(set, MapFormat::GBA, "'t'").map, (Bytes{5, 0, 5, 0x04, 5, 0x08, 5, 0x0c}));
  EXPECT_EQ(encodeMap(set, MapFormat::SNES, "'t'").map, (Bytes{5, 0, 5, 0x40, 5, 0x80, 5, 0xc0}));
  EXPECT_EQ(encodeMap(set, MapFormat::GB, "'t'").attributes, (Bytes{0, 0x20, 0x40, 0x60}));
  // md's 11 and 12, big-endian.
  EXPECT_EQ(encodeMap(set, MapFormat::MD, "'t'").map, (Bytes{0, 5, 0x08, 5, 0x10, 5, 0x18, 5}));
}

// Linear with --bit-order=lsb: the leftmost pixel in the low bits.
TEST(TileFormats, LinearTilesFollowTheBitOrder) {
  IndexLayout layout = bitsLayout(2);
  layout.bitOrder = BitOrder::LSB;
  const TileSet set = oneTile([](int x, int) { return x % 4; });
  EXPECT_EQ(packTiles(set, TileFormat::LINEAR, layout, "'t'"), repeated({0xe4, 0xe4}, 8));
  layout.bits = 4;
  EXPECT_EQ(packTiles(set, TileFormat::LINEAR, layout, "'t'"), repeated({0x10, 0x32}, 16));
}

TEST(TileSets, ExactDedupStoresMirrorsApartAndNoneStoresEveryTile) {
  TileRequest request;
  Bytes picture = mirrorsPicture();
  picture.insert(picture.end(), picture.begin(), picture.end());  // the same row of tiles twice
  const TileSet exact = cutTiles(picture, 32, request);
  EXPECT_EQ(exact.stored(), 4u);
  EXPECT_EQ(exact.map[6].tile, 2u);
  request.dedup = Dedup::NONE;
  const TileSet none = cutTiles(picture, 32, request);
  EXPECT_EQ(none.stored(), 8u);
  EXPECT_EQ(none.map[6].tile, 6u);
}

TEST(TileSets, APictureNotOfWholeTilesIsRefusedOrPadded) {
  Bytes picture(10 * 9, 1);
  try {
    padToTiles(picture, 10, 8, 8, std::nullopt, "'in.png'");
    FAIL() << "cut";
  } catch (const Error& error) {
    EXPECT_STREQ(error.what(),
                 "cannot cut 'in.png' into tiles: its size 10x9 is not a multiple of the tile's 8x8 (--pad=INDEX "
                 "fills it out)");
  }
  EXPECT_EQ(padToTiles(picture, 10, 8, 8, 3, "'in.png'"), 16u);
  ASSERT_EQ(picture.size(), 16u * 16u);
  EXPECT_EQ(picture[9], 1);
  EXPECT_EQ(picture[10], 3);
  EXPECT_EQ(picture[8 * 16 + 9], 1);
  EXPECT_EQ(picture[9 * 16], 3);
}

// A map of one tile whose entry is `entry`.
TileSet mapOf(const MapEntry& entry) {
  TileSet set = oneTile([](int, int) { return 0; });
  set.map[0] = entry;
  return set;
}

TEST(TileMaps, EachFieldLandsInItsBits) {
  const struct {
    MapFormat format;
    MapEntry entry;
    Bytes map, attributes;
  } cases[] = {
      // Every field at its highest.
      {MapFormat::SNES, {1023, true, true, 7, true}, {0xff, 0xff}, {}},
      {MapFormat::GBA, {1023, true, true, 15, false}, {0xff, 0xff}, {}},
      {MapFormat::MD, {2047, true, true, 3, true}, {0xff, 0xff}, {}},
      {MapFormat::GB, {511, true, true, 7, true}, {0xff}, {0xef}},
      {MapFormat::NES, {255, false, false, 3, false}, {0xff}, {0x03}},
      // Each field alone.
      {MapFormat::SNES, {0x155, false, false, 0, false}, {0x55, 0x01}, {}},
      {MapFormat::SNES, {0, false, false, 5, false}, {0x00, 0x14}, {}},
      {MapFormat::SNES, {0, false, false, 0, true}, {0x00, 0x20}, {}},
      {MapFormat::GBA, {0, false, false, 9, false}, {0x00, 0x90}, {}},
      {MapFormat::GBA, {0x2aa, false, false, 0, false}, {0xaa, 0x02}, {}},
      {MapFormat::MD, {0x4aa, false, false, 0, false}, {0x04, 0xaa}, {}},
      {MapFormat::MD, {0, true, false, 0, false}, {0x08, 0x00}, {}},
      {MapFormat::MD, {0, false, true, 0, false}, {0x10, 0x00}, {}},
      {MapFormat::MD, {0, false, false, 2, false}, {0x40, 0x00}, {}},
      {MapFormat::MD, {0, false, false, 0, true}, {0x80, 0x00}, {}},
      {MapFormat::GB, {0x1a5, false, false, 0, false}, {0xa5}, {0x08}},
      {MapFormat::GB, {0, false, false, 5, false}, {0x00}, {0x05}},
  };
  for (const auto& entry : cases) {
    SCOPED_TRACE(std::string(mapFormatName(entry.format)) + " " + std::to_string(entry.entry.tile));
    const EncodedMap map = encodeMap(mapOf(entry.entry), entry.format, "'t'");
    EXPECT_EQ(map.map, entry.map);
    EXPECT_EQ(map.attributes, entry.attributes);
  }
}

TEST(TileMaps, ATilePastTheFormatsCountIsNamed) {
  const struct {
    MapFormat format;
    MapEntry entry;
    std::string message;
  } cases[] = {
      {MapFormat::SNES,
       {1024},
       "cannot write the snes map of 'bg': tile 1024 is past the 1024 tiles its entries number"},
      {MapFormat::GB, {512}, "cannot write the gb map of 'bg': tile 512 is past the 512 tiles its entries number"},
      {MapFormat::NES, {256}, "cannot write the nes map of 'bg': tile 256 is past the 256 tiles its entries number"},
      {MapFormat::MD, {2048}, "cannot write the md map of 'bg': tile 2048 is past the 2048 tiles its entries number"},
      {MapFormat::NES,
       {0, true},
       "cannot write the nes map of 'bg': its entries hold no flips (--dedup=exact stores mirrored tiles apart)"},
  };
  for (const auto& refused : cases) {
    SCOPED_TRACE(refused.message);
    try {
      encodeMap(mapOf(refused.entry), refused.format, "'bg'");
      FAIL() << "encoded";
    } catch (const Error& error) {
      EXPECT_EQ(error.what(), refused.message);
    }
  }
}

// A 32 x 32 picture is one attribute byte: top left quarter 1, top right
// 2, bottom left 3, bottom right 0, each quarter's top left tile telling.
TEST(TileMaps, TheNesAttributeByteOfA32x32Picture) {
  TileSet set;
  set.columns = set.rows = 4;
  set.map.resize(16);
  const int quarters[2][2] = {{1, 2}, {3, 0}};
  for (std::uint32_t row = 0; row < 4; ++row)
    for (std::uint32_t column = 0; column < 4; ++column)
      set.map[row * 4 + column].subpalette = quarters[row / 2][column / 2];
  EXPECT_EQ(encodeMap(set, MapFormat::NES, "'t'").attributes, (Bytes{0b00'11'10'01}));
  // A 256 x 240 screen: 8 x 8 areas, the last row's half past the screen.
  set.columns = 32;
  set.rows = 30;
  set.map.assign(32 * 30, {});
  EXPECT_EQ(encodeMap(set, MapFormat::NES, "'t'").attributes.size(), 64u);
}

TEST(ConsolePalettes, EntriesAreRoundedToTheFormsLevels) {
  Palette palette;
  palette.entries = 3;
  const Bytes colours = {255, 0, 0, 0, 0, 255, 8, 140, 255};
  std::copy(colours.begin(), colours.end(), palette.colours.begin());
  // bgr555: 8 is level 1, 140 level 17 (0x11).
  EXPECT_EQ(paletteInConsoleForm(palette, PaletteForm::BGR555), (Bytes{0x1f, 0x00, 0x00, 0x7c, 0x21, 0x7e}));
  // md: 0000BBB0GGG0RRR0, big-endian; 140 is level 4, 8 level 0.
  EXPECT_EQ(paletteInConsoleForm(palette, PaletteForm::MD), (Bytes{0x00, 0x0e, 0x0e, 0x00, 0x0e, 0x80}));
  roundToForm(palette, PaletteForm::BGR555);
  EXPECT_EQ(Bytes(palette.colours.begin(), palette.colours.begin() + 9), (Bytes{255, 0, 0, 0, 0, 255, 8, 140, 255}));
  roundToForm(palette, PaletteForm::MD);
  EXPECT_EQ(Bytes(palette.colours.begin(), palette.colours.begin() + 9), (Bytes{255, 0, 0, 0, 0, 255, 0, 146, 255}));
}

}  // namespace
}  // namespace ombrett

namespace ombrett {
namespace {

// Two sub-palettes of four: reds, then blues; a blue tile beside a red one.
struct TwoSubpalettes {
  TwoSubpalettes() {
    palette.entries = 8;
    const Bytes colours = {0, 0, 0, 100, 0, 0,   180, 0, 0,   255, 0, 0,     // reds
                           0, 0, 0, 0,   0, 100, 0,   0, 180, 0,   0, 255};  // blues
    std::copy(colours.begin(), colours.end(), palette.colours.begin());
    for (int y = 0; y < 8; ++y) {
      for (int x = 0; x < 16; ++x) {
        const std::uint8_t level = static_cast<std::uint8_t>(y < 4 ? 170 : 250);
        const Bytes pixel = x < 8 ? Bytes{0, 0, level} : Bytes{level, 0, 0};
        rgb.insert(rgb.end(), pixel.begin(), pixel.end());
      }
    }
    matched.assign(128, 1);
  }
  Palette palette;
  Bytes rgb;
  Bytes matched;
};

TEST(Subpalettes, EachTileTakesTheSubpaletteThatFitsIt) {
  const TwoSubpalettes picture;
  SubpaletteRequest request;
  request.count = 2;
  const SubpaletteChoice choice = chooseSubpalettes(picture.rgb, picture.matched, 16, picture.palette, request);
  EXPECT_EQ(choice.areas, (std::vector<int>{1, 0}));
  // 170 is nearest 180 (entry 2 of either), 250 nearest 255 (entry 3).
  EXPECT_EQ(choice.indices[0], 2);
  EXPECT_EQ(choice.indices[8], 2);
  EXPECT_EQ(choice.indices[7 * 16 + 3], 3);
  EXPECT_EQ(choice.indices[7 * 16 + 12], 3);
  EXPECT_EQ(subpaletteOfTile(choice, request, 0, 0, 8, 8), 1);
}

// A tile of black, which both sub-palettes show exactly, takes the first;
// with a transparent entry, its pixels matched to it take entry 0 and the
// others never do.
TEST(Subpalettes, TiesGoToTheLowestAndEntryZeroIsTheTransparentOne) {
  TwoSubpalettes picture;
  std::fill(picture.rgb.begin(), picture.rgb.begin() + 3 * 8, 0);  // tile 0's top row black
  for (int x = 0; x < 8; ++x) picture.matched[static_cast<std::size_t>(x)] = 0;
  SubpaletteRequest request;
  request.count = 2;
  Bytes black(128 * 3, 0);
  EXPECT_EQ(chooseSubpalettes(black, picture.matched, 16, picture.palette, request).areas, (std::vector<int>{0, 0}));
  request.transparent = 0;
  const SubpaletteChoice choice = chooseSubpalettes(picture.rgb, picture.matched, 16, picture.palette, request);
  EXPECT_EQ(choice.areas, (std::vector<int>{1, 0}));
  EXPECT_EQ(choice.indices[0], 0);  // transparent
  EXPECT_EQ(choice.indices[16], 2);
  // Black that is not transparent takes the nearest entry past 0.
  black.assign(128 * 3, 0);
  const SubpaletteChoice opaque = chooseSubpalettes(black, Bytes(128, 1), 16, picture.palette, request);
  EXPECT_EQ(opaque.indices[0], 1);
}

// Dithered within the sub-palette: a blue half way between two of its
// entries mixes the two, where undithered every pixel takes one.
TEST(Subpalettes, DitheringMixesEntriesWithinTheSubpalette) {
  const TwoSubpalettes picture;
  Bytes rgb;
  for (int at = 0; at < 64; ++at) rgb.insert(rgb.end(), {0, 0, 140});
  SubpaletteRequest request;
  request.count = 2;
  for (const bool dither : {false, true}) {
    SCOPED_TRACE(dither);
    request.dither = dither;
    const SubpaletteChoice choice = chooseSubpalettes(rgb, Bytes(64, 1), 8, picture.palette, request);
    EXPECT_EQ(choice.areas, (std::vector<int>{1}));
    const auto ones = std::count(choice.indices.begin(), choice.indices.end(), 1);
    const auto twos = std::count(choice.indices.begin(), choice.indices.end(), 2);
    EXPECT_EQ(ones + twos, 64);
    if (dither) {
      EXPECT_GT(ones, 16);
      EXPECT_GT(twos, 16);
    } else {
      EXPECT_TRUE(ones == 64 || twos == 64);
    }
  }
}

// The NES chooses for each 16 x 16 area: a 32 x 16 picture, red on the
// left half and blue on the right, is two areas of four tiles each.
TEST(Subpalettes, TheNesChoosesFor16x16Areas) {
  const TwoSubpalettes half;
  Bytes rgb;
  for (int y = 0; y < 16; ++y)
    for (int x = 0; x < 32; ++x) {
      const Bytes pixel = x < 16 ? Bytes{250, 0, 0} : Bytes{0, 0, 250};
      rgb.insert(rgb.end(), pixel.begin(), pixel.end());
    }
  SubpaletteRequest request;
  request.count = 2;
  request.sharedZero = true;
  request.areaWidth = request.areaHeight = 16;
  const SubpaletteChoice choice = chooseSubpalettes(rgb, Bytes(32 * 16, 1), 32, half.palette, request);
  EXPECT_EQ(choice.areas, (std::vector<int>{0, 1}));
  EXPECT_EQ(subpaletteOfTile(choice, request, 1, 1, 8, 8), 0);
  EXPECT_EQ(subpaletteOfTile(choice, request, 2, 0, 8, 8), 1);
}

}  // namespace
}  // namespace ombrett
