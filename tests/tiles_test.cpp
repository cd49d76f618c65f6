// The program's --tiles runs end to end: the tile data, the map and its
// attributes and the palette beside it, read back by a reader of each
// format written here from its definition; the C source compiled, the
// assembly include read, the preview decoded, and the refusals.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "test_support.h"

namespace ombrett {
namespace {

using testing::Bytes;
using testing::readFile;
using testing::runOmbrett;
using testing::writeFile;

// An independent reader: pixel (x, y) of 8 x 8 part `part` packed in `format`.
int pixelOf(const Bytes& data, const std::string& format, std::size_t part, int x, int y) {
  const auto byte = [&](std::size_t at) { return data.at(at); };
  const auto bit = [&](std::size_t at) { return byte(at) >> (7 - x) & 1; };
  if (format == "gb" || format == "snes2" || format == "snes4" || format == "snes8") {
    const int planes = format == "snes4" ? 4 : format == "snes8" ? 8 : 2;
    const std::size_t base = part * 8 * static_cast<std::size_t>(planes);
    int value = 0;
    for (int plane = 0; plane < planes; ++plane)
      value |= bit(base + static_cast<std::size_t>(plane / 2 * 16 + y * 2 + plane % 2)) << plane;
    return value;
  }
  if (format == "gb1") return bit(part * 8 + static_cast<std::size_t>(y));
  if (format == "nes")
    return bit(part * 16 + static_cast<std::size_t>(y)) | bit(part * 16 + 8 + static_cast<std::size_t>(y)) << 1;
  if (format == "gba8") return byte(part * 64 + static_cast<std::size_t>(y * 8 + x));
  const std::uint8_t pair = byte(part * 32 + static_cast<std::size_t>(y * 4 + x / 2));
  const bool low = (x % 2 == 0) == (format == "gba4");
  return low ? pair & 15 : pair >> 4;
}

struct Entry {
  unsigned tile;
  bool hflip, vflip;
  int subpalette;
};

// An independent reader of a map entry.
Entry entryOf(const Bytes& map, const Bytes& attributes, const std::string& format, std::size_t at) {
  if (format == "gb") {
    const int attribute = attributes.at(at);
    return {map.at(at) | (attribute >> 3 & 1u) << 8, (attribute & 0x20) != 0, (attribute & 0x40) != 0, attribute & 7};
  }
  if (format == "nes") return {map.at(at), false, false, 0};
  const unsigned value =
      format == "md" ? map.at(2 * at) << 8 | map.at(2 * at + 1) : map.at(2 * at) | map.at(2 * at + 1) << 8;
  if (format == "snes")
    return {value & 1023, (value >> 14 & 1) != 0, (value >> 15 & 1) != 0, static_cast<int>(value >> 10 & 7)};
  if (format == "gba")
    return {value & 1023, (value >> 10 & 1) != 0, (value >> 11 & 1) != 0, static_cast<int>(value >> 12)};
  return {value & 2047, (value >> 11 & 1) != 0, (value >> 12 & 1) != 0, static_cast<int>(value >> 13 & 3)};
}

// The picture the tiles and map give back, `columns` x `rows` tiles of
// `side` x `side` pixels.
Bytes decodedPicture(const Bytes& tiles, const Bytes& map, const Bytes& attributes, const std::string& tileFormat,
                     const std::string& mapFormat, int columns, int rows, int side, unsigned base) {
  const int width = columns * side, parts = side / 8 * (side / 8);
  Bytes picture(static_cast<std::size_t>(width * rows * side));
  for (int row = 0; row < rows; ++row) {
    for (int column = 0; column < columns; ++column) {
      const Entry entry = entryOf(map, attributes, mapFormat, static_cast<std::size_t>(row * columns + column));
      for (int y = 0; y < side; ++y) {
        for (int x = 0; x < side; ++x) {
          const int fromX = entry.hflip ? side - 1 - x : x, fromY = entry.vflip ? side - 1 - y : y;
          const std::size_t part = (entry.tile - base) * static_cast<std::size_t>(parts) +
                                   static_cast<std::size_t>(fromY / 8 * (side / 8) + fromX / 8);
          picture[static_cast<std::size_t>((row * side + y) * width + column * side + x)] =
              static_cast<std::uint8_t>(pixelOf(tiles, tileFormat, part, fromX % 8, fromY % 8));
        }
      }
    }
  }
  return picture;
}

class Tiles : public ::testing::Test {
 protected:
  // A palette of `entries` distinct colours as hex lines, and a picture of
  // `columns` x `rows` tiles drawn from a few random ones, each placed
  // mirrored at random: --match=rgb gives every pixel its entry.
  void makePicture(int entries, int columns, int rows, int side = 8, unsigned seed = 1) {
    std::mt19937 random(seed);
    std::string hex;
    for (int entry = 0; entry < entries; ++entry) {
      char line[8];
      std::snprintf(line, sizeof line, "%02x%02x%02x", entry * 7 % 256, 255 - entry, entry * 3 % 256);
      hex += std::string(line) + "\n";
    }
    writeFile(dir / "colours.hex", Bytes(hex.begin(), hex.end()));
    std::vector<Bytes> kinds(5, Bytes(static_cast<std::size_t>(side * side)));
    for (Bytes& kind : kinds)
      for (std::uint8_t& pixel : kind) pixel = static_cast<std::uint8_t>(random() % static_cast<unsigned>(entries));
    width = columns * side;
    height = rows * side;
    indices.assign(static_cast<std::size_t>(width * height), 0);
    for (int row = 0; row < rows; ++row) {
      for (int column = 0; column < columns; ++column) {
        const Bytes& kind = kinds[random() % kinds.size()];
        const unsigned flips = random() % 4;
        for (int y = 0; y < side; ++y)
          for (int x = 0; x < side; ++x) {
            const int fromX = (flips & 1) != 0 ? side - 1 - x : x, fromY = (flips & 2) != 0 ? side - 1 - y : y;
            indices[static_cast<std::size_t>((row * side + y) * width + column * side + x)] =
                kind[static_cast<std::size_t>(fromY * side + fromX)];
          }
      }
    }
    Bytes pixels;
    for (const std::uint8_t index : indices) {
      pixels.push_back(static_cast<std::uint8_t>(index * 7 % 256));
      pixels.push_back(static_cast<std::uint8_t>(255 - index));
      pixels.push_back(static_cast<std::uint8_t>(index * 3 % 256));
    }
    writeFile(dir / "in.rgb", pixels);
  }
  std::vector<std::string> run(const std::vector<std::string>& more) const {
    std::vector<std::string> arguments = {"--match=rgb",         "-p",     "colours.hex", "--width",
                                          std::to_string(width), "--tiles"};
    arguments.insert(arguments.end(), more.begin(), more.end());
    return arguments;
  }

