// GIF and BMP outputs, read back by Pillow and ImageMagick and checked
// against bytes packed by hand; every output type on standard output; and
// --height, which lets a raw picture of unknown length become a picture.
#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "formats.h"
#include "test_support.h"

namespace ombrett {
namespace {

using testing::Bytes;
using testing::readFile;
using testing::runOmbrett;
using testing::runShell;
using testing::writeFile;

constexpr int WIDTH = 13, HEIGHT = 7;

Bytes fromHex(const std::string& hex) {
  Bytes bytes;
  for (std::size_t at = 0; at + 1 < hex.size(); at += 2) {
    bytes.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(at, 2), nullptr, 16)));
  }
  return bytes;
}

Bytes littleEndian(std::uint32_t value, int bytes) {
  Bytes out;
  for (int k = 0; k < bytes; ++k) out.push_back(static_cast<std::uint8_t>(value >> (8 * k)));
  return out;
}

void append(Bytes& to, const Bytes& more) { to.insert(to.end(), more.begin(), more.end()); }

std::string text(const Bytes& bytes) { return {bytes.begin(), bytes.end()}; }

// A picture as Pillow opens it: its mode, size, palette and pixel values
// (for mode P, the indices), and the index it takes for transparent.
struct PillowPicture {
  std::string mode;
  int width = 0, height = 0;
  Bytes palette;
  Bytes pixels;
  std::string transparency;
};

PillowPicture openWithPillow(const std::filesystem::path& folder, const std::string& name) {
  const auto result = runShell(folder,
                               "/usr/bin/python3 -c '\n"
                               "import sys\n"
                               "from PIL import Image\n"
                               "im = Image.open(sys.argv[1])\n"
                               "print(im.mode)\n"
                               "print(im.size[0], im.size[1])\n"
                               "print(bytes(im.getpalette() or []).hex())\n"
                               "print(bytes(im.getdata()).hex())\n"
                               "print(im.info.get(\"transparency\", \"none\"))\n"
                               "' " +
                                   name);
  EXPECT_EQ(result.status, 0) << result.err;
  std::istringstream lines(result.out);
  PillowPicture picture;
  std::string palette, pixels;
  lines >> picture.mode >> picture.width >> picture.height >> palette >> pixels >> picture.transparency;
  picture.palette = fromHex(palette);
  picture.pixels = fromHex(pixels);
  return picture;
}

// ImageMagick's colour map, one line an entry as identify -verbose shows it.
std::string imageMagickColourMap(const std::filesystem::path& folder, const std::string& name) {
  return runShell(folder, "identify -verbose " + name +
                              " | sed -n '/^  Colormap:/,/^  [A-Z]/s/^ *\\([0-9]*: ([0-9,]*)\\).*/\\1/p'")
      .out;
}

std::string colourMapLines(const Bytes& table) {
  std::string lines;
  for (std::size_t entry = 0; entry * 3 < table.size(); ++entry) {
    char line[64];
    std::snprintf(line, sizeof line, "%zu: (%d,%d,%d)", entry, table[3 * entry], table[3 * entry + 1],
                  table[3 * entry + 2]);
    lines += line;
    lines += '\n';
  }
  return lines;
}

class PictureOutputs : public ::testing::Test {
 protected:
  // A palette of `entries` colours, none grey (a reader may take a grey
  // palette for a grey picture), as hex lines in colours.hex, and in.rgb, a
  // picture of `width` x `height` whose pixels are those colours, every entry
  // used: --match=rgb gives each pixel its entry, so the indices are known.
  void makePicture(int entries, int width = WIDTH, int height = HEIGHT) {
    std::mt19937 random(static_cast<unsigned>(entries));
    std::string hex;
    palette.clear();
    for (int entry = 0; entry < entries; ++entry) {
      const Bytes rgb = {static_cast<std::uint8_t>(255 - entry), static_cast<std::uint8_t>(entry * 5 % 256),
                         static_cast<std::uint8_t>(entry % 2 == 0 ? 40 : 200)};
      append(palette, rgb);
      char line[8];
      std::snprintf(line, sizeof line, "%02x%02x%02x", rgb[0], rgb[1], rgb[2]);
      hex += std::string(line) + "\n";
    }
    writeFile(dir / "colours.hex", Bytes(hex.begin(), hex.end()));
    indices.clear();
    Bytes pixels;
    for (int pixel = 0; pixel < width * height; ++pixel) {
      const int entry = pixel < entries ? pixel : static_cast<int>(random() % static_cast<unsigned>(entries));
      indices.push_back(static_cast<std::uint8_t>(entry));
      pixels.insert(pixels.end(), palette.begin() + 3 * entry, palette.begin() + 3 * entry + 3);
    }
    writeFile(dir / "in.rgb", pixels);
  }
  testing::RunResult convert(const std::vector<std::string>& more, int width = WIDTH) {
    std::vector<std::string> arguments = {"--match=rgb", "-p", "colours.hex", "--width", std::to_string(width)};
    arguments.insert(arguments.end(), more.begin(), more.end());
    return runOmbrett(dir.path(), "", arguments);
  }
  // The colours of the indices, looked up in the palette.
  Bytes coloursOf(const Bytes& of) const {
    Bytes colours;
    for (const std::uint8_t index : of)
      colours.insert(colours.end(), palette.begin() + 3 * index, palette.begin() + 3 * index + 3);
    return colours;
  }
  // ImageMagick's pixels of a picture in the folder, as RGB.
  Bytes imageMagickColours(const std::string& name) {
    EXPECT_EQ(testing::imageMagick(dir.path(), name + " -depth 8 rgb:seen.rgb"), 0);
    return readFile(dir / "seen.rgb");
  }

