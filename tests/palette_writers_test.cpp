// The palette written back (--write-palette) in each format that artists'
// tools read, and read again by the program's own palette readers as the
// same palette: so palettes convert between formats too.
#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <string>

#include "memory_services.h"
#include "palette_files.h"
#include "test_support.h"

namespace ombrett {
namespace {

using testing::Bytes;
using testing::readFile;
using testing::runOmbrett;
using testing::writeFile;

// A palette of `entries` random colours, as lines of hex.
Bytes randomHexPalette(int entries, Bytes& colours) {
  std::mt19937 random(static_cast<unsigned>(entries));
  std::string text;
  colours = testing::randomBytes(static_cast<std::size_t>(entries) * 3, random);
  for (std::size_t at = 0; at < colours.size(); at += 3) {
    char line[8];
    std::snprintf(line, sizeof line, "%02x%02x%02x", colours[at], colours[at + 1], colours[at + 2]);
    text += std::string(line) + "\n";
  }
  return Bytes(text.begin(), text.end());
}

// Every format, for one colour, sixteen and 256: the same entries, in order.
TEST(PaletteWriters, EachFormatReadsBackAsThePalette) {
  testing::TempDir dir;
  for (const int entries : {1, 16, 256}) {
    Bytes colours;
    writeFile(dir / "in.hex", randomHexPalette(entries, colours));
    for (const char* file : {"out.gpl", "out.pal", "out.act", "out.hex", "out.png", "OUT.GPL"}) {
      SCOPED_TRACE(std::to_string(entries) + " entries to " + file);
      const auto result = runOmbrett(dir.path(), "", {"-p", "in.hex", "--write-palette", file});
      ASSERT_EQ(result.status, 0) << result.err;
      EXPECT_EQ(result.err, "");
      const Palette back = readPaletteFile(readFile(dir / file), file);
      EXPECT_EQ(back.entries, entries);
      EXPECT_EQ(Bytes(back.colours.begin(), back.colours.begin() + 3 * entries), colours);
    }
  }
}

// What each format holds beside the colours, as the tools expect it.
TEST(PaletteWriters, TheFilesAreWhatTheToolsRead) {
  testing::TempDir dir;
  writeFile(dir / "two.hex", Bytes{'0', '0', '0', '0', '0', '0', '\n', 'f', 'f', '8', '0', '0', '1', '\n'});
  const auto text = [&](const char* file) {
    EXPECT_EQ(runOmbrett(dir.path(), "", {"-p", "two.hex", "--write-palette", file}).status, 0);
    const Bytes bytes = readFile(dir / file);
    return std::string(bytes.begin(), bytes.end());
  };
  EXPECT_EQ(text("two.gpl"), "GIMP Palette\nName: two\nColumns: 16\n#\n  0   0   0\tIndex 0\n255 128   1\tIndex 1\n");
  EXPECT_EQ(text("two.pal"), "JASC-PAL\r\n0100\r\n2\r\n0 0 0\r\n255 128 1\r\n");
  EXPECT_EQ(text("back.hex"), "000000\nff8001\n");
  const std::string act = text("two.act");
  ASSERT_EQ(act.size(), 772u);
  EXPECT_EQ(act.substr(0, 6), std::string("\0\0\0\xff\x80\x01", 6));
  EXPECT_EQ(act.substr(768), std::string("\0\x02\xff\xff", 4));
  // The swatch: one row of two pixels that ImageMagick shows in the colours.
  EXPECT_EQ(text("two.png").substr(1, 3), "PNG");
  ASSERT_EQ(testing::imageMagick(dir.path(), "two.png -depth 8 rgb:two.rgb"), 0);
  EXPECT_EQ(readFile(dir / "two.rgb"), (Bytes{0, 0, 0, 255, 128, 1}));
}

// A .bin holds the entries in the form --c-palette names, as a display
// loads them: white, and (255, 128, 1) whose green rounds up in 5 and 6
// bits, packed by hand; the 16- and 32-bit values little-endian.
TEST(PaletteWriters, ABinHoldsTheEntriesInTheFormNamed) {
  testing::TempDir dir;
  const std::string hex = "ffffff\nff8001\n";
  writeFile(dir / "two.hex", Bytes(hex.begin(), hex.end()));
  const struct {
    const char* form;
    Bytes bytes;
  } cases[] = {
      {"rgb888", {0xff, 0xff, 0xff, 0xff, 0x80, 0x01}},
      // ff8001: red 31, green (128 * 63 + 127) / 255 = 32, blue 0: 0xfc00.
      {"rgb565", {0xff, 0xff, 0x00, 0xfc}},
      {"rgb565le", {0xff, 0xff, 0x00, 0xfc}},
      {"rgb565be", {0xff, 0xff, 0xfc, 0x00}},
      {"bgr565", {0xff, 0xff, 0x1f, 0x04}},
      // Five bits: red 31, green 16, blue 0: 0x7e00; white 0x7fff.
      {"rgb555", {0xff, 0x7f, 0x00, 0x7e}},
      {"bgr555", {0xff, 0x7f, 0x1f, 0x02}},
      {"argb8888", {0xff, 0xff, 0xff, 0xff, 0x01, 0x80, 0xff, 0xff}},
      // Three, three and two bits: 7, 4, 0.
      {"rgb332", {0xff, 0xf0}},
      {"rgb444", {0xff, 0x0f, 0x80, 0x0f}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.form);
    const auto result = runOmbrett(
        dir.path(), "", {"-p", "two.hex", std::string("--c-palette=") + c.form, "--write-palette", "two.bin"});
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(readFile(dir / "two.bin"), c.bytes);
  }
  const auto none = runOmbrett(dir.path(), "", {"-p", "two.hex", "--c-palette=none", "--write-palette", "none.bin"});
  EXPECT_EQ(none.status, 1);
  EXPECT_EQ(none.err, "ombrett: cannot write palette 'none.bin': --c-palette=none gives its entries no form\n");
  EXPECT_FALSE(std::filesystem::exists(dir / "none.bin"));
}

// With a conversion, the palette is written once the output is complete;
// a conversion that fails writes neither; the palette file may not be the
// palette read, the input or the output.
TEST(PaletteWriters, BesideAConversion) {
  testing::PictureFolder folder(5);
  const auto& dir = folder.dir;
  auto result = runOmbrett(dir.path(), "", {"--write-palette", "used.gpl", "in.rgb", "out.idx"});
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(readFile(dir / "out.idx"), folder.expected());
  EXPECT_EQ(readPaletteFile(readFile(dir / "used.gpl"), "used.gpl").colours, testing::wellFormedPalette());

  const struct {
    std::vector<std::string> arguments;
    int status;
    std::string message;
  } refused[] = {
      {{"--write-palette", "new.gpl", "missing.rgb", "new.idx"},
       1,
       "cannot open input 'missing.rgb': No such file or directory"},
      {{"-p", "used.gpl", "--write-palette", "used.gpl"},
       1,
       "cannot write palette 'used.gpl': it is the same file as the palette 'used.gpl'"},
      {{"--write-palette", "in.rgb.hex", "in.rgb", "in.rgb.hex"},
       2,
       "--write-palette 'in.rgb.hex' names the input or the output\nTry 'ombrett --help'."},
      {{"--write-palette", "new.txt"},
       2,
       "the palette file 'new.txt' is named for none of .gpl, .pal, .act, .hex, .png, .bin\nTry 'ombrett --help'."},
  };
  for (const auto& refusal : refused) {
    SCOPED_TRACE(refusal.message);
    const auto listing = testing::listFolder(dir.path());
    const Bytes used = readFile(dir / "used.gpl");
    result = runOmbrett(dir.path(), "", refusal.arguments);
    EXPECT_EQ(result.status, refusal.status);
    EXPECT_EQ(result.err, "ombrett: " + refusal.message + "\n");
    EXPECT_EQ(testing::listFolder(dir.path()), listing);
    EXPECT_EQ(readFile(dir / "used.gpl"), used);
  }
}

// Every way of naming a file of the run as the palette file is refused
// before anything is converted: the same name (at the command line), the
// name spelled otherwise, a symbolic link, a hard link, a link to a file
// not made yet, a linked folder; the input, the output, new or old, and the
// palette read. Nothing is written, and every file stays as it was.
class PaletteOverAFile : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(testing::imageMagick(dir.path(), "-size 40x30 gradient:red-blue photo.png"), 0)
        << "ImageMagick (./setup.sh --tests)";
    ASSERT_EQ(testing::imageMagick(dir.path(), "-size 20x10 gradient:green-red second.png"), 0);
    writeFile(dir / "RGB.PAL", testing::toBytes(testing::wellFormedPalette()));
    writeFile(dir / "used.hex", Bytes{'0', '0', '0', '0', '0', '0', '\n', 'f', 'f', 'f', 'f', 'f', 'f', '\n'});
    writeFile(dir / "old.png", Bytes{1, 2, 3});
    std::filesystem::create_symlink("photo.png", dir / "link.png");
    std::filesystem::create_hard_link(dir / "photo.png", dir / "hard.png");
    std::filesystem::create_symlink("old.png", dir / "old-link.png");
    std::filesystem::create_symlink("new.png", dir / "new-link.png");
    std::filesystem::create_directory(dir / "sub");
    std::filesystem::create_directory_symlink("sub", dir / "sub-link");
    std::filesystem::create_directory(dir / "out");
  }
  struct Refusal {
    std::vector<std::string> arguments;
    int status;
    std::string message;
  };
  // Each refused with its status and message, every file as it was.
  void expectRefused(const std::vector<Refusal>& refusals) {
    for (const Refusal& refusal : refusals) {
      std::string command;
      for (const std::string& argument : refusal.arguments) command += " " + argument;
      SCOPED_TRACE(command);
      const auto listing = testing::listFolder(dir.path());
      const auto listingOut = testing::listFolder(dir / "out");
      const Bytes photo = readFile(dir / "photo.png");
      const auto result = runOmbrett(dir.path(), "", refusal.arguments);
      EXPECT_EQ(result.status, refusal.status);
      EXPECT_EQ(result.err, "ombrett: " + refusal.message + "\n");
      EXPECT_EQ(testing::listFolder(dir.path()), listing);
      EXPECT_EQ(testing::listFolder(dir / "out"), listingOut);
      EXPECT_EQ(readFile(dir / "photo.png"), photo);
      EXPECT_EQ(readFile(dir / "old.png"), (Bytes{1, 2, 3}));
    }
  }
  static std::string sameFile(const std::string& palette, const std::string& role, const std::string& name) {
    return "cannot write palette '" + palette + "': it is the same file as the " + role + " '" + name + "'";
  }

