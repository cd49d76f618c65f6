// The palette readers on each kind of file, taken for what it is: a text
// palette by its form before its size, whatever an editor leaves at its end;
// the program's own palettes of every size read back as themselves; raw
// entries that happen to be text still raw; pictures refused with how to
// make a palette of them; Microsoft's RIFF palette; a swatch scaled up.
#include "palette_files.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "errors.h"
#include "memory_services.h"
#include "palette_writers.h"
#include "test_support.h"

namespace ombrett {
namespace {

using namespace std::string_literals;
using testing::Bytes;
using testing::readFile;

Bytes bytesOf(const std::string& text) { return Bytes(text.begin(), text.end()); }

Bytes entriesOf(const Palette& palette) {
  return Bytes(palette.colours.begin(), palette.colours.begin() + std::ptrdiff_t{3} * palette.entries);
}

// What the readers say of a file that they refuse, or "" where they take it.
std::string refusal(const Bytes& file, const std::string& name) {
  try {
    readPaletteFile(file, name);
  } catch (const Error& error) {
    return error.what();
  }
  return "";
}

// The text with blanks behind its first line, to `size` bytes.
std::string padded(std::string text, std::size_t size) {
  text.insert(text.find_first_of("\r\n"), size - text.size(), ' ');
  return text;
}

std::string hexLines(const Bytes& colours, const char* before) {
  std::string text;
  for (std::size_t at = 0; at < colours.size(); at += 3) {
    char line[16];
    std::snprintf(line, sizeof line, "%s%02x%02x%02x\n", before, colours[at], colours[at + 1], colours[at + 2]);
    text += line;
  }
  return text;
}

std::string gimp(const Bytes& colours) {
  std::string text = "GIMP Palette\nName: Test\n#\n";
  for (std::size_t at = 0; at < colours.size(); at += 3) {
    text += std::to_string(colours[at]) + " " + std::to_string(colours[at + 1]) + " " +
            std::to_string(colours[at + 2]) + "\tcolour\n";
  }
  return text;
}

std::string jasc(const Bytes& colours) {
  std::string text = "JASC-PAL\r\n0100\r\n" + std::to_string(colours.size() / 3) + "\r\n";
  for (std::size_t at = 0; at < colours.size(); at += 3) {
    text += std::to_string(colours[at]) + " " + std::to_string(colours[at + 1]) + " " +
            std::to_string(colours[at + 2]) + "\r\n";
  }
  return text;
}

// Every text form, at its own length and at exactly a raw palette's, with
// a blank line before it or not, and with what editors and transfers leave
// at the end: the same entries.
TEST(PaletteFileKinds, TextPalettesAreKnownByTheirFormBeforeTheirSize) {
  std::mt19937 random(3);
  const Bytes twenty = testing::randomBytes(60, random);
  const Bytes ninetySix = testing::randomBytes(96 * 3, random);
  const struct {
    std::string name, text;
    const Bytes& colours;
  } forms[] = {
      {"p.hex", hexLines(twenty, ""), twenty},
      {"p.txt", hexLines(twenty, "#"), twenty},
      {"p.gpl", gimp(twenty), twenty},
      {"p.pal", jasc(twenty), twenty},
      {"p.hex", hexLines(ninetySix, "#"), ninetySix},
  };
  ASSERT_EQ(forms[4].text.size(), 768u);
  for (const auto& form : forms) {
    for (const std::string lead : {"", "\n", "\r\n  \r\n"}) {
      for (const std::string& tail : {""s, "\x1a"s, "\0"s, "\f"s, "\r\n\x1a\x1a"s, "\0\0\0"s}) {
        const std::string text = lead + form.text;
        for (const bool rawSize : {false, true}) {
          if (rawSize && text.size() + tail.size() >= 768) continue;
          const std::string file = rawSize ? padded(text, 768 - tail.size()) + tail : text + tail;
          SCOPED_TRACE(form.name + ", " + std::to_string(file.size()) + " bytes: " + ::testing::PrintToString(file));
          const Palette palette = readPaletteFile(bytesOf(file), form.name);
          EXPECT_EQ(palette.entries, static_cast<int>(form.colours.size() / 3));
          EXPECT_EQ(entriesOf(palette), form.colours);
        }
      }
    }
  }
}

// A raw palette whose entries happen to be text, or to begin as a text
// palette does, is raw unless it is wholly a text palette; so is Adobe's.
TEST(PaletteFileKinds, RawEntriesThatHappenToBeTextStayRaw) {
  std::mt19937 random(4);
  std::uniform_int_distribution<int> printable(0x20, 0x7e);
  Bytes anyText(768);
  for (std::uint8_t& byte : anyText) byte = static_cast<std::uint8_t>(printable(random));
  Bytes nearlyHex = bytesOf(hexLines(testing::randomBytes(96 * 3, random), "#"));
  nearlyHex[8 * 40 + 3] = 'g';
  Bytes gimpStart = anyText;
  std::copy_n("GIMP Palette\n", 13, gimpStart.begin());
  Bytes blackAtTheEnd = anyText;
  std::fill(blackAtTheEnd.end() - 30, blackAtTheEnd.end(), 0);
  Bytes jascStart = bytesOf(padded("JASC-PAL\r\n0100\r\n2\r\n1 2 3\r\n4 5 6\r\n7 8 9\r\n", 768));
  for (const Bytes& raw : {anyText, nearlyHex, gimpStart, blackAtTheEnd, jascStart}) {
    SCOPED_TRACE(::testing::PrintToString(std::string(raw.begin(), raw.begin() + 40)));
    const Palette palette = readPaletteFile(raw, "p.hex");
    EXPECT_EQ(palette.entries, 256);
    EXPECT_EQ(entriesOf(palette), raw);
  }
  Bytes act = anyText;
  act.insert(act.end(), {0, 100, 0, 0});
  const Palette counted = readPaletteFile(act, "p.act");
  EXPECT_EQ(counted.entries, 100);
  EXPECT_EQ(entriesOf(counted), Bytes(anyText.begin(), anyText.begin() + 300));
}

// A JASC file of exactly 768 bytes: `count` entries whose components have
// as many digits as it takes.
Bytes jascOf768Bytes(int count) {
  Bytes colours(static_cast<std::size_t>(count) * 3, 255);
  for (std::size_t at = 0; jasc(colours).size() > 768; ++at) colours[at % colours.size()] /= 10;
  return colours;
}

// Whatever palette the program writes, in each format and of every size, is
// read back as itself: among them files of exactly a raw palette's size.
TEST(PaletteFileKinds, TheProgramsOwnPalettesReadBackAsThemselves) {
  const struct {
    PaletteFileFormat format;
    const char* name;
  } formats[] = {{PaletteFileFormat::GPL, "p.gpl"},
                 {PaletteFileFormat::JASC, "p.pal"},
                 {PaletteFileFormat::ACT, "p.act"},
                 {PaletteFileFormat::HEX, "p.hex"},
                 {PaletteFileFormat::PNG, "p.png"}};
  const auto expectReadBack = [](const Bytes& colours, PaletteFileFormat format, const std::string& fileName,
                                 const std::string& paletteName) {
    Palette palette;
    std::copy(colours.begin(), colours.end(), palette.colours.begin());
    palette.entries = static_cast<int>(colours.size() / 3);
    const Bytes file = paletteFileBytes(palette, format, paletteName);
    SCOPED_TRACE(fileName + " of " + std::to_string(palette.entries) + " entries, " + std::to_string(file.size()) +
                 " bytes");
    const Palette back = readPaletteFile(file, fileName);
    EXPECT_EQ(back.entries, palette.entries);
    EXPECT_EQ(entriesOf(back), colours);
    return file.size();
  };
  std::mt19937 random(5);
  int rawSized = 0;
  for (int entries = 1; entries <= PALETTE_ENTRIES; ++entries) {
    const Bytes colours = testing::randomBytes(static_cast<std::size_t>(entries) * 3, random);
    for (const auto& [format, name] : formats) expectReadBack(colours, format, name, "random");
    // A GIMP palette whose name makes it exactly 768 bytes, where one can.
    const std::size_t length = expectReadBack(colours, PaletteFileFormat::GPL, "p.gpl", "");
    if (length < 768) {
      rawSized += expectReadBack(colours, PaletteFileFormat::GPL, "p.gpl", std::string(768 - length, 'n')) == 768;
    }
  }
  for (int entries = 60; entries <= 100; entries += 8) {
    rawSized += expectReadBack(jascOf768Bytes(entries), PaletteFileFormat::JASC, "p.pal", "") == 768;
  }
  EXPECT_GT(rawSized, 30);

  // The program itself, from such a file to another.
  testing::TempDir dir;
  const Bytes colours = jascOf768Bytes(70);
  Palette palette;
  std::copy(colours.begin(), colours.end(), palette.colours.begin());
  palette.entries = 70;
  testing::writeFile(dir / "exact.pal", paletteFileBytes(palette, PaletteFileFormat::JASC, ""));
  ASSERT_EQ(readFile(dir / "exact.pal").size(), 768u);
  const auto result = testing::runOmbrett(dir.path(), "", {"-p", "exact.pal", "--write-palette", "back.hex"});
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(readFile(dir / "back.hex"), bytesOf(hexLines(colours, "")));
}

// Pictures of every kind but PNG, made by ImageMagick, are refused with the
// command that makes a palette of them.
TEST(PaletteFileKinds, PicturesAreRefusedWithHowToMakeAPaletteOfThem) {
  testing::TempDir dir;
  const struct {
    std::string file, message;
  } cases[] = {
      {"p.jpg",
       "a JPEG picture; make a PNG of at most 256 colours of it first, e.g. convert p.jpg -colors 256 "
       "palette.png"},
      {"p.bmp", "a BMP picture; convert it to PNG first, e.g. convert p.bmp palette.png"},
      {"p.tif", "a TIFF picture; convert it to PNG first, e.g. convert p.tif palette.png"},
      {"p.webp", "a WebP picture; convert it to PNG first, e.g. convert p.webp palette.png"},
      {"p.gif", "a GIF picture; convert it to PNG first, e.g. convert p.gif palette.png"},
      {"p.ppm", "a PPM picture; convert it to PNG first, e.g. convert p.ppm palette.png"},
      {"p.pgm", "a PGM picture; convert it to PNG first, e.g. convert p.pgm palette.png"},
      {"p.pnm", "a Netpbm P3 picture; convert it to PNG first, e.g. convert p.pnm palette.png"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string format = c.file == "p.pnm" ? " -compress none ppm:" : " ";
    ASSERT_EQ(testing::imageMagick(dir.path(), "-size 40x30 -seed 1 plasma:fractal" + format + c.file), 0);
    EXPECT_EQ(refusal(readFile(dir / c.file), c.file), "cannot use palette '" + c.file + "': " + c.message);
  }
  // On the command line too, before anything is written.
  testing::writeFile(dir / "old.idx", {1, 2, 3});
  testing::writeFile(dir / "in.rgb", {1, 2, 3});
  const auto result = testing::runOmbrett(dir.path(), "", {"--match=rgb", "-p", "p.gif", "in.rgb", "old.idx"});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, "ombrett: cannot use palette 'p.gif': " + cases[4].message + "\n");
  EXPECT_EQ(readFile(dir / "old.idx"), (Bytes{1, 2, 3}));
}

void littleEndian(Bytes& bytes, std::uint32_t value, int count) {
  for (int k = 0; k < count; ++k) bytes.push_back(static_cast<std::uint8_t>(value >> (8 * k)));
}

// A RIFF palette: "RIFF", its length, "PAL ", the chunks before "data", then
// "data": its length, the version, `count` and the entries, flags 0.
Bytes riffPalette(const Bytes& colours, std::uint32_t count, const Bytes& before = {}, std::uint32_t version = 0x300) {
  Bytes data;
  littleEndian(data, version, 2);
  littleEndian(data, count, 2);
  for (std::size_t at = 0; at < colours.size(); at += 3) {
    data.insert(data.end(), {colours[at], colours[at + 1], colours[at + 2], 0});
  }
  Bytes chunks = before;
  chunks.insert(chunks.end(), {'d', 'a', 't', 'a'});
  littleEndian(chunks, static_cast<std::uint32_t>(data.size()), 4);
  chunks.insert(chunks.end(), data.begin(), data.end());
  Bytes file = {'R', 'I', 'F', 'F'};
  littleEndian(file, static_cast<std::uint32_t>(chunks.size() + 4), 4);
  file.insert(file.end(), {'P', 'A', 'L', ' '});
  file.insert(file.end(), chunks.begin(), chunks.end());
  return file;
}

TEST(PaletteFileKinds, RiffPalettesAreReadAsWhatTheyAre) {
  const Bytes three = {255, 0, 0, 0, 128, 255, 7, 8, 9};
  EXPECT_EQ(riffPalette(three, 3),
            (Bytes{'R', 'I', 'F', 'F', 28, 0, 0,   0, 'P', 'A', 'L', ' ', 'd', 'a', 't', 'a', 16, 0,
                   0,   0,   0,   3,   3,  0, 255, 0, 0,   0,   0,   128, 255, 0,   7,   8,   9,  0}));
  // An odd-length chunk before the entries is passed over with its pad byte.
  const Bytes note = {'n', 'o', 't', 'e', 3, 0, 0, 0, 'a', 'b', 'c', 0};
  std::mt19937 random(6);
  const Bytes many = testing::randomBytes(186 * 3, random);
  ASSERT_EQ(riffPalette(many, 186).size(), 768u);
  for (const auto& [file, colours] : {std::pair{riffPalette(three, 3), three},
                                      {riffPalette(three, 3, note), three},
                                      {riffPalette(many, 186), many}}) {
    SCOPED_TRACE(colours.size());
    const Palette palette = readPaletteFile(file, "p.pal");
    EXPECT_EQ(palette.entries, static_cast<int>(colours.size() / 3));
    EXPECT_EQ(entriesOf(palette), colours);
  }
  const Bytes tooMany = testing::randomBytes(257 * 3, random);
  Bytes noData = riffPalette(three, 3);
  noData[12] = 'D';
  Bytes cut = riffPalette(three, 3);
  cut.resize(cut.size() - 5);
  const std::pair<Bytes, std::string> refused[] = {
      {riffPalette(three, 3, {}, 0x100), "its RIFF \"data\" chunk does not begin with version 0x0300"},
      {riffPalette(three, 4), "its RIFF \"data\" chunk says 4 colours and holds 3"},
      {cut, "its RIFF \"data\" chunk says 3 colours and holds 1"},
      {noData, "its RIFF palette has no \"data\" chunk"},
      {riffPalette(tooMany, 257), "it holds more than the 256 colours a palette may have"},
      {riffPalette({}, 0), "it holds no colour"},
  };
  for (const auto& [file, reason] : refused) {
    SCOPED_TRACE(reason);
    EXPECT_EQ(refusal(file, "p.pal"), "cannot use palette 'p.pal': " + reason);
  }
}

// A swatch PNG scaled up, each colour a block of pixels, gives its distinct
// colours in the order first met in row order, however the picture is
// stored; one of more than 256 colours is refused.
TEST(PaletteFileKinds, ASwatchScaledUpGivesItsDistinctColours) {
  testing::TempDir dir;
  const auto make = [&](const std::string& arguments) {
    ASSERT_EQ(testing::imageMagick(dir.path(), arguments + " -define png:color-type=2 swatch.png"), 0);
  };
  // Two rows of four: #102030 #405060 #708090 #102030 / #a0b0c0 #102030 #d0e0f0 #405060.
  const std::string twoRows =
      "-size 4x2 xc:'#102030' -fill '#405060' -draw 'point 1,0' -draw 'point 3,1' -fill '#708090' "
      "-draw 'point 2,0' -fill '#a0b0c0' -draw 'point 0,1' -fill '#d0e0f0' -draw 'point 2,1'";
  const Bytes five = {0x10, 0x20, 0x30, 0x40, 0x50, 0x60, 0x70, 0x80, 0x90, 0xa0, 0xb0, 0xc0, 0xd0, 0xe0, 0xf0};
  // A grey picture with one red pixel early in row order, but late in the
  // passes of an interlaced PNG, and a blue one early in the passes.
  const std::string passes = "-size 20x20 xc:'#808080' -fill red -draw 'point 1,0' -fill blue -draw 'point 0,8'";
  const Bytes greyRedBlue = {0x80, 0x80, 0x80, 255, 0, 0, 0, 0, 255};
  const std::pair<std::string, Bytes> cases[] = {
      {twoRows + " -scale 800%", five},
      {twoRows + " -scale 800% -interlace PNG", five},
      {twoRows + " -scale 300%", five},  // 72 pixels, fewer than the entries
      {twoRows + " -scale 400x100%", five},
      {"-size 4x1 xc:'#102030' -fill '#405060' -draw 'point 1,0' -fill '#708090' -draw 'point 2,0' -scale 800% "
       "-depth 16 -define png:bit-depth=16",
       Bytes(five.begin(), five.begin() + 9)},  // 256 pixels, 16 bits
      {passes, greyRedBlue},
      {passes + " -interlace PNG", greyRedBlue},
  };
  for (const auto& [arguments, colours] : cases) {
    SCOPED_TRACE(arguments);
    make(arguments);
    const Palette palette = readPaletteFile(readFile(dir / "swatch.png"), "swatch.png");
    EXPECT_EQ(palette.entries, static_cast<int>(colours.size() / 3));
    EXPECT_EQ(entriesOf(palette), colours);
  }
  make("-size 40x40 -seed 2 plasma:fractal");
  EXPECT_EQ(refusal(readFile(dir / "swatch.png"), "swatch.png"),
            "cannot use palette 'swatch.png': it holds more than the 256 colours a palette may have");
}

}  // namespace
}  // namespace ombrett