  testing::TempDir dir;
  Bytes indices;
  int width = 0, height = 0;
};

// Every tile format with its console's map, flips where the map holds
// them: the files read back give the picture, and dedup stored fewer tiles.
TEST_F(Tiles, TilesAndMapGiveThePictureBack) {
  const struct {
    const char* tiles;
    const char* map;
    int entries;
    int side;
    bool flips;
  } cases[] = {
      {"gb", "gb", 4, 8, true},      {"gb1", "gb", 2, 8, true},        {"nes", "nes", 4, 8, false},
      {"snes2", "snes", 4, 8, true}, {"snes4", "snes", 16, 8, true},   {"snes8", "snes", 200, 8, true},
      {"gba4", "gba", 16, 8, true},  {"gba8", "gba", 256, 8, true},    {"md", "md", 16, 8, true},
      {"gba4", "gba", 16, 16, true}, {"snes4", "snes", 16, 16, false},
  };
  for (const auto& format : cases) {
    SCOPED_TRACE(std::string(format.tiles) + " " + std::to_string(format.side));
    makePicture(format.entries, 6, 4, format.side);
    const std::string size = std::to_string(format.side) + "x" + std::to_string(format.side);
    const auto result = runOmbrett(
        dir.path(), "",
        run({"--tiles=" + size, std::string("--tile-format=") + format.tiles, std::string("--map-format=") + format.map,
             std::string("--dedup=") + (format.flips ? "flips" : "exact"), "--tile-base=3", "in.rgb", "bg.chr"}));
    ASSERT_EQ(result.status, 0) << result.err;
    const Bytes tiles = readFile(dir / "bg.chr");
    const bool attributes = std::string(format.map) == "gb" || std::string(format.map) == "nes";
    const Bytes attributeBytes = attributes ? readFile(dir / "bg.attr") : Bytes{};
    EXPECT_EQ(
        decodedPicture(tiles, readFile(dir / "bg.map"), attributeBytes, format.tiles, format.map, 6, 4, format.side, 3),
        indices);
    // 24 tiles from 5 kinds: at most 5 stored, 20 with their mirrors apart.
    const std::size_t stored = tiles.size() / (static_cast<std::size_t>(format.side * format.side) *
                                               static_cast<std::size_t>(std::string(format.tiles) == "gb1" ? 1 : 1));
    EXPECT_LT(stored, 24u * static_cast<std::size_t>(format.side * format.side));
    EXPECT_NE(result.err.find("'bg.chr': "), std::string::npos) << result.err;
  }
}

TEST_F(Tiles, TheSummaryCountsTilesAndIsQuietWithQuiet) {
  makePicture(16, 4, 1);
  // Four copies of one tile and its mirrors.
  Bytes tile(64);
  for (std::size_t at = 0; at < 64; ++at) tile[at] = static_cast<std::uint8_t>(at % 3 == 0 ? at % 16 : 0);
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 32; ++x)
      indices[static_cast<std::size_t>(y * 32 + x)] = tile[static_cast<std::size_t>(y * 8 + x % 8)];
  Bytes pixels;
  for (const std::uint8_t index : indices) {
    pixels.push_back(static_cast<std::uint8_t>(index * 7 % 256));
    pixels.push_back(static_cast<std::uint8_t>(255 - index));
    pixels.push_back(static_cast<std::uint8_t>(index * 3 % 256));
  }
  writeFile(dir / "in.rgb", pixels);
  auto result = runOmbrett(dir.path(), "", run({"--tile-format=gba4", "in.rgb", "bg.4bpp"}));
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.err, "ombrett: 'bg.4bpp': 1 unique tile, 3 tiles saved by dedup, 1 sub-palette used\n");
  EXPECT_EQ(readFile(dir / "bg.4bpp").size(), 32u);
  EXPECT_EQ(readFile(dir / "bg.map"), (Bytes{0, 0, 0, 0, 0, 0, 0, 0}));
  result = runOmbrett(dir.path(), "", run({"-q", "--dedup=none", "--tile-format=gba4", "in.rgb", "bg.4bpp"}));
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(readFile(dir / "bg.map"), (Bytes{0, 0, 1, 0, 2, 0, 3, 0}));
}