  testing::TempDir dir;
  Bytes palette;
  Bytes indices;
};

// Pillow gives back every index of a GIF and a BMP of any palette size,
// and the palette as the colour table; ImageMagick shows every pixel in the
// colour of its entry.
TEST_F(PictureOutputs, GifAndBmpKeepTheIndicesAndThePalette) {
  for (const std::string kind : {"gif", "bmp"}) {
    for (const int entries : {2, 3, 5, 16, 17, 256}) {
      SCOPED_TRACE(kind + " of " + std::to_string(entries));
      makePicture(entries);
      const auto result = convert({"in.rgb", "out." + kind});
      ASSERT_EQ(result.status, 0) << result.err;
      const PillowPicture seen = openWithPillow(dir.path(), "out." + kind);
      EXPECT_EQ(seen.mode, "P");
      EXPECT_EQ(seen.width, WIDTH);
      EXPECT_EQ(seen.height, HEIGHT);
      EXPECT_EQ(seen.pixels, indices);
      ASSERT_GE(seen.palette.size(), palette.size());
      EXPECT_EQ(Bytes(seen.palette.begin(), seen.palette.begin() + static_cast<std::ptrdiff_t>(palette.size())),
                palette);
      EXPECT_EQ(imageMagickColours("out." + kind), coloursOf(indices));
    }
  }
}

// A GIF's colour table is the palette padded with black to a power of two,
// of 2 entries at least, as its header says; the image follows it, then the
// trailer. Packed by hand: the header, the table and the image descriptor.
TEST_F(PictureOutputs, AGifColourTableIsPaddedToAPowerOfTwo) {
  const struct {
    int entries;
    int tableBits;
  } cases[] = {{1, 1}, {2, 1}, {3, 2}, {5, 3}, {16, 4}, {17, 5}, {200, 8}, {256, 8}};
  for (const auto& test : cases) {
    SCOPED_TRACE(test.entries);
    makePicture(test.entries);
    ASSERT_EQ(convert({"in.rgb", "out.gif"}).status, 0);
    Bytes table = palette;
    table.resize(std::size_t{3} << test.tableBits, 0);
    Bytes head = {'G', 'I', 'F', '8', '7', 'a', WIDTH, 0, HEIGHT, 0};
    // A global colour table of 8-bit colours, unsorted, of 2^tableBits entries.
    head.push_back(static_cast<std::uint8_t>(0xf0 | (test.tableBits - 1)));
    head.insert(head.end(), {0, 0});  // background entry 0, no aspect ratio
    append(head, table);
    head.insert(head.end(), {0x2c, 0, 0, 0, 0, WIDTH, 0, HEIGHT, 0, 0});     // the whole picture, no table of its own
    head.push_back(static_cast<std::uint8_t>(std::max(2, test.tableBits)));  // the LZW code size
    const Bytes gif = readFile(dir / "out.gif");
    ASSERT_GT(gif.size(), head.size());
    EXPECT_EQ(Bytes(gif.begin(), gif.begin() + static_cast<std::ptrdiff_t>(head.size())), head);
    EXPECT_EQ(gif.back(), 0x3b);
    EXPECT_EQ(imageMagickColourMap(dir.path(), "out.gif"), colourMapLines(table));
  }
  // --bits cuts the table to what the bits name; an index past it is refused.
  makePicture(5);
  ASSERT_EQ(convert({"--bits=4", "in.rgb", "four.gif"}).status, 0);
  EXPECT_EQ(readFile(dir / "four.gif")[10], 0xf2);
  const auto result = convert({"--bits=2", "in.rgb", "two.gif"});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err,
            "ombrett: cannot write output 'two.gif': the pixel (4, 0) has the index 4, which does not fit in 2 bits "
            "(--bits takes a palette of at most 4 entries)\n");
  EXPECT_FALSE(std::filesystem::exists(dir / "two.gif"));
}

