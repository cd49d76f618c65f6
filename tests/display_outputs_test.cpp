// Outputs that a display or a toolchain takes as they are: the palette in
// each form that panels and consoles read, the leftmost pixel in a byte's
// low bits, a monochrome controller's pages, rows padded to a stride, an
// indexed PNG of the fewest bits, and a .c with its header beside it. Every
// layout is checked against bytes packed by hand here, the C source through
// programs that the system's compiler builds from it.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "test_support.h"

namespace ombrett {
namespace {

using testing::Bytes;
using testing::readFile;
using testing::runOmbrett;
using testing::runShell;
using testing::writeFile;

struct Rgb {
  std::uint8_t r, g, b;
};

// Sixteen distinct colours; entry n's is the n-th.
std::vector<Rgb> sixteen() {
  std::vector<Rgb> colours;
  for (int n = 0; n < 16; ++n) {
    colours.push_back(
        {static_cast<std::uint8_t>(n * 17), static_cast<std::uint8_t>(255 - n * 13), static_cast<std::uint8_t>(n * 5)});
  }
  return colours;
}

std::string text(const Bytes& bytes) { return {bytes.begin(), bytes.end()}; }

class DisplayOutputs : public ::testing::Test {
 protected:
  // `colours` as palette.hex, and in.rgb: pixel n in the colour of entry
  // indices[n], so that --match=rgb gives each pixel that index.
  void picture(const std::vector<Rgb>& colours, const Bytes& indices) {
    std::string hex;
    for (const Rgb& c : colours) {
      char line[8];
      std::snprintf(line, sizeof line, "%02x%02x%02x", c.r, c.g, c.b);
      hex += std::string(line) + "\n";
    }
    writeFile(dir / "palette.hex", Bytes(hex.begin(), hex.end()));
    Bytes pixels;
    for (const std::uint8_t index : indices)
      pixels.insert(pixels.end(), {colours[index].r, colours[index].g, colours[index].b});
    writeFile(dir / "in.rgb", pixels);
  }
  testing::RunResult run(int width, const std::vector<std::string>& more) {
    std::vector<std::string> arguments = {"--match=rgb", "-p", "palette.hex", "--width", std::to_string(width)};
    arguments.insert(arguments.end(), more.begin(), more.end());
    return runOmbrett(dir.path(), "", arguments);
  }
  // Builds `program` against the C source in the folder and runs it; its
  // standard output.
  Bytes compiledAndRun(const std::string& program, const std::string& flags = "") {
    writeFile(dir / "print.c", Bytes(program.begin(), program.end()));
    const auto result = runShell(dir.path(), "cc -std=c99 -pedantic -Wall -Wextra -Werror " + flags +
                                                 " print.c -o print && ./print > printed.bin");
    EXPECT_EQ(result.status, 0) << result.err;
    return readFile(dir / "printed.bin");
  }
  // The indices of pic.h as a program that includes it sees them, and its
  // sizes, "WIDTH HEIGHT BITS ROW_BYTES BYTES sizeof".
  std::pair<Bytes, std::string> compiledIndices() {
    const Bytes printed = compiledAndRun(R"(#include <stdio.h>
#include "pic.h"
int main(void) {
  printf("%d %d %d %d %d %zu\n", pic_WIDTH, pic_HEIGHT, pic_BITS, pic_ROW_BYTES, pic_BYTES, sizeof pic);
  fwrite(pic, 1, sizeof pic, stdout);
  return 0;
}
)");
    const auto end = std::find(printed.begin(), printed.end(), '\n');
    return {Bytes(end + (end == printed.end() ? 0 : 1), printed.end()), std::string(printed.begin(), end)};
  }