  testing::TempDir dir;
};

TEST_F(PaletteOverAFile, OfASingleRunIsRefused) {
  const std::string sameName = "--write-palette 'photo.png' names the input or the output\nTry 'ombrett --help'.";
  expectRefused({
      {{"--write-palette", "photo.png", "photo.png", "new.png"}, 2, sameName},
      {{"--write-palette", "./photo.png", "photo.png", "new.png"}, 1, sameFile("./photo.png", "input", "photo.png")},
      {{"--write-palette", "link.png", "photo.png", "new.png"}, 1, sameFile("link.png", "input", "photo.png")},
      {{"--write-palette", "hard.png", "photo.png", "new.png"}, 1, sameFile("hard.png", "input", "photo.png")},
      {{"--write-palette", "./new.png", "photo.png", "new.png"}, 1, sameFile("./new.png", "output", "new.png")},
      {{"--write-palette", "new-link.png", "photo.png", "new.png"}, 1, sameFile("new-link.png", "output", "new.png")},
      {{"--write-palette", "sub-link/new.png", "photo.png", "sub/new.png"},
       1,
       sameFile("sub-link/new.png", "output", "sub/new.png")},
      {{"--write-palette", "./old.png", "photo.png", "old.png"}, 1, sameFile("./old.png", "output", "old.png")},
      {{"--write-palette", "old-link.png", "photo.png", "old.png"}, 1, sameFile("old-link.png", "output", "old.png")},
      {{"-p", "used.hex", "--write-palette", "./used.hex", "photo.png", "new.png"},
       1,
       sameFile("./used.hex", "palette", "used.hex")},
      {{"-p", "used.hex", "--write-palette", "./used.hex"}, 1, sameFile("./used.hex", "palette", "used.hex")},
  });
}

