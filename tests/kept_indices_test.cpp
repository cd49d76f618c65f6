// An indexed PNG whose colour map is the palette, or its first entries, keeps
// every pixel's index as it stands, equal colours at different entries too,
// in every output; --palette=input makes the colour map the palette; a strict
// run fails on an index the palette cannot keep; any other colour map is
// matched by colour. The PNG outputs' indices are read by ImageMagick.
#include <gtest/gtest.h>
#include <zlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "test_support.h"

namespace ombrett {
namespace {

using testing::Bytes;
using testing::IndexedPicture;
using testing::readFile;
using testing::runOmbrett;
using testing::runShell;
using testing::writeFile;

// Entries 0 and 3 are one colour.
const Bytes DUPLICATES = {10, 20, 30, 200, 0, 0, 0, 200, 0, 10, 20, 30};
const std::string DUPLICATES_HEX = "0a141e\nc80000\n00c800\n0a141e\n";
// Two rows of five; index 3 stands where matching by colour gives 0.
const IndexedPicture PICTURE = {5, 2, 8, DUPLICATES, {0, 1, 2, 3, 3, 2, 1, 0, 3, 3}};

Bytes textBytes(const std::string& text) { return Bytes(text.begin(), text.end()); }

// What ImageMagick reads from an indexed PNG: its colour map and alphas as
// the PLTE and tRNS chunks hold them, and each pixel's index, read as the
// grey of the same file whose colour map is a ramp, entry n (n, n, n).
struct ReadBack {
  Bytes colourMap;
  Bytes alphas;
  Bytes indices;
  int bitDepth = 0;
};

ReadBack readBack(const testing::TempDir& dir, const std::string& name) {
  Bytes png = readFile(dir / name);
  ReadBack read;
  if (png.size() < 33) return read;
  read.bitDepth = png[24];
  const auto be32 = [&](std::size_t at) {
    return std::uint32_t{png[at]} << 24 | std::uint32_t{png[at + 1]} << 16 | std::uint32_t{png[at + 2]} << 8 |
           png[at + 3];
  };
  for (std::size_t at = 8; at + 12 <= png.size(); at += 12 + be32(at)) {
    const std::string type(png.begin() + static_cast<std::ptrdiff_t>(at) + 4,
                           png.begin() + static_cast<std::ptrdiff_t>(at) + 8);
    const std::uint32_t length = be32(at);
    const auto data = png.begin() + static_cast<std::ptrdiff_t>(at) + 8;
    if (type == "tRNS") read.alphas.assign(data, data + length);
    if (type != "PLTE") continue;
    read.colourMap.assign(data, data + length);
    for (std::uint32_t entry = 0; entry < length / 3; ++entry) {
      std::fill_n(data + 3 * entry, 3, static_cast<std::uint8_t>(entry));
    }
    const auto crc = static_cast<std::uint32_t>(crc32(0, png.data() + at + 4, length + 4));
    for (int byte = 0; byte < 4; ++byte)
      png[at + 8 + length + byte] = static_cast<std::uint8_t>(crc >> (24 - 8 * byte));
  }
  writeFile(dir / "ramp.png", png);
  if (testing::imageMagick(dir.path(), "ramp.png -depth 8 gray:ramp.gray") == 0) {
    read.indices = readFile(dir / "ramp.gray");
  }
  return read;
}

// The arrays of a C source output, compiled and written out: the indices,
// then the palette's bytes.
Bytes compiledArrays(const testing::TempDir& dir, const std::string& name) {
  const std::string program = "#include <stdio.h>\n#include \"" + name + ".h\"\nint main(void) {\n  fwrite(" + name +
                              ", 1, sizeof " + name + ", stdout);\n  fwrite(" + name + "_palette, 1, sizeof " + name +
                              "_palette, stdout);\n  return 0;\n}\n";
  writeFile(dir / "print.c", textBytes(program));
  const auto result = runShell(dir.path(), "cc -std=c99 -Wall -Werror print.c -o print && ./print > printed.bin");
  EXPECT_EQ(result.status, 0) << result.err;
  return readFile(dir / "printed.bin");
}

Bytes joined(Bytes first, const Bytes& second) {
  first.insert(first.end(), second.begin(), second.end());
  return first;
}

class KeptIndices : public ::testing::Test {
 protected:
  void SetUp() override {
    writeFile(dir / "dup.png", testing::encodeIndexedPng(PICTURE));
    writeFile(dir / "dup.hex", textBytes(DUPLICATES_HEX));
    writeFile(dir / "old.idx", old);
  }
  // The run fails with `message`, writing nothing and keeping the old output.
  void expectRefused(const std::vector<std::string>& arguments, int status, const std::string& message) {
    const auto listing = testing::listFolder(dir.path());
    const auto result = runOmbrett(dir.path(), "", arguments);
    EXPECT_EQ(result.status, status);
    EXPECT_EQ(result.err, message);
    EXPECT_EQ(testing::listFolder(dir.path()), listing);
    EXPECT_EQ(readFile(dir / "old.idx"), old);
  }