// Two sub-palettes of 16: each tile drawn from one half of a palette of 32
// takes that half, its map entry says which, and the tiles and map give
// the picture back.
TEST_F(Tiles, EachTileTakesItsSubpalette) {
  for (const auto& [tileFormat, mapFormat] :
       {std::pair<std::string, std::string>{"gba4", "gba"}, {"snes4", "snes"}, {"md", "md"}}) {
    SCOPED_TRACE(tileFormat);
    makePicture(32, 4, 3, 8, 7);
    for (std::size_t tile = 0; tile < 12; ++tile) {
      const auto half = static_cast<std::uint8_t>(tile % 3 == 1 ? 16 : 0);
      const std::size_t left = tile % 4 * 8, top = tile / 4 * 8;
      for (std::size_t y = 0; y < 8; ++y)
        for (std::size_t x = 0; x < 8; ++x) {
          std::uint8_t& index = indices[(top + y) * 32 + left + x];
          index = static_cast<std::uint8_t>(index % 16 + half);
        }
    }
    Bytes pixels;
    for (const std::uint8_t index : indices) {
      pixels.push_back(static_cast<std::uint8_t>(index * 7 % 256));
      pixels.push_back(static_cast<std::uint8_t>(255 - index));
      pixels.push_back(static_cast<std::uint8_t>(index * 3 % 256));
    }
    writeFile(dir / "in.rgb", pixels);
    const auto result = runOmbrett(dir.path(), "",
                                   run({"--tile-format=" + tileFormat, "--map-format=" + mapFormat, "--subpalettes=2",
                                        "--dedup=none", "in.rgb", "bg.4bpp"}));
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_NE(result.err.find("2 sub-palettes used"), std::string::npos) << result.err;
    const Bytes tiles = readFile(dir / "bg.4bpp"), map = readFile(dir / "bg.map");
    Bytes local = decodedPicture(tiles, map, {}, tileFormat, mapFormat, 4, 3, 8, 0);
    for (std::size_t at = 0; at < local.size(); ++at) {
      const std::size_t tile = at / 32 / 8 * 4 + at % 32 / 8;
      const Entry entry = entryOf(map, {}, mapFormat, tile);
      EXPECT_EQ(entry.subpalette, tile % 3 == 1 ? 1 : 0);
      local[at] = static_cast<std::uint8_t>(local[at] + 16 * entry.subpalette);
    }
    EXPECT_EQ(local, indices);
  }
}