// With -d the palette file is written once, before the pictures, and may
// be none of the batch's inputs or outputs, nor the palette read.
TEST_F(PaletteOverAFile, OfABatchIsRefusedAndAnyOtherWritten) {
  const std::string sameName = "--write-palette 'photo.png' names the input or the output\nTry 'ombrett --help'.";
  const std::vector<std::string> batch = {"-d", "out", "-t", "png", "photo.png", "second.png"};
  const auto with = [&](std::vector<std::string> options) {
    options.insert(options.end(), batch.begin(), batch.end());
    return options;
  };
  expectRefused({
      {with({"--write-palette", "photo.png"}), 2, sameName},
      {with({"--write-palette", "./second.png"}), 1, sameFile("./second.png", "input", "second.png")},
      {with({"--write-palette", "link.png"}), 1, sameFile("link.png", "input", "photo.png")},
      {with({"--write-palette", "hard.png"}), 1, sameFile("hard.png", "input", "photo.png")},
      {with({"--write-palette", "out/photo.png"}), 1, sameFile("out/photo.png", "output", "out/photo.png")},
      {with({"--write-palette", "./out/second.png"}), 1, sameFile("./out/second.png", "output", "out/second.png")},
      {with({"-p", "used.hex", "--write-palette", "used.hex"}), 1, sameFile("used.hex", "palette", "used.hex")},
  });
  const auto result =
      runOmbrett(dir.path(), "", with({"--match=rgb", "-p", "used.hex", "--write-palette", "out/used.gpl"}));
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(testing::listFolder(dir / "out"), (std::vector<std::string>{"photo.png", "second.png", "used.gpl"}));
  const Palette back = readPaletteFile(readFile(dir / "out" / "used.gpl"), "used.gpl");
  ASSERT_EQ(back.entries, 2);
  EXPECT_EQ(Bytes(back.colours.begin(), back.colours.begin() + 6), (Bytes{0, 0, 0, 255, 255, 255}));
}