  testing::TempDir dir;
};

// Each form gives each component the nearest value its bits hold, for
// white, the pure channels and two colours that round up (15 is 1.8 of 31
// and 3.7 of 63; 30 and 60 are 0.82 of 7 and 0.71 of 3), in the type and
// byte order the manual gives it, as a compiled program reads it.
TEST_F(DisplayOutputs, EachPaletteFormHoldsTheNearestValuesOfItsBits) {
  picture({{255, 255, 255}, {255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {15, 15, 15}, {30, 30, 60}}, {0, 1, 2, 3, 4, 5});
  const struct {
    const char* form;
    bool bytes;  // an entry is bytes, not a value
    const char* entries;
  } cases[] = {
      {"rgb888", true, "{ff,ff,ff} {ff,00,00} {00,ff,00} {00,00,ff} {0f,0f,0f} {1e,1e,3c}"},
      {"rgb565", false, "ffff f800 07e0 001f 1082 20e7"},
      {"rgb565le", true, "{ff,ff} {00,f8} {e0,07} {1f,00} {82,10} {e7,20}"},
      {"rgb565be", true, "{ff,ff} {f8,00} {07,e0} {00,1f} {10,82} {20,e7}"},
      {"bgr565", false, "ffff 001f 07e0 f800 1082 38e4"},
      {"rgb555", false, "7fff 7c00 03e0 001f 0842 1087"},
      {"bgr555", false, "7fff 001f 03e0 7c00 0842 1c84"},
      {"argb8888", false, "ffffffff ffff0000 ff00ff00 ff0000ff ff0f0f0f ff1e1e3c"},
      {"rgb332", false, "ff e0 1c 03 00 25"},
      {"rgb444", false, "0fff 0f00 00f0 000f 0111 0224"},
  };
  // Each entry in hex, as wide as its type: a value, or its bytes in braces.
  constexpr const char* PRINTER = R"(#include <stdio.h>
#include "pic.h"
int main(void) {
  printf("%d:", pic_PALETTE_SIZE);
  for (int i = 0; i < pic_PALETTE_SIZE; ++i) {
#ifdef BYTES
    for (size_t k = 0; k < sizeof pic_palette[0]; ++k) printf(k == 0 ? " {%02x" : ",%02x", pic_palette[i][k]);
    printf("}");
#else
    printf(" %0*lx", (int)(2 * sizeof pic_palette[0]), (unsigned long)pic_palette[i]);
#endif
  }
  return 0;
}
)";
  for (const auto& made : cases) {
    SCOPED_TRACE(made.form);
    const auto result = run(6, {std::string("--c-palette=") + made.form, "in.rgb", "pic.h"});
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(text(compiledAndRun(PRINTER, made.bytes ? "-DBYTES" : "")), std::string("6: ") + made.entries);
  }
}

// Packed indices, the leftmost pixel in the most significant bits (the
// default, and --bit-order=msb) or the least (lsb), each row's last byte
// padded, in raw and C outputs alike.
TEST_F(DisplayOutputs, TheBitOrderPlacesTheLeftmostPixel) {
  const struct {
    int bits, width;
    Bytes indices;  // two rows
    Bytes msb, lsb;
  } cases[] = {
      {1,
       10,
       {1, 0, 0, 0, 0, 0, 0, 0, 1, 1, 0, 1, 1, 0, 0, 0, 0, 1, 0, 1},
       {0x80, 0xc0, 0x61, 0x40},
       {0x01, 0x03, 0x86, 0x02}},
      {2, 5, {1, 2, 3, 0, 1, 3, 3, 0, 2, 2}, {0x6c, 0x40, 0xf2, 0x80}, {0x39, 0x01, 0x8f, 0x02}},
      {4, 3, {1, 2, 3, 15, 0, 9}, {0x12, 0x30, 0xf0, 0x90}, {0x21, 0x03, 0x0f, 0x09}},
  };
  for (const auto& packed : cases) {
    SCOPED_TRACE(packed.bits);
    picture(sixteen(), packed.indices);
    const std::string bits = "--bits=" + std::to_string(packed.bits);
    for (const auto& [order, expected] :
         {std::pair{"", packed.msb}, {"--bit-order=msb", packed.msb}, {"--bit-order=lsb", packed.lsb}}) {
      SCOPED_TRACE(order);
      std::vector<std::string> more = {bits, "in.rgb", "out.idx"};
      if (*order != '\0') more.insert(more.begin(), order);
      auto result = run(packed.width, more);
      ASSERT_EQ(result.status, 0) << result.err;
      EXPECT_EQ(readFile(dir / "out.idx"), expected);
      more.back() = "pic.h";
      result = run(packed.width, more);
      ASSERT_EQ(result.status, 0) << result.err;
      EXPECT_EQ(compiledIndices().first, expected);
    }
  }
}

// A 128 x 64 picture as an SSD1306 holds it: 8 pages of 128 bytes, each
// byte a column of 8 rows, the top one in bit 0.
TEST_F(DisplayOutputs, PagesHoldAColumnOfEightRowsInAByte) {
  Bytes indices(128 * 64, 0);
  const auto set = [&](int x, int y) { indices[static_cast<std::size_t>(y * 128 + x)] = 1; };
  set(0, 0);
  set(1, 1);
  set(2, 7);
  for (int y = 0; y < 8; ++y) set(10, y);
  set(5, 8);
  set(6, 9);
  set(64, 33);
  set(127, 63);
  picture({{0, 0, 0}, {255, 255, 255}}, indices);
  Bytes expected(1024, 0);
  expected[0] = 0x01;             // (0, 0): page 0, column 0, bit 0
  expected[1] = 0x02;             // (1, 1): bit 1
  expected[2] = 0x80;             // (2, 7): bit 7
  expected[10] = 0xff;            // the whole column 10 of page 0
  expected[128 + 5] = 0x01;       // (5, 8): page 1, its top row
  expected[128 + 6] = 0x02;       // (6, 9)
  expected[4 * 128 + 64] = 0x02;  // (64, 33): page 4, its row 1
  expected[1023] = 0x80;          // (127, 63): the last page's bottom row
  auto result = run(128, {"--layout=pages", "in.rgb", "oled.bin"});
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(readFile(dir / "oled.bin"), expected);
  result = run(128, {"--layout=pages", "--bits=1", "in.rgb", "pic.h"});
  ASSERT_EQ(result.status, 0) << result.err;
  const auto [compiled, sizes] = compiledIndices();
  EXPECT_EQ(compiled, expected);
  EXPECT_EQ(sizes, "128 64 1 128 1024 1024");
}

// A height of no whole number of pages: the last page's rows past the
// picture are of index 0, and a page pads as a row does.
TEST_F(DisplayOutputs, APartPageIsFilledWithIndexZero) {
  Bytes indices(4 * 10, 0);
  indices[1] = 1;          // (1, 0)
  indices[8 * 4 + 3] = 1;  // (3, 8)
  indices[9 * 4 + 0] = 1;  // (0, 9)
  picture({{0, 0, 0}, {255, 255, 255}}, indices);
  auto result = run(4, {"--layout=pages", "in.rgb", "oled.bin"});
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(readFile(dir / "oled.bin"), (Bytes{0x00, 0x01, 0x00, 0x00, 0x02, 0x00, 0x00, 0x01}));
  result = run(4, {"--layout=pages", "--row-align=8", "in.rgb", "oled.bin"});
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(readFile(dir / "oled.bin"),
            (Bytes{0x00, 0x01, 0x00, 0x00, 0, 0, 0, 0, 0x02, 0x00, 0x00, 0x01, 0, 0, 0, 0}));
  result = run(4, {"--layout=pages", "--row-align=8", "in.rgb", "pic.h"});
  ASSERT_EQ(result.status, 0) << result.err;
  const auto [compiled, sizes] = compiledIndices();
  EXPECT_EQ(compiled, readFile(dir / "oled.bin"));
  EXPECT_EQ(sizes, "4 10 1 8 16 16");
  // An index a page cannot hold is named with its pixel.
  indices[2] = 2;
  picture({{0, 0, 0}, {255, 255, 255}, {255, 0, 0}}, indices);
  result = run(4, {"--layout=pages", "in.rgb", "oled.bin"});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err,
            "ombrett: cannot write output 'oled.bin': the pixel (2, 0) has the index 2, which does not fit in 1 bit "
            "(--bits takes a palette of at most 2 entries)\n");
}

// Each row padded with zero bytes to a multiple of --row-align, whatever the
// bits and the bit order, in raw and C outputs alike.
TEST_F(DisplayOutputs, RowsArePaddedToTheirAlignment) {
  const struct {
    std::vector<std::string> options;
    int width;
    Bytes indices;  // two rows
    Bytes rows;
    int rowBytes;
  } cases[] = {
      {{"--row-align=4"}, 3, {1, 2, 3, 4, 5, 6}, {1, 2, 3, 0, 4, 5, 6, 0}, 4},
      {{"--row-align=1"}, 3, {1, 2, 3, 4, 5, 6}, {1, 2, 3, 4, 5, 6}, 3},
      {{"--row-align=3"}, 3, {1, 2, 3, 4, 5, 6}, {1, 2, 3, 4, 5, 6}, 3},
      {{"--row-align=4", "--bits=1"},
       10,
       {1, 0, 0, 0, 0, 0, 0, 0, 1, 1, 0, 1, 1, 0, 0, 0, 0, 1, 0, 1},
       {0x80, 0xc0, 0, 0, 0x61, 0x40, 0, 0},
       4},
      {{"--row-align=3", "--bits=4", "--bit-order=lsb"}, 3, {1, 2, 3, 15, 0, 9}, {0x21, 0x03, 0, 0x0f, 0x09, 0}, 3},
      {{"--row-align=16", "--bits=2"},
       5,
       {1, 2, 3, 0, 1, 3, 3, 0, 2, 2},
       {0x6c, 0x40, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xf2, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
       16},
  };
  for (const auto& padded : cases) {
    SCOPED_TRACE(padded.options.front() + " " + padded.options.back());
    picture(sixteen(), padded.indices);
    std::vector<std::string> more = padded.options;
    more.insert(more.end(), {"in.rgb", "out.idx"});
    auto result = run(padded.width, more);
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(readFile(dir / "out.idx"), padded.rows);
    more.back() = "pic.h";
    result = run(padded.width, more);
    ASSERT_EQ(result.status, 0) << result.err;
    const auto [compiled, sizes] = compiledIndices();
    EXPECT_EQ(compiled, padded.rows);
    const std::string bits = padded.options.size() > 1 ? padded.options[1].substr(7) : "8";
    EXPECT_EQ(sizes, std::to_string(padded.width) + " 2 " + bits + " " + std::to_string(padded.rowBytes) + " " +
                         std::to_string(2 * padded.rowBytes) + " " + std::to_string(2 * padded.rowBytes));
  }
}

// An indexed PNG takes the fewest bits that name every entry, unless --bits
// says otherwise: ImageMagick reads that depth and the input's colours, and
// the indices are the raw output's.
TEST_F(DisplayOutputs, APngTakesTheFewestBitsItsPaletteNeeds) {
  const std::pair<int, int> depths[] = {{2, 1}, {3, 2}, {4, 2}, {5, 4}, {16, 4}, {17, 8}, {256, 8}};
  for (const auto& [entries, depth] : depths) {
    SCOPED_TRACE(entries);
    std::vector<Rgb> colours;
    for (int n = 0; n < entries; ++n) {
      colours.push_back(
          {static_cast<std::uint8_t>(n), static_cast<std::uint8_t>(255 - n), static_cast<std::uint8_t>(n * 7 % 256)});
    }
    Bytes indices;
    for (int pixel = 0; pixel < 13 * 20; ++pixel) indices.push_back(static_cast<std::uint8_t>(pixel * 31 % entries));
    picture(colours, indices);
    for (const auto& [given, expected] : {std::pair{"", depth}, {"--bits=8", 8}}) {
      SCOPED_TRACE(given);
      std::vector<std::string> more = {"in.rgb", "out.png"};
      if (*given != '\0') more.insert(more.begin(), given);
      const auto result = run(13, more);
      ASSERT_EQ(result.status, 0) << result.err;
      const auto identified = runShell(dir.path(), "identify -format '%[png:IHDR.bit_depth]' out.png");
      EXPECT_EQ(identified.out, std::to_string(expected));
      ASSERT_EQ(testing::imageMagick(dir.path(), "out.png -depth 8 rgb:shown.rgb"), 0);
      EXPECT_EQ(readFile(dir / "shown.rgb"), readFile(dir / "in.rgb"));
      const testing::IndexedPicture decoded = testing::decodeIndexedPng(readFile(dir / "out.png"));
      EXPECT_EQ(decoded.bitDepth, expected);
      EXPECT_EQ(decoded.indices, indices);
      EXPECT_EQ(decoded.colourMap.size(), 3u * static_cast<std::size_t>(entries));
    }
  }
}

// A .c defines the arrays, not static, where its NAME_ALIGN places them; the
// header written beside it declares them, and programs in C and C++ built
// with it link to them: the indices are the raw output's, the palette the
// form's, the array on the boundary NAME_ALIGN asks for.
TEST_F(DisplayOutputs, ACSourceAndItsHeaderLinkIntoAProgram) {
  Bytes indices;
  for (int pixel = 0; pixel < 13 * 7; ++pixel) indices.push_back(static_cast<std::uint8_t>(pixel % 16));
  picture(sixteen(), indices);
  ASSERT_EQ(run(13, {"--bits=4", "in.rgb", "raw.idx"}).status, 0);
  auto result = run(13, {"--bits=4", "--c-palette=rgb565be", "in.rgb", "pic.c"});
  ASSERT_EQ(result.status, 0) << result.err;
  const std::string source = text(readFile(dir / "pic.c"));
  EXPECT_TRUE(source.starts_with("/* 13 x 7 pixels, 4 bits an index, made by ombrett */\n#include \"pic.h\"\n"))
      << source;
  EXPECT_EQ(source.find("static"), std::string::npos) << source;
  const std::string main = R"(#include <stdint.h>
#include <stdio.h>
#include "pic.h"
int main(void) {
  /* Entry 1 is (17, 242, 5): 5 bits of red 2, 6 of green 60, 5 of blue 1. */
  if (pic_palette[1][0] != 0x17 || pic_palette[1][1] != 0x81) return 2;
  if (pic_PALETTE_SIZE != 16 || ((uintptr_t)pic & 63) != 0) return 3;
  fwrite(pic, 1, pic_BYTES, stdout);
  return 0;
}
)";
  writeFile(dir / "main.c", Bytes(main.begin(), main.end()));
  const std::string align = " '-Dpic_ALIGN=__attribute__((aligned(64)))'";
  for (const char* compiler : {"cc -std=c99 -pedantic", "c++ -std=c++20 -pedantic -x c++"}) {
    SCOPED_TRACE(compiler);
    result = runShell(dir.path(), "rm -f main.o printed.bin && cc -std=c99 -pedantic -Wall -Wextra -Werror" + align +
                                      " -c pic.c -o pic.o && " + compiler + " -Wall -Wextra -Werror" + align +
                                      " -c main.c -o main.o && cc main.o pic.o -o main && ./main > printed.bin");
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(readFile(dir / "printed.bin"), readFile(dir / "raw.idx"));
  }
  // A batch of type c writes both for each picture.
  std::filesystem::create_directory(dir / "out");
  ASSERT_EQ(runOmbrett(dir.path(), "",
                       {"--match=rgb", "-p", "palette.hex", "--width", "13", "-d", "out", "-t", "c", "in.rgb"})
                .status,
            0);
  EXPECT_EQ(testing::listFolder(dir / "out"), (std::vector<std::string>{"in.c", "in.h"}));
  result = runShell(dir.path(), "cd out && cc -std=c99 -Wall -Wextra -Werror -c in.c -o in.o");
  EXPECT_EQ(result.status, 0) << result.err;
}

// The header beside a .c is an output as the .c is: never an input, the
// palette or the .c itself by any name, refused before anything is
// converted; and a run that fails writes neither.
TEST_F(DisplayOutputs, TheHeaderBesideACSourceIsAnOutputOfItsOwn) {
  picture(sixteen(), {1, 2, 3, 4, 5, 6});
  std::filesystem::copy_file(dir / "in.rgb", dir / "photo.h");
  std::filesystem::copy_file(dir / "palette.hex", dir / "colours.h");
  std::filesystem::create_directory(dir / "linked");
  writeFile(dir / "linked" / "old.c", Bytes{'o', 'l', 'd'});
  std::filesystem::create_symlink("old.c", dir / "linked" / "old.h");
  std::filesystem::create_symlink("new.c", dir / "linked" / "new.h");
  std::filesystem::create_symlink("../in.rgb", dir / "linked" / "in.h");
  const struct {
    std::vector<std::string> arguments;
    std::string message;
  } cases[] = {
      {{"photo.h", "photo.c"}, "cannot write output 'photo.h': it is the same file as the input 'photo.h'"},
      {{"-p", "colours.h", "in.rgb", "colours.c"},
       "cannot write output 'colours.h': it is the same file as the palette 'colours.h'"},
      {{"in.rgb", "linked/old.c"},
       "cannot write output 'linked/old.h': it is the same file as the output 'linked/old.c'"},
      {{"in.rgb", "linked/new.c"},
       "cannot write output 'linked/new.h': it is the same file as the output 'linked/new.c'"},
      {{"in.rgb", "linked/in.c"}, "cannot write output 'linked/in.h': it is the same file as the input 'in.rgb'"},
      {{"-d", ".", "-t", "c", "photo.h"},
       "cannot write output './photo.h': it is the same file as the input 'photo.h'"},
      {{"in.rgb", "a\"b.c"},
       "cannot write output 'a\"b.h', the header of 'a\"b.c': its name holds \", which an #include \"...\" cannot "
       "name"},
      // An index that 2 bits cannot hold fails the run after the header was begun.
      {{"--bits=2", "in.rgb", "photo.c"},
       "cannot write output 'photo.c': the pixel (3, 0) has the index 4, which does not fit in 2 bits (--bits takes "
       "a palette of at most 4 entries)"},
  };
  for (const auto& refused : cases) {
    SCOPED_TRACE(refused.message);
    const auto before = testing::listFolder(dir.path());
    const auto linked = testing::listFolder(dir / "linked");
    std::vector<std::string> arguments = {"--match=rgb", "--width", "6"};
    if (refused.arguments.front() != "-p") arguments.insert(arguments.end(), {"-p", "palette.hex"});
    arguments.insert(arguments.end(), refused.arguments.begin(), refused.arguments.end());
    const auto result = runOmbrett(dir.path(), "", arguments);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, "ombrett: " + refused.message + "\n");
    EXPECT_EQ(testing::listFolder(dir.path()), before);
    EXPECT_EQ(testing::listFolder(dir / "linked"), linked);
    EXPECT_EQ(readFile(dir / "photo.h"), readFile(dir / "in.rgb"));
    EXPECT_EQ(readFile(dir / "linked" / "old.c"), (Bytes{'o', 'l', 'd'}));
  }
}