// A picture of 3 x 2 as a BMP of 1, 4 and 8 bits, chosen by the palette's
// size (at most 2, at most 16, more entries), every byte packed by hand:
// the file header, BITMAPINFOHEADER, the table (blue, green, red, 0), then
// the rows top down (a negative height), padded to 4 bytes.
TEST_F(PictureOutputs, ABmpIsPackedAsItsBitsSay) {
  const struct {
    int entries;
    Bytes indices;
    int bits;
    Bytes rows;
  } cases[] = {
      {2, {0, 1, 1, 1, 0, 1}, 1, {0b01100000, 0, 0, 0, 0b10100000, 0, 0, 0}},
      {5, {0, 3, 4, 2, 1, 0}, 4, {0x03, 0x40, 0, 0, 0x21, 0x00, 0, 0}},
      {17, {16, 0, 5, 1, 2, 3}, 8, {16, 0, 5, 0, 1, 2, 3, 0}},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.bits);
    makePicture(test.entries, 3, 2);
    Bytes pixels;
    for (const std::uint8_t index : test.indices)
      append(pixels, Bytes(palette.begin() + 3 * index, palette.begin() + 3 * index + 3));
    writeFile(dir / "in.rgb", pixels);
    ASSERT_EQ(convert({"in.rgb", "out.bmp"}, 3).status, 0);
    const auto table = static_cast<std::uint32_t>(4 * test.entries);
    Bytes bmp = {'B', 'M'};
    append(bmp, littleEndian(14 + 40 + table + 8, 4));  // the file's bytes
    append(bmp, littleEndian(0, 4));
    append(bmp, littleEndian(14 + 40 + table, 4));  // where the rows begin
    append(bmp, littleEndian(40, 4));
    append(bmp, littleEndian(3, 4));
    append(bmp, Bytes{0xfe, 0xff, 0xff, 0xff});  // -2: top down
    append(bmp, littleEndian(1, 2));
    append(bmp, littleEndian(static_cast<std::uint32_t>(test.bits), 2));
    append(bmp, littleEndian(0, 4));     // not compressed
    append(bmp, littleEndian(8, 4));     // the rows' bytes
    append(bmp, littleEndian(2835, 4));  // 72 dots an inch
    append(bmp, littleEndian(2835, 4));
    append(bmp, littleEndian(static_cast<std::uint32_t>(test.entries), 4));
    append(bmp, littleEndian(0, 4));
    for (int entry = 0; entry < test.entries; ++entry) {
      bmp.insert(bmp.end(), {palette[3 * entry + 2], palette[3 * entry + 1], palette[3 * entry], 0});
    }
    append(bmp, test.rows);
    EXPECT_EQ(readFile(dir / "out.bmp"), bmp);
  }
  // --bits chooses the depth, 8 too, but for the 2 bits that a BMP has not.
  makePicture(2);
  for (const int bits : {4, 8}) {
    const std::string name = std::to_string(bits) + ".bmp";
    ASSERT_EQ(convert({"--bits=" + std::to_string(bits), "in.rgb", name}).status, 0);
    EXPECT_EQ(readFile(dir / name)[28], bits);
    EXPECT_EQ(openWithPillow(dir.path(), name).pixels, indices);
  }
  const auto result = convert({"--bits=2", "in.rgb", "two.bmp"});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, "ombrett: cannot write the BMP 'two.bmp': a BMP takes 1, 4 or 8 bits an index, not 2\n");
  EXPECT_FALSE(std::filesystem::exists(dir / "two.bmp"));
}