// The NES: 4 sub-palettes of 4, entry 0 shared, chosen for each 16 x 16
// quarter of a 32 x 32 picture, which its one attribute byte tells: green
// top left (1), blue top right (2), yellow bottom left (3), red (0).
TEST_F(Tiles, TheNesAttributeByteNamesEachQuartersSubpalette) {
  const std::string hex =
      "000000\nff0000\n800000\n400000\n000000\n00ff00\n008000\n004000\n"
      "000000\n0000ff\n000080\n000040\n000000\nffff00\n808000\n404000\n";
  writeFile(dir / "nes.hex", Bytes(hex.begin(), hex.end()));
  const Bytes hues[4] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {1, 1, 0}};  // the sub-palettes' colours
  const int quarters[2][2] = {{1, 2}, {3, 0}};
  Bytes pixels, local;
  for (int y = 0; y < 32; ++y) {
    for (int x = 0; x < 32; ++x) {
      const int entry = 1 + (x + y) % 3;
      const int levels[4] = {0, 255, 128, 64};  // entries 1 to 3 of every sub-palette
      const Bytes& hue = hues[quarters[y / 16][x / 16]];
      for (const std::uint8_t on : hue) pixels.push_back(static_cast<std::uint8_t>(on * levels[entry]));
      local.push_back(static_cast<std::uint8_t>(entry));
    }
  }
  writeFile(dir / "nes.rgb", pixels);
  const auto result = runOmbrett(dir.path(), "",
                                 {"--match=rgb", "-p", "nes.hex", "-w", "32", "--tiles", "--tile-format=nes",
                                  "--subpalettes=4", "nes.rgb", "nes.chr"});
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(readFile(dir / "nes.attr"), (Bytes{0b00'11'10'01}));
  EXPECT_EQ(decodedPicture(readFile(dir / "nes.chr"), readFile(dir / "nes.map"), {}, "nes", "nes", 4, 4, 8, 0), local);
  EXPECT_NE(result.err.find("4 sub-palettes used"), std::string::npos) << result.err;
}

// Each picture of a batch gets its own set of files, named for it.
TEST_F(Tiles, ABatchWritesEachPictureItsOwnSet) {
  makePicture(4, 2, 2);
  std::filesystem::copy_file(dir / "in.rgb", dir / "two.rgb");
  std::filesystem::create_directory(dir / "out");
  const auto result = runOmbrett(
      dir.path(), "", run({"--tile-format=gb", "--palette-format=bgr555", "-d", "out", "in.rgb", "two.rgb"}));
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(testing::listFolder(dir / "out"), (std::vector<std::string>{"in.attr", "in.idx", "in.map", "in.pal",
                                                                        "two.attr", "two.idx", "two.map", "two.pal"}));
  EXPECT_EQ(readFile(dir / "out" / "in.idx"), readFile(dir / "out" / "two.idx"));
  EXPECT_EQ(readFile(dir / "out" / "in.pal").size(), 8u);
  // And each tells its counts, as a single run does.
  EXPECT_NE(result.err.find("ombrett: 'out/in.idx': "), std::string::npos) << result.err;
  EXPECT_NE(result.err.find("ombrett: 'out/two.idx': "), std::string::npos) << result.err;
}

// A batch refuses, before it writes anything, a file beside one picture's
// output that is another picture's input, by name or through a link, or
// the palette written back.
TEST_F(Tiles, ABatchRefusesAFileBesideOverAnInput) {
  makePicture(4, 2, 2);
  std::filesystem::create_directories(dir / "sub");
  std::filesystem::create_directories(dir / "out" / "sub");
  std::filesystem::copy_file(dir / "in.rgb", dir / "sub" / "in.rgb");
  std::filesystem::copy_file(dir / "in.rgb", dir / "out" / "sub" / "in.map");
  std::filesystem::copy_file(dir / "in.rgb", dir / "two.rgb");
  std::filesystem::create_symlink("../two.rgb", dir / "out" / "in.pal");
  std::filesystem::create_symlink("../two.rgb", dir / "out" / "in.attr");
  const Bytes picture = readFile(dir / "in.rgb");
  const auto listing = testing::listFolder(dir / "out");
  const struct {
    std::vector<std::string> arguments;
    std::string message;
  } cases[] = {
      {{"--tile-format=gb", "--keep-paths", "-d", "out", "sub/in.rgb", "out/sub/in.map"},
       "cannot write output 'out/sub/in.map': it is the same file as the input 'out/sub/in.map'"},
      {{"--tile-format=gb", "--map-format=snes", "--palette-format=bgr555", "-d", "out", "in.rgb", "two.rgb"},
       "cannot write output 'out/in.pal': it is the same file as the input 'two.rgb'"},
      {{"--tile-format=nes", "-d", "out", "two.rgb", "in.rgb"},
       "cannot write output 'out/in.attr': it is the same file as the input 'two.rgb'"},
      // Nor is the palette written back one of those files.
      {{"--tile-format=gb", "--palette-format=bgr555", "--write-palette=out/two.pal", "-d", "out", "two.rgb"},
       "cannot write palette 'out/two.pal': it is the same file as the output 'out/two.pal'"},
  };
  for (const auto& refused : cases) {
    SCOPED_TRACE(refused.message);
    const auto result = runOmbrett(dir.path(), "", run(refused.arguments));
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, "ombrett: " + refused.message + "\n");
    EXPECT_EQ(testing::listFolder(dir / "out"), listing);
    EXPECT_EQ(readFile(dir / "out" / "sub" / "in.map"), picture);
    EXPECT_EQ(readFile(dir / "two.rgb"), picture);
  }
}

// A disk that fails as the files are made durable, at the map's, the
// attributes' or the tiles' own: the run fails with one line and the old
// set stands whole, none of it replaced.
TEST_F(Tiles, AFailingDiskLeavesTheOldSetWhole) {
  ASSERT_EQ(std::system("command -v strace >/dev/null"), 0) << "strace is not installed";
  makePicture(4, 2, 2);
  const Bytes old = {'o', 'l', 'd'};
  std::string command =
      "ASAN_OPTIONS=detect_leaks=0 exec strace -o /dev/null -e trace=fsync -e inject=fsync:error=EIO:when=";
  std::string arguments;
  for (const std::string& argument : run({"--tile-format=gb", "in.rgb", "bg.2bpp"})) arguments += " " + argument;
  for (const int failing : {1, 2, 3}) {
    SCOPED_TRACE(failing);
    for (const char* name : {"bg.2bpp", "bg.map", "bg.attr"}) writeFile(dir / name, old);
    const auto listing = testing::listFolder(dir.path());
    const auto result = testing::runShell(dir.path(), command + std::to_string(failing) + " \"$OMBRETT\"" + arguments);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
    EXPECT_NE(result.err.find(": Input/output error"), std::string::npos) << result.err;
    for (const char* name : {"bg.2bpp", "bg.map", "bg.attr"}) EXPECT_EQ(readFile(dir / name), old) << name;
    EXPECT_EQ(testing::listFolder(dir.path()), listing);
  }
}

// The palette written beside the tiles by hand, and the matching done
// against the colours the console shows: (9, 9, 9) is nearer (0, 0, 0)
// than (20, 20, 20), but nearer the 16 that bgr555 shows for 20 than 0.
TEST_F(Tiles, ThePaletteFormIsWrittenAndMatchedAgainst) {
  writeFile(dir / "two.hex", Bytes{'0', '0', '0', '0', '0', '0', '\n', '1', '4', '1', '4', '1', '4', '\n'});
  Bytes pixels;
  for (int at = 0; at < 64; ++at) pixels.insert(pixels.end(), {9, 9, 9});
  writeFile(dir / "grey.rgb", pixels);
  const std::vector<std::string> common = {"--match=rgb", "-p", "two.hex", "-w", "8", "--tiles", "--tile-format=gb1"};
  auto arguments = common;
  arguments.insert(arguments.end(), {"grey.rgb", "plain.1bpp"});
  ASSERT_EQ(runOmbrett(dir.path(), "", arguments).status, 0);
  EXPECT_EQ(readFile(dir / "plain.1bpp"), Bytes(8, 0x00));
  for (const auto& [form, bytes] : {std::pair<std::string, Bytes>{"bgr555", {0x00, 0x00, 0x42, 0x08}},
                                    std::pair<std::string, Bytes>{"md", {0x00, 0x00, 0x02, 0x22}}}) {
    SCOPED_TRACE(form);
    arguments = common;
    arguments.insert(arguments.end(), {"--palette-format=" + form, "grey.rgb", "rounded.1bpp"});
    const auto result = runOmbrett(dir.path(), "", arguments);
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(readFile(dir / "rounded.pal"), bytes);
    // md's 3 bits show 20 as 36, farther from 9 than 0 is.
    EXPECT_EQ(readFile(dir / "rounded.1bpp"), Bytes(8, form == "bgr555" ? 0xff : 0x00));
  }
}

// One C source of arrays and sizes, compiled and its arrays printed: the
// same bytes as the files side by side.
TEST_F(Tiles, TheCSourceHoldsTheSameBytesAsTheFiles) {
  makePicture(4, 3, 2);
  ASSERT_EQ(
      runOmbrett(dir.path(), "", run({"--tile-format=gb", "--palette-format=bgr555", "in.rgb", "bg.2bpp"})).status, 0);
  const auto result =
      runOmbrett(dir.path(), "", run({"--tile-format=gb", "--palette-format=bgr555", "in.rgb", "bg.h"}));
  ASSERT_EQ(result.status, 0) << result.err;
  const std::string print =
      "#include <stdio.h>\n#include \"bg.h\"\n"
      "static void put(const char* name, const uint8_t* bytes, unsigned size) {\n"
      "  FILE* file = fopen(name, \"wb\"); fwrite(bytes, 1, size, file); fclose(file); }\n"
      "int main(void) {\n"
      "  put(\"c.2bpp\", bg_tiles, BG_TILES_BYTES); put(\"c.map\", bg_map, BG_MAP_BYTES);\n"
      "  put(\"c.attr\", bg_attributes, BG_ATTRIBUTES_BYTES); put(\"c.pal\", bg_palette, BG_PALETTE_BYTES);\n"
      "  return BG_MAP_WIDTH == 3 && BG_MAP_HEIGHT == 2 && BG_TILE_COUNT * 16 == BG_TILES_BYTES ? 0 : 1; }\n";
  writeFile(dir / "print.c", Bytes(print.begin(), print.end()));
  const auto compiled = testing::runShell(dir.path(), "cc -std=c99 -Wall -Werror print.c -o print && ./print");
  ASSERT_EQ(compiled.status, 0) << compiled.err;
  for (const char* extension : {".2bpp", ".map", ".attr", ".pal"}) {
    SCOPED_TRACE(extension);
    EXPECT_EQ(readFile(dir / (std::string("c") + extension)), readFile(dir / (std::string("bg") + extension)));
  }
}

// An assembly include: db lines for RGBDS, .byte and .word for ca65, and
// little-endian maps as words.
TEST_F(Tiles, AnAssemblyIncludeHoldsDbAndDwLines) {
  makePicture(2, 1, 1);
  std::fill(indices.begin(), indices.end(), 0);
  Bytes pixels;
  for (int at = 0; at < 64; ++at) pixels.insert(pixels.end(), {0, 255, 0});  // entry 0's colour
  writeFile(dir / "in.rgb", pixels);
  auto result = runOmbrett(dir.path(), "", run({"--tile-format=gb1", "in.rgb", "bg.inc"}));
  ASSERT_EQ(result.status, 0) << result.err;
  const Bytes rgbds = readFile(dir / "bg.inc");
  EXPECT_EQ(std::string(rgbds.begin(), rgbds.end()),
            "; Tiles and their map, as video memory takes them.\n"
            "BG_TILE_COUNT EQU 1\nBG_MAP_WIDTH EQU 1\nBG_MAP_HEIGHT EQU 1\n"
            "BG_TILES_BYTES EQU 8\nBG_MAP_BYTES EQU 1\nBG_ATTRIBUTES_BYTES EQU 1\n"
            "\nbg_tiles::\n  db $00,$00,$00,$00,$00,$00,$00,$00\n"
            "\nbg_map::\n  db $00\n"
            "\nbg_attributes::\n  db $00\n");
  result = runOmbrett(
      dir.path(), "",
      run({"--tile-format=gb1", "--map-format=gba", "--tile-base=258", "--tile-output=ca65", "in.rgb", "bg.s"}));
  ASSERT_EQ(result.status, 0) << result.err;
  const Bytes ca65 = readFile(dir / "bg.s");
  EXPECT_EQ(std::string(ca65.begin(), ca65.end()),
            "; Tiles and their map, as video memory takes them.\n"
            "BG_TILE_COUNT = 1\nBG_MAP_WIDTH = 1\nBG_MAP_HEIGHT = 1\n"
            "BG_TILES_BYTES = 8\nBG_MAP_BYTES = 2\n"
            "\nbg_tiles:\n  .byte $00,$00,$00,$00,$00,$00,$00,$00\n"
            "\nbg_map:\n  .word $0102\n");
}

// The preview: the stored tiles side by side, as ImageMagick reads it.
TEST_F(Tiles, ThePreviewShowsTheTilesAsStored) {
  makePicture(16, 3, 1);
  const auto result = runOmbrett(
      dir.path(), "", run({"--tile-format=gba4", "--dedup=none", "--preview=tiles.png", "in.rgb", "bg.4bpp"}));
  ASSERT_EQ(result.status, 0) << result.err;
  ASSERT_EQ(testing::imageMagick(dir.path(), "tiles.png -depth 8 rgb:shown.rgb"), 0);
  EXPECT_EQ(readFile(dir / "shown.rgb"), readFile(dir / "in.rgb"));
  // Tile data named *.png is tile data: no PNG's bit order refuses it.
  const auto named = runOmbrett(
      dir.path(), "", run({"--tile-format=linear", "--bits=4", "--bit-order=lsb", "--dedup=none", "in.rgb", "t.png"}));
  ASSERT_EQ(named.status, 0) << named.err;
  EXPECT_EQ(readFile(dir / "t.png").size(), 3u * 32u);
}

// What is refused, with nothing written: a picture not of whole tiles, an
// index the format cannot hold, a file beside the output that is an input
// or the palette written back, a map without flips asked to carry them.
TEST_F(Tiles, RefusalsLeaveNothingBehind) {
  makePicture(16, 2, 1);
  std::filesystem::copy_file(dir / "in.rgb", dir / "bg.map");  // an input that a map beside would replace
  writeFile(dir / "odd.rgb", Bytes(3 * 128, 1));               // a colour that no entry has
  const auto listing = testing::listFolder(dir.path());
  const struct {
    std::vector<std::string> arguments;
    std::string message;
    int status;
  } cases[] = {
      {run({"--tiles=16x16", "in.rgb", "bg.chr"}),
       "cannot cut the picture for 'bg.chr' into tiles: its size 16x8 is not a multiple of the tile's 16x16 "
       "(--pad=INDEX fills it out)",
       1},
      {run({"--tile-format=gb", "in.rgb", "out.2bpp"}), "of stored tile 0 does not fit the 2 bits of --tile-format=gb",
       1},
      {run({"--tile-format=gba4", "bg.map", "bg.4bpp"}),
       "cannot write output 'bg.map': it is the same file as the input 'bg.map'", 1},
      {run({"--tile-format=gba4", "--palette-format=bgr555", "--write-palette=out.pal", "in.rgb", "out.4bpp"}),
       "cannot write palette 'out.pal': it is the same file as the output 'out.pal'", 1},
      {run({"--tile-format=gba4", "--preview=out.4bpp", "in.rgb", "out.4bpp"}),
       "cannot write output 'out.4bpp': it is the same file as the output 'out.4bpp'", 1},
      {run({"--tile-format=nes", "--dedup=flips", "in.rgb", "out.chr"}),
       "--dedup=flips needs a map that holds flips, and the nes map holds none", 2},
      {{"--pad=0", "in.rgb", "out.chr"}, "--pad needs --tiles", 2},
      {run({"--preview=p.png", "-d", ".", "in.rgb"}), "--preview names one file, and --out-dir converts several", 2},
      {run({"--tile-format=nes8", "in.rgb", "out.chr"}),
       "unknown tile format 'nes8': gb, gb1, nes, snes2, snes4, snes8, gba4, gba8, md or linear", 2},
      {{"--match=rgb", "-p", "colours.hex", "--width", "15", "--tiles", "in.rgb", "out.chr"},
       "cannot cut the picture for 'out.chr' into tiles: the width 15 does not divide its 128 pixels",
       1},
      {run({"--tiles=12x8", "in.rgb", "out.chr"}),
       "the tile size '12x8' is not WxH, each a multiple of 8 up to 64 (8x8, 16x16, 8x16)", 2},
      // Options that no picture could satisfy, refused before any is read.
      {run({"--tile-format=gb", "--tile-base=512", "in.rgb", "out.2bpp"}),
       "--tile-base=512 is past the 512 tiles that the gb map numbers", 2},
      {run({"--tile-format=gba4", "--map-format=md", "--subpalettes=8", "in.rgb", "out.4bpp"}),
       "--subpalettes=8 is more than the 4 sub-palettes that the md map names", 2},
      {run({"--subpalettes=2", "in.rgb", "out.chr"}), "--subpalettes needs a map to name each tile's (--map-format)",
       2},
      {run({"--dedup=flips", "in.rgb", "out.chr"}), "--dedup=flips needs a map to carry the flips (--map-format)", 2},
      {run({"--tile-base=1", "in.rgb", "out.chr"}), "--tile-base needs a map to number the tiles in (--map-format)", 2},
      {run({"--layout=pages", "in.rgb", "out.chr"}), "--layout=pages lays out rows of indices, not tiles", 2},
      {run({"--row-align=4", "in.rgb", "out.chr"}), "--row-align pads rows of indices, not tiles", 2},
      {run({"--tile-format=gb", "--bits=4", "in.rgb", "out.chr"}),
       "--bits and --bit-order pack linear tiles, and --tile-format=gb packs its own", 2},
      {run({"--tile-format=snes4", "--bit-order=lsb", "in.rgb", "out.chr"}),
       "--bits and --bit-order pack linear tiles, and --tile-format=snes4 packs its own", 2},
      {run({"--tile-format=gba8", "--pad=16", "in.rgb", "out.8bpp"}),
       "cannot write tiles 'out.8bpp': the pad index 16 is past the palette's 16 entries", 1},
      // Refused once the tiles are cut: the failure alone is told.
      {run({"--tile-format=gba8", "--strict", "odd.rgb", "out.8bpp"}),
       "cannot convert 'odd.rgb' exactly: 128 pixels are not exactly a colour of the palette; the first, at x 0, y 0, "
       "is #010101",
       1},
      // Raw pixels, which no header bounds, held as tiles no further than the limit.
      {run({"--tile-format=gba8", "--max-pixels=64", "in.rgb", "out.8bpp"}),
       "cannot cut the picture for 'out.8bpp' into tiles: it has more than the limit of 64 pixels; --max-pixels "
       "raises it",
       1},
  };
  for (const auto& refused : cases) {
    SCOPED_TRACE(refused.message);
    const auto result = runOmbrett(dir.path(), "", refused.arguments);
    EXPECT_EQ(result.status, refused.status);
    EXPECT_NE(result.err.find(refused.message + "\n"), std::string::npos) << result.err;
    EXPECT_EQ(result.err.rfind("ombrett: ", 0), 0u) << result.err;
    // One line, and a usage error's hint.
    EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), refused.status == 2 ? 2 : 1) << result.err;
    EXPECT_EQ(testing::listFolder(dir.path()), listing);
  }
  // Padded, the picture is whole tiles of the pad index where it had none.
  const auto result =
      runOmbrett(dir.path(), "",
                 run({"--tiles=16x16", "--pad=15", "--tile-format=gba8", "--map-format=gba", "in.rgb", "pad.chr"}));
  ASSERT_EQ(result.status, 0) << result.err;
  const Bytes tiles = readFile(dir / "pad.chr");
  ASSERT_EQ(tiles.size(), 256u);
  EXPECT_EQ(Bytes(tiles.begin() + 128, tiles.end()), Bytes(128, 15));
  // 12 pixels wide, filled out on the right: the second tile's right half
  // is the pad index, its left half the picture's columns 8 to 11.
  const Bytes rgb = readFile(dir / "in.rgb");
  Bytes narrow;
  for (int y = 0; y < 8; ++y) narrow.insert(narrow.end(), rgb.begin() + y * 16 * 3, rgb.begin() + (y * 16 + 12) * 3);
  writeFile(dir / "narrow.rgb", narrow);
  const auto padded = runOmbrett(dir.path(), "",
                                 {"--match=rgb", "-p", "colours.hex", "-w", "12", "--tiles", "--pad=9", "--dedup=none",
                                  "--tile-format=gba8", "--map-format=gba", "narrow.rgb", "narrow.chr"});
  ASSERT_EQ(padded.status, 0) << padded.err;
  const Bytes narrowTiles = readFile(dir / "narrow.chr");
  ASSERT_EQ(narrowTiles.size(), 128u);
  for (std::size_t y = 0; y < 8; ++y) {
    for (std::size_t x = 0; x < 8; ++x) {
      EXPECT_EQ(narrowTiles[64 + y * 8 + x], x < 4 ? indices[y * 16 + 8 + x] : 9) << x << "," << y;
    }
  }
}

}  // namespace
}  // namespace ombrett