  testing::TempDir dir;
  const Bytes old{7, 7, 7};
};

// Raw, PNG and C outputs alike keep index 3, whatever the matching, with the
// palette in use as the PNG's colour map, the C palette and the palette
// written back.
TEST_F(KeptIndices, EveryOutputKeepsTheIndices) {
  const std::string longerHex = DUPLICATES_HEX + "ffffff\n0a141e\n";
  writeFile(dir / "longer.hex", textBytes(longerHex));
  const Bytes longer = joined(DUPLICATES, {255, 255, 255, 10, 20, 30});
  struct Case {
    std::vector<std::string> options;
    const Bytes& palette;
    const std::string& paletteText;
    std::string warning;
  };
  const Case cases[] = {
      {{"-p", "dup.hex"}, DUPLICATES, DUPLICATES_HEX, ""},
      {{"-p", "dup.hex", "--match=oklab"}, DUPLICATES, DUPLICATES_HEX, ""},
      {{"--palette=input"}, DUPLICATES, DUPLICATES_HEX, ""},
      {{"-p", "input", "--strict", "--match=rgb"}, DUPLICATES, DUPLICATES_HEX, ""},
      // The colour map is the palette's first four entries.
      {{"-p", "longer.hex", "--match=rgb", "--strict"}, longer, longerHex, ""},
      {{"-p", "dup.hex", "--dither=ordered"},
       DUPLICATES,
       DUPLICATES_HEX,
       "ombrett: warning: input 'dup.png' keeps its indices (its colour map is the palette's), so --dither does "
       "nothing to it\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.options));
    for (const std::string output : {"out.idx", "out.png", "out.h"}) {
      SCOPED_TRACE(output);
      std::vector<std::string> arguments = c.options;
      arguments.insert(arguments.end(), {"--write-palette", "used.hex", "dup.png", output});
      const auto result = runOmbrett(dir.path(), "", arguments);
      ASSERT_EQ(result.status, 0) << result.err;
      EXPECT_EQ(result.err, c.warning);
      EXPECT_EQ(readFile(dir / "used.hex"), textBytes(c.paletteText));
    }
    EXPECT_EQ(readFile(dir / "out.idx"), PICTURE.indices);
    const ReadBack png = readBack(dir, "out.png");
    EXPECT_EQ(png.colourMap, c.palette);
    EXPECT_EQ(png.indices, PICTURE.indices);
    EXPECT_EQ(compiledArrays(dir, "out"), joined(PICTURE.indices, c.palette));
  }
}

// An indexed PNG of every bit depth, interlaced or not, small or large
// enough to be converted on threads, its last entry the colour of its first,
// keeps its indices, raw and in a PNG of its own depth.
TEST_F(KeptIndices, EveryBitDepthOfTheInputKeepsItsIndices) {
  const struct {
    int depth, width, height;
    bool interlaced;
  } cases[] = {{1, 13, 3, false}, {2, 13, 3, false}, {4, 13, 3, true}, {8, 13, 3, false}, {8, 1200, 1200, false}};
  for (const auto& made : cases) {
    SCOPED_TRACE(std::to_string(made.depth) + " bits, " + std::to_string(made.width) + " wide");
    const int entries = 1 << made.depth;
    IndexedPicture picture{made.width, made.height, made.depth, {}, {}};
    for (int entry = 0; entry < entries; ++entry) {
      const int colour = entry == entries - 1 ? 0 : entry;
      picture.colourMap.insert(picture.colourMap.end(), {static_cast<std::uint8_t>(colour * 7 % 256),
                                                         static_cast<std::uint8_t>(255 - colour), 40});
    }
    for (int pixel = 0; pixel < made.width * made.height; ++pixel)
      picture.indices.push_back(static_cast<std::uint8_t>((pixel * 5 + pixel / made.width) % entries));
    writeFile(dir / "deep.png", testing::encodeIndexedPng(picture, made.interlaced));
    const std::string bits = "--bits=" + std::to_string(made.depth);
    const auto result = runShell(dir.path(), "\"$OMBRETT\" -p input deep.png deep.idx && \"$OMBRETT\" -p input " +
                                                 bits + " deep.png deep-out.png");
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(readFile(dir / "deep.idx"), picture.indices);
    const ReadBack png = readBack(dir, "deep-out.png");
    EXPECT_EQ(png.bitDepth, made.depth);
    EXPECT_EQ(png.colourMap, picture.colourMap);
    EXPECT_EQ(png.indices, picture.indices);
  }
}

// Transparent pixels keep their indices too: the picture's alpha is not
// read, so a palette without a transparent entry takes them, and with
// --palette=input the colour map's first wholly transparent entry is the
// transparent one, or the entry --transparent names.
TEST_F(KeptIndices, TransparentPixelsKeepTheirIndices) {
  // Entry 3, of entry 0's colour, is wholly transparent.
  writeFile(dir / "clear.png", testing::encodeIndexedPng(PICTURE, false, {255, 255, 255, 0}));
  const struct {
    std::vector<std::string> options;
    Bytes alphas;            // the output's tRNS
    std::string definition;  // the C source's transparent entry
  } cases[] = {
      {{"-p", "input"}, {255, 255, 255, 0}, "#define out_TRANSPARENT 3\n"},
      {{"-p", "input", "--transparent=1"}, {255, 0}, "#define out_TRANSPARENT 1\n"},
      {{"-p", "dup.hex"}, {}, ""},
  };
  for (const auto& kept : cases) {
    SCOPED_TRACE(::testing::PrintToString(kept.options));
    for (const std::string output : {"out.png", "out.h"}) {
      std::vector<std::string> arguments = kept.options;
      arguments.insert(arguments.end(), {"clear.png", output});
      const auto result = runOmbrett(dir.path(), "", arguments);
      ASSERT_EQ(result.status, 0) << result.err;
    }
    const ReadBack png = readBack(dir, "out.png");
    EXPECT_EQ(png.indices, PICTURE.indices);
    EXPECT_EQ(png.alphas, kept.alphas);
    const Bytes source = readFile(dir / "out.h");
    const std::string text(source.begin(), source.end());
    const std::size_t at = text.find("#define out_TRANSPARENT");
    EXPECT_EQ(at == std::string::npos ? "" : text.substr(at, text.find('\n', at) + 1 - at), kept.definition);
  }
  // ImageMagick shows the pixels of index 3 transparent.
  ASSERT_EQ(runOmbrett(dir.path(), "", {"-p", "input", "clear.png", "out.png"}).status, 0);
  ASSERT_EQ(testing::imageMagick(dir.path(), "out.png -alpha extract -depth 8 gray:alpha.gray"), 0);
  EXPECT_EQ(readFile(dir / "alpha.gray"), (Bytes{255, 255, 255, 0, 0, 255, 255, 255, 0, 0}));
}

// A strict run fails on the first index the palette cannot keep, naming it
// and why; nothing is written.
TEST_F(KeptIndices, StrictFailsOnAnIndexThePaletteCannotKeep) {
  // Indices 5 and 6 stand past the four colours of the map.
  const IndexedPicture past = {5, 2, 8, DUPLICATES, {0, 1, 5, 3, 3, 2, 1, 0, 6, 3}};
  writeFile(dir / "past.png", testing::encodeIndexedPng(past));
  writeFile(dir / "other.hex", textBytes("0a141e\nc80000\n00c801\n0a141e\n"));
  writeFile(dir / "short.hex", textBytes("0a141e\nc80000\n00c800\n"));
  const std::string cannot = "ombrett: cannot convert ";
  const std::string pastWarning =
      "ombrett: warning: input 'past.png' has colour indices past its 4 colours; they are taken as its first\n";
  const struct {
    std::vector<std::string> arguments;
    std::string message;
  } cases[] = {
      {{"--strict", "-p", "input", "past.png", "old.idx"},
       pastWarning + cannot +
           "'past.png' exactly: the palette cannot keep the indices of 2 pixels; the first, at x 2, y 0, is index 5, "
           "past the picture's 4 colours\n"},
      {{"--strict", "-p", "dup.hex", "past.png", "old.idx"},
       pastWarning + cannot +
           "'past.png' exactly: the palette cannot keep the indices of 2 pixels; the first, at x 2, y 0, is index 5, "
           "past the picture's 4 colours\n"},
      // Entry 2 differs.
      {{"--strict", "--match=rgb", "-p", "other.hex", "dup.png", "old.idx"},
       cannot +
           "'dup.png' exactly: the palette cannot keep the indices of 2 pixels; the first, at x 2, y 0, is index 2, "
           "#00C800 in the picture and #00C801 in the palette\n"},
      // Every colour is an entry's, but index 3 is past the palette.
      {{"--strict", "--match=rgb", "-p", "short.hex", "dup.png", "old.idx"},
       cannot +
           "'dup.png' exactly: the palette cannot keep the indices of 4 pixels; the first, at x 3, y 0, is index 3, "
           "past the palette's 3 entries\n"},
  };
  for (const auto& refused : cases) {
    SCOPED_TRACE(refused.arguments[2]);
    expectRefused(refused.arguments, 1, refused.message);
  }
  // Not strict, an index past the colour map is taken as the first colour's.
  const auto result = runOmbrett(dir.path(), "", {"-p", "input", "past.png", "past.idx"});
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.err, pastWarning);
  EXPECT_EQ(readFile(dir / "past.idx"), (Bytes{0, 1, 0, 3, 3, 2, 1, 0, 0, 3}));
}

// A colour map that is not the palette's first entries is matched by colour,
// as a picture of the same colours is.
TEST_F(KeptIndices, AColourMapThatIsNotThePalettesIsMatched) {
  writeFile(dir / "swapped.hex", textBytes("c80000\n0a141e\n00c800\n"));
  writeFile(dir / "RGB.PAL", testing::toBytes(testing::wellFormedPalette()));
  Bytes colours;
  for (const std::uint8_t index : PICTURE.indices) {
    colours.insert(colours.end(), DUPLICATES.begin() + 3 * index, DUPLICATES.begin() + 3 * index + 3);
  }
  const struct {
    std::vector<std::string> options;
    Bytes expected;
  } cases[] = {
      {{"--match=rgb", "-p", "swapped.hex"}, {1, 0, 2, 1, 1, 2, 0, 1, 1, 1}},
      {{}, testing::referenceConversion(colours, testing::wellFormedPalette())},
  };
  for (const auto& matched : cases) {
    SCOPED_TRACE(matched.options.empty() ? "levels" : matched.options.back());
    std::vector<std::string> arguments = matched.options;
    arguments.insert(arguments.end(), {"dup.png", "out.idx"});
    const auto result = runOmbrett(dir.path(), "", arguments);
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(readFile(dir / "out.idx"), matched.expected);
  }
}

// --palette=input needs an indexed PNG, and keeps every index, so dithering
// and a palette without an input are refused on the command line.
TEST_F(KeptIndices, PaletteInputNeedsAnIndexedPng) {
  writeFile(dir / "in.rgb", Bytes(30, 9));
  ASSERT_EQ(testing::imageMagick(dir.path(), "-size 4x2 xc:red -define png:color-type=2 colour.png"), 0);
  const std::string tryHelp = "Try 'ombrett --help'.\n";
  const std::string needs = "--palette=input needs an indexed PNG, its colour map the palette\n";
  const struct {
    std::vector<std::string> arguments;
    int status;
    std::string message;
  } cases[] = {
      {{"-p", "input", "in.rgb", "old.idx"}, 1, "ombrett: cannot convert 'in.rgb': " + needs},
      {{"--palette=input", "colour.png", "old.idx"}, 1, "ombrett: cannot convert 'colour.png': " + needs},
      {{"--palette=input", "--dither", "dup.png", "old.idx"},
       2,
       "ombrett: --palette=input and --dither exclude each other: the picture keeps its indices\n" + tryHelp},
      {{"--palette=input", "--write-palette", "used.hex"},
       2,
       "ombrett: --palette=input takes the palette from an input: name the input and an output\n" + tryHelp},
      {{"-d", ".", "--palette=input", "--write-palette", "used.hex", "dup.png"},
       2,
       "ombrett: --palette=input gives each picture of --out-dir its own palette: --write-palette has none to "
       "write\n" +
           tryHelp},
  };
  for (const auto& refused : cases) {
    SCOPED_TRACE(refused.arguments[2]);
    expectRefused(refused.arguments, refused.status, refused.message);
  }
}

// In a batch each picture keeps its own indices, with --palette=input its
// own colour map as the palette, and a true-colour picture beside them is
// matched.
TEST_F(KeptIndices, EachPictureOfABatchKeepsItsOwn) {
  const IndexedPicture other = {3, 1, 8, {1, 2, 3, 9, 9, 9, 1, 2, 3}, {2, 1, 0}};
  writeFile(dir / "other.png", testing::encodeIndexedPng(other));
  ASSERT_EQ(testing::imageMagick(dir.path(), "-size 2x1 xc:'#C80000' -define png:color-type=2 red.png"), 0);
  std::filesystem::create_directory(dir / "own");
  std::filesystem::create_directory(dir / "file");
  const auto result = runShell(dir.path(),
                               "\"$OMBRETT\" -q -d own -t png -p input dup.png other.png && "
                               "\"$OMBRETT\" -q -d file --match=rgb -p dup.hex dup.png red.png");
  ASSERT_EQ(result.status, 0) << result.err;
  const ReadBack dup = readBack(dir, "own/dup.png");
  EXPECT_EQ(dup.colourMap, DUPLICATES);
  EXPECT_EQ(dup.indices, PICTURE.indices);
  const ReadBack own = readBack(dir, "own/other.png");
  EXPECT_EQ(own.colourMap, other.colourMap);
  EXPECT_EQ(own.indices, other.indices);
  EXPECT_EQ(readFile(dir / "file" / "dup.idx"), PICTURE.indices);
  EXPECT_EQ(readFile(dir / "file" / "red.idx"), (Bytes{1, 1}));
}

}  // namespace
}  // namespace ombrett