// A palette file that cannot be written is called the palette, alone or
// after a conversion, whose output then stays.
TEST(PaletteWriters, AFailureNamesThePalette) {
  testing::PictureFolder folder(6);
  const auto& dir = folder.dir;
  std::filesystem::create_symlink("/dev/full", dir / "full.gpl");
  std::filesystem::create_directory(dir / "folder.hex");
  const struct {
    std::string file, message;
  } cases[] = {
      {"full.gpl", "cannot write palette 'full.gpl': No space left on device"},
      {"missing/new.act", "cannot create palette 'missing/new.act': No such file or directory"},
      {"folder.hex", "cannot write palette 'folder.hex': Is a directory"},
  };
  for (const auto& c : cases) {
    for (const bool converting : {false, true}) {
      SCOPED_TRACE(c.file + (converting ? " after a conversion" : ""));
      std::vector<std::string> arguments = {"--write-palette", c.file};
      if (converting) arguments.insert(arguments.end(), {"in.rgb", "out.idx"});
      const auto listing = testing::listFolder(dir.path());
      const auto result = runOmbrett(dir.path(), "", arguments);
      EXPECT_EQ(result.status, 1);
      EXPECT_EQ(result.err, "ombrett: " + c.message + "\n");
      if (converting) {
        EXPECT_EQ(readFile(dir / "out.idx"), folder.expected());
        std::filesystem::remove(dir / "out.idx");
      }
      EXPECT_EQ(testing::listFolder(dir.path()), listing);
    }
  }
}

}  // namespace
}  // namespace ombrett