// The transparent entry is marked in a Graphic Control Extension, which
// makes the GIF a GIF89a: the pixels transparent in the input take it, and
// ImageMagick shows every pixel of that entry transparent.
TEST_F(PictureOutputs, AGifMarksTheTransparentEntry) {
  makePicture(5);
  constexpr std::uint8_t ENTRY = 2;
  const Bytes rgb = readFile(dir / "in.rgb");
  Bytes rgba;
  Bytes expected = indices;
  for (std::size_t pixel = 0; pixel < indices.size(); ++pixel) {
    append(rgba, Bytes(rgb.begin() + 3 * static_cast<std::ptrdiff_t>(pixel),
                       rgb.begin() + 3 * static_cast<std::ptrdiff_t>(pixel) + 3));
    const bool hidden = pixel % 3 == 1;
    rgba.push_back(hidden ? 0 : 255);
    if (hidden) expected[pixel] = ENTRY;
  }
  writeFile(dir / "in.rgba", rgba);
  ASSERT_EQ(testing::imageMagick(dir.path(), "-size 13x7 -depth 8 rgba:in.rgba in.png"), 0);
  const auto result = convert({"--transparent=" + std::to_string(ENTRY), "in.png", "out.gif"});
  ASSERT_EQ(result.status, 0) << result.err;
  const Bytes gif = readFile(dir / "out.gif");
  const Bytes version = {'G', 'I', 'F', '8', '9', 'a'};
  // After the header and the table of 8 entries: the extension, transparent
  // entry ENTRY and no delay, then the image.
  const Bytes control = {0x21, 0xf9, 4, 0x01, 0, 0, ENTRY, 0, 0x2c};
  ASSERT_GT(gif.size(), 13u + 24 + control.size());
  EXPECT_EQ(Bytes(gif.begin(), gif.begin() + 6), version);
  EXPECT_EQ(Bytes(gif.begin() + 13 + 24, gif.begin() + 13 + 24 + static_cast<std::ptrdiff_t>(control.size())), control);
  const PillowPicture seen = openWithPillow(dir.path(), "out.gif");
  EXPECT_EQ(seen.pixels, expected);
  EXPECT_EQ(seen.transparency, std::to_string(ENTRY));
  ASSERT_EQ(testing::imageMagick(dir.path(), "out.gif -alpha extract -depth 8 gray:alpha.raw"), 0);
  Bytes alpha;
  for (const std::uint8_t index : expected) alpha.push_back(index == ENTRY ? 0 : 255);
  EXPECT_EQ(readFile(dir / "alpha.raw"), alpha);
  // Without a transparent entry the GIF stays a GIF87a, with no extension.
  ASSERT_EQ(convert({"in.rgb", "plain.gif"}).status, 0);
  const Bytes plain = readFile(dir / "plain.gif");
  EXPECT_EQ(plain[4], '7');
  EXPECT_EQ(plain[13 + 24], 0x2c);
}

// A BMP's rows are packed and padded as the format says, a GIF's a byte a
// pixel: the layouts of displays are refused on the command line.
TEST_F(PictureOutputs, LayoutsOtherThanTheFormatsAreRefused) {
  makePicture(2);
  const std::string gif =
      "a GIF is stored in rows of a byte a pixel, not laid out by --layout, --bit-order or --row-align";
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"--bit-order=lsb", "--bits=1", "in.rgb", "out.bmp"},
       "the BMP 'out.bmp': a BMP packs its pixels from the most significant bit, not --bit-order=lsb"},
      {{"--row-align=4", "in.rgb", "out.bmp"},
       "the BMP 'out.bmp': a BMP's rows are padded to 4 bytes and no further, not --row-align"},
      {{"--layout=pages", "in.rgb", "out.bmp"}, "the BMP 'out.bmp': a BMP is stored in rows, not in --layout=pages"},
      {{"--layout=pages", "in.rgb", "out.gif"}, "the GIF 'out.gif': " + gif},
      {{"--bit-order=lsb", "--bits=1", "in.rgb", "out.gif"}, "the GIF 'out.gif': " + gif},
      {{"--row-align=2", "in.rgb", "out.gif"}, "the GIF 'out.gif': " + gif},
  };
  for (const auto& [arguments, err] : cases) {
    SCOPED_TRACE(arguments.front());
    const auto result = convert(arguments);
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.err, "ombrett: cannot write " + err + "\nTry 'ombrett --help'.\n");
    EXPECT_FALSE(std::filesystem::exists(dir / arguments.back()));
  }
}

// A picture too large for the format is refused before anything is written.
TEST_F(PictureOutputs, PicturesPastTheFormatsLimitsAreRefused) {
  makePicture(2, 65536, 1);
  auto result = convert({"in.rgb", "wide.gif"}, 65536);
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err,
            "ombrett: cannot write the GIF 'wide.gif': a picture of 65536 x 1 pixels is more than the 65535 columns "
            "and rows a GIF may have\n");
  EXPECT_FALSE(std::filesystem::exists(dir / "wide.gif"));
  // 600,000,000 rows of 33 pixels at 1 bit, 8 bytes each: past the 4 GiB a BMP counts.
  result = runShell(dir.path(),
                    "head -c 99 in.rgb | \"$OMBRETT\" --match=rgb -p colours.hex --width 33 --height "
                    "600000000 - tall.bmp");
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err,
            "ombrett: cannot write the BMP 'tall.bmp': its 4800000062 bytes are more than the 4294967295 a BMP "
            "file may have\n");
  EXPECT_FALSE(std::filesystem::exists(dir / "tall.bmp"));
}