// The options of a layout, each checked on the command line (status 2),
// and a PNG, whose rows are its format's, refused any other layout.
TEST_F(DisplayOutputs, WrongLayoutsAreUsageErrors) {
  picture(sixteen(), {1, 2, 3, 4, 5, 6});
  const struct {
    std::vector<std::string> arguments;
    std::string message;
  } cases[] = {
      {{"--bit-order=middle"}, "unknown bit order 'middle': msb or lsb"},
      {{"--layout=columns"}, "unknown layout 'columns': rows or pages"},
      {{"--row-align=0"}, "the row alignment '0' is not a whole number from 1 to 65536"},
      {{"--row-align=65537"}, "the row alignment '65537' is not a whole number from 1 to 65536"},
      {{"--row-align=4x"}, "the row alignment '4x' is not a whole number from 1 to 65536"},
      {{"--c-palette=rgb666"},
       "unknown C palette 'rgb666': rgb888, rgb565, rgb565le, rgb565be, bgr565, rgb555, "
       "bgr555, argb8888, rgb332, rgb444 or none"},
      {{"--layout=pages", "--bits=2"}, "--layout=pages takes 1 bit an index, not --bits=2"},
      {{"--layout=pages", "--bit-order=lsb"},
       "--layout=pages puts a page's top row in bit 0; --bit-order does not apply"},
      {{"--bits=1", "--bit-order=lsb", "out.png"},
       "cannot write the indexed PNG 'out.png': a PNG packs its pixels from the most significant bit, not "
       "--bit-order=lsb"},
      {{"--layout=pages", "OUT.PNG"},
       "cannot write the indexed PNG 'OUT.PNG': a PNG is stored in rows, not in "
       "--layout=pages"},
      {{"--row-align=4", "out.png"},
       "cannot write the indexed PNG 'out.png': a PNG's rows are padded to a byte and no further, not --row-align"},
  };
  for (const auto& wrong : cases) {
    SCOPED_TRACE(wrong.message);
    std::vector<std::string> arguments = wrong.arguments;
    if (!arguments.back().ends_with(".png") && !arguments.back().ends_with(".PNG")) arguments.push_back("out.idx");
    arguments.insert(arguments.end() - 1, "in.rgb");
    const auto result = run(3, arguments);
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.err, "ombrett: " + wrong.message + "\nTry 'ombrett --help'.\n");
    EXPECT_FALSE(std::filesystem::exists(dir / "out.idx"));
    EXPECT_FALSE(std::filesystem::exists(dir / "out.png"));
  }
}

}  // namespace
}  // namespace ombrett