// -t writes standard output as that type, byte for byte the file that a
// name of the type's extension gets; without it standard output is raw.
TEST_F(PictureOutputs, StandardOutputTakesTheType) {
  makePicture(16);
  for (const OutputType& type : OUTPUT_TYPES) {
    SCOPED_TRACE(type.name);
    if (std::string_view(type.name) == "c") continue;  // its header needs a file beside it: refused
    const std::string file = std::string("out") + type.extension;
    ASSERT_EQ(convert({"--c-name=out", "in.rgb", file}).status, 0);
    const auto piped = convert({"--c-name=out", "-t", type.name, "in.rgb", "-"});
    ASSERT_EQ(piped.status, 0) << piped.err;
    EXPECT_EQ(piped.out, text(readFile(dir / file)));
  }
  const auto raw = convert({"in.rgb", "-"});
  EXPECT_EQ(raw.out, text(indices));
  // Through a pipe into ImageMagick.
  const auto result = runShell(dir.path(),
                               "\"$OMBRETT\" --match=rgb -p colours.hex --width 13 -t png in.rgb - | "
                               "/usr/bin/convert png:- -depth 8 rgb:seen.rgb");
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(readFile(dir / "seen.rgb"), coloursOf(indices));
}

// --height makes a raw picture from a pipe a picture: exactly width x
// height pixels (a last pixel short of a byte or two completed, as any is);
// fewer or more fail, naming the counts, and leave no file behind. Where
// the length is known, a --height that disagrees is refused.
TEST_F(PictureOutputs, HeightLetsAPipeBecomeAPicture) {
  makePicture(16);
  const std::string run = "\"$OMBRETT\" --match=rgb -p colours.hex --width 13 --height 7 - ";
  const struct {
    std::string feed;
    std::string err;
  } cases[] = {
      {"cat in.rgb", ""},
      {"head -c 272 in.rgb", ""},
      {"head -c 270 in.rgb",
       "ombrett: cannot convert standard input: it ends after 90 pixels, before the 91 of 13 x 7 that --height "
       "gives\n"},
      {"head -c 10 in.rgb",
       "ombrett: cannot convert standard input: it ends after 4 pixels, before the 91 of 13 x 7 that --height "
       "gives\n"},
      {"cat in.rgb in.rgb",
       "ombrett: cannot convert standard input: it goes on past the 91 pixels of 13 x 7 that --height gives\n"},
      {"(cat in.rgb; printf x)",
       "ombrett: cannot convert standard input: it goes on past the 91 pixels of 13 x 7 that --height gives\n"},
  };
  for (const std::string kind : {"png", "gif", "bmp"}) {
    for (const auto& test : cases) {
      SCOPED_TRACE(kind + ": " + test.feed);
      const auto result = runShell(dir.path(), test.feed + " | " + run + "out." + kind);
      EXPECT_EQ(result.err, test.err);
      EXPECT_EQ(result.status, test.err.empty() ? 0 : 1);
      if (test.err.empty()) {
        // The last pixel cut short is completed with blanks: its entry is another.
        const Bytes seen = openWithPillow(dir.path(), "out." + kind).pixels;
        ASSERT_EQ(seen.size(), indices.size());
        EXPECT_EQ(Bytes(seen.begin(), seen.end() - 1), Bytes(indices.begin(), indices.end() - 1));
      } else {
        EXPECT_FALSE(std::filesystem::exists(dir / ("out." + kind)));
      }
      std::filesystem::remove(dir / ("out." + kind));
    }
  }
  // From a pipe to a pipe.
  auto result = runShell(dir.path(), "cat in.rgb | " + run + "-t gif - | /usr/bin/convert gif:- -depth 8 rgb:seen.rgb");
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(readFile(dir / "seen.rgb"), coloursOf(indices));
  // A known length must agree; a raw picture's height needs its width.
  result = convert({"--height", "8", "in.rgb", "out.png"});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err,
            "ombrett: cannot convert 'in.rgb': it has 91 pixels, not the 104 of 13 x 8 that --height gives\n");
  result = runShell(dir.path(), "cat in.rgb | \"$OMBRETT\" -p colours.hex --match=rgb --height 7 - out.png");
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, "ombrett: cannot convert standard input: --height needs the picture's width (--width)\n");
  EXPECT_FALSE(std::filesystem::exists(dir / "out.png"));
}

}  // namespace
}  // namespace ombrett
