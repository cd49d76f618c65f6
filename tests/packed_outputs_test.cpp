// Outputs laid out for firmware: indices packed to 1, 2, 4 or 8 bits, rows
// padded to whole bytes, in raw, C source and PNG outputs; the C source
// compiled by the system's C compiler into a program whose arrays must be
// the raw output and the palette, byte for byte.
#include <gtest/gtest.h>
#include <spng.h>

#include <algorithm>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "test_support.h"

namespace ombrett {
namespace {

using testing::Bytes;
using testing::packedByDefinition;
using testing::readFile;
using testing::runOmbrett;
using testing::runShell;
using testing::writeFile;

constexpr int WIDTH = 13, HEIGHT = 7;  // rows of 13: never a whole number of bytes below 8 bits

class PackedOutputs : public ::testing::Test {
 protected:
  // A palette of `entries` colours as hex lines, and a picture whose pixels
  // are its colours, every entry used, in random order: --match=rgb gives
  // each pixel its entry, so the indices are known.
  void makePicture(int entries) {
    std::mt19937 random(static_cast<unsigned>(entries));
    std::string hex;
    palette.clear();
    for (int entry = 0; entry < entries; ++entry) {
      // Distinct colours: the entry number spread over the three components.
      const Bytes rgb = {static_cast<std::uint8_t>(entry * 7 % 256), static_cast<std::uint8_t>(255 - entry),
                         static_cast<std::uint8_t>(entry * 3 % 256)};
      palette.insert(palette.end(), rgb.begin(), rgb.end());
      char line[8];
      std::snprintf(line, sizeof line, "%02x%02x%02x", rgb[0], rgb[1], rgb[2]);
      hex += std::string(line) + "\n";
    }
    writeFile(dir / "colours.hex", Bytes(hex.begin(), hex.end()));
    indices.clear();
    Bytes pixels;
    for (int pixel = 0; pixel < WIDTH * HEIGHT; ++pixel) {
      const int entry = pixel < entries ? pixel : static_cast<int>(random() % static_cast<unsigned>(entries));
      indices.push_back(static_cast<std::uint8_t>(entry));
      pixels.insert(pixels.end(), palette.begin() + 3 * entry, palette.begin() + 3 * entry + 3);
    }
    writeFile(dir / "in.rgb", pixels);
  }
  std::vector<std::string> run(const std::vector<std::string>& more) {
    std::vector<std::string> arguments = {"--match=rgb", "-p", "colours.hex", "--width", std::to_string(WIDTH)};
    arguments.insert(arguments.end(), more.begin(), more.end());
    return arguments;
  }

  testing::TempDir dir;
  Bytes palette;
  Bytes indices;
};

// At every width an index can take, raw output is the packing as defined,
// each row padded.
TEST_F(PackedOutputs, RawIndicesArePackedRowByRow) {
  for (const int bits : {1, 2, 4, 8}) {
    SCOPED_TRACE(bits);
    makePicture(1 << bits);
    const auto result = runOmbrett(dir.path(), "", run({"--bits=" + std::to_string(bits), "in.rgb", "out.idx"}));
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(readFile(dir / "out.idx"), packedByDefinition(indices, bits, WIDTH));
  }
  // One row written out by hand: 3 pixels of 2 bits, 1 2 3, then padding.
  writeFile(dir / "three.rgb", Bytes{palette.begin() + 3, palette.begin() + 12});
  const auto result = runOmbrett(
      dir.path(), "", {"--match=rgb", "-p", "colours.hex", "--width", "3", "--bits=2", "three.rgb", "three.idx"});
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(readFile(dir / "three.idx"), (Bytes{0b01101100}));
}

// A PNG of each bit depth: its header says the depth, its colour map holds
// the entries that depth can name, and its rows are the packed indices.
TEST_F(PackedOutputs, APngTakesTheBitDepth) {
  for (const int bits : {1, 2, 4, 8}) {
    SCOPED_TRACE(bits);
    makePicture(1 << bits);
    ASSERT_EQ(runOmbrett(dir.path(), "", run({"--bits=" + std::to_string(bits), "in.rgb", "out.png"})).status, 0);
    const Bytes png = readFile(dir / "out.png");
    spng_ctx* ctx = spng_ctx_new(0);
    spng_set_png_buffer(ctx, png.data(), png.size());
    spng_ihdr header{};
    spng_plte colours{};
    std::size_t size = 0;
    ASSERT_EQ(spng_get_ihdr(ctx, &header), 0);
    ASSERT_EQ(spng_get_plte(ctx, &colours), 0);
    ASSERT_EQ(spng_decoded_image_size(ctx, SPNG_FMT_PNG, &size), 0);
    Bytes rows(size);
    ASSERT_EQ(spng_decode_image(ctx, rows.data(), size, SPNG_FMT_PNG, 0), 0);
    spng_ctx_free(ctx);
    EXPECT_EQ(header.bit_depth, bits);
    EXPECT_EQ(header.color_type, SPNG_COLOR_TYPE_INDEXED);
    EXPECT_EQ(colours.n_entries, 1u << bits);
    EXPECT_EQ(rows, packedByDefinition(indices, bits, WIDTH));
    // And ImageMagick shows every pixel in its entry's colour.
    ASSERT_EQ(testing::imageMagick(dir.path(), "out.png -depth 8 rgb:shown.rgb"), 0);
    EXPECT_EQ(readFile(dir / "shown.rgb"), readFile(dir / "in.rgb"));
  }
}

// The first index that does not fit is named with its pixel, and nothing
// is written; packing needs the width.
TEST_F(PackedOutputs, AnIndexThatDoesNotFitIsRefused) {
  makePicture(16);
  const auto listing = testing::listFolder(dir.path());
  const struct {
    std::vector<std::string> arguments;
    std::string message;
  } cases[] = {
      {run({"--bits=2", "in.rgb", "out.idx"}),
       "cannot write output 'out.idx': the pixel (4, 0) has the index 4, which does not fit in 2 bits (--bits takes "
       "a palette of at most 4 entries)"},
      {run({"--bits=1", "in.rgb", "out.h"}),
       "cannot write output 'out.h': the pixel (2, 0) has the index 2, which does not fit in 1 bit (--bits takes a "
       "palette of at most 2 entries)"},
      {{"--match=rgb", "-p", "colours.hex", "--bits=4", "in.rgb", "out.idx"},
       "cannot write the packed indices 'out.idx': it needs the picture's width (--width)"},
      {{"--match=rgb", "-p", "colours.hex", "in.rgb", "out.h"},
       "cannot write the C source 'out.h': it needs the picture's width (--width)"},
  };
  for (const auto& refused : cases) {
    SCOPED_TRACE(refused.message);
    const auto result = runOmbrett(dir.path(), "", refused.arguments);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, "ombrett: " + refused.message + "\n");
    EXPECT_EQ(testing::listFolder(dir.path()), listing);
  }
}

// A program that includes the C source and writes its arrays out: the
// indices to standard output, the palette to palette.bin, the sizes to
// sizes.txt.
constexpr const char* PRINTER = R"(#include <stdio.h>
#include "NAME.h"
int main(void) {
  FILE *sizes = fopen("sizes.txt", "w");
  fprintf(sizes, "%d %d %d %d %zu\n", NAME_WIDTH, NAME_HEIGHT, NAME_BITS, NAME_ROW_BYTES, sizeof NAME);
  fclose(sizes);
#ifdef PALETTE
  FILE *palette = fopen("palette.bin", "wb");
  fwrite(NAME_palette, 1, sizeof NAME_palette, palette);
  fclose(palette);
#endif
  fwrite(NAME, 1, sizeof NAME, stdout);
  return 0;
}
)";

std::string replaced(std::string text, const std::string& from, const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// The C source, compiled strictly and run, gives the raw output's bytes, the
// picture's sizes and the palette in each form, at every width of index.
TEST_F(PackedOutputs, TheCSourceCompilesToTheRawOutput) {
  const struct {
    int bits;
    const char* palette;  // --c-palette
    const char* name;     // --c-name, or the file's
    const char* file;
  } cases[] = {{8, "rgb888", nullptr, "photo.h"},
               {4, "rgb565", nullptr, "my-photo 2.h"},
               {2, "none", "sprite", "out.c"},
               {1, "rgb888", "Tile_1", "tile.H"},
               {8, "rgb565", nullptr, "9lives.h"}};
  for (const auto& made : cases) {
    SCOPED_TRACE(made.file);
    makePicture(1 << made.bits);
    const std::string bits = "--bits=" + std::to_string(made.bits);
    ASSERT_EQ(runOmbrett(dir.path(), "", run({bits, "in.rgb", "raw.idx"})).status, 0);
    std::vector<std::string> extra = {bits, std::string("--c-palette=") + made.palette};
    if (made.name != nullptr) extra.push_back(std::string("--c-name=") + made.name);
    extra.insert(extra.end(), {"in.rgb", made.file});
    auto result = runOmbrett(dir.path(), "", run(extra));
    ASSERT_EQ(result.status, 0) << result.err;
    const std::string name = made.name != nullptr                       ? made.name
                             : std::string(made.file) == "my-photo 2.h" ? "my_photo_2"
                             : std::string(made.file) == "9lives.h"     ? "image_9lives"
                                                                        : "photo";
    if (name + ".h" != made.file) {
      std::filesystem::copy_file(dir / made.file, dir / (name + ".h"),
                                 std::filesystem::copy_options::overwrite_existing);
    }
    const Bytes header = readFile(dir / made.file);
    const std::string firstLine(header.begin(), std::find(header.begin(), header.end(), '\n'));
    const std::string bitsText = made.bits == 1 ? "1 bit" : std::to_string(made.bits) + " bits";
    EXPECT_EQ(firstLine, "/* 13 x 7 pixels, " + bitsText + " an index, made by ombrett */");
    const std::string program = replaced(PRINTER, "NAME", name);
    writeFile(dir / "print.c", Bytes(program.begin(), program.end()));
    const std::string define = std::string(made.palette) == "none" ? "" : " -DPALETTE";
    result = runShell(dir.path(), "rm -f palette.bin && cc -std=c99 -Wall -Wextra -Werror" + define +
                                      " print.c -o print && ./print > printed.bin");
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(readFile(dir / "printed.bin"), readFile(dir / "raw.idx"));
    const std::size_t rowBytes = (WIDTH * made.bits + 7) / 8;
    const std::string sizes = std::to_string(WIDTH) + " " + std::to_string(HEIGHT) + " " + std::to_string(made.bits) +
                              " " + std::to_string(rowBytes) + " " + std::to_string(rowBytes * HEIGHT) + "\n";
    const Bytes sizesText = readFile(dir / "sizes.txt");
    EXPECT_EQ(std::string(sizesText.begin(), sizesText.end()), sizes);
    if (std::string(made.palette) == "rgb888") {
      EXPECT_EQ(readFile(dir / "palette.bin"), palette);
    }
    if (std::string(made.palette) == "rgb565") {
      // Five bits of red, six of green, five of blue, each rounded to the
      // nearest, stored as the machine stores a uint16_t (little-endian here).
      const auto to = [](unsigned value, unsigned most) { return (value * most + 127) / 255; };
      Bytes expected;
      for (std::size_t at = 0; at < palette.size(); at += 3) {
        const unsigned value = to(palette[at], 31) << 11 | to(palette[at + 1], 63) << 5 | to(palette[at + 2], 31);
        expected.insert(expected.end(), {static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8)});
      }
      EXPECT_EQ(readFile(dir / "palette.bin"), expected);
    }
    if (std::string(made.palette) == "none") {
      EXPECT_FALSE(std::filesystem::exists(dir / "palette.bin"));
    }
  }
}

// Every name the arrays can get, given or taken from the output's name,
// gives a header that GCC compiles as C and as C++, strictly and in its GNU
// modes, or is refused on the command line. All accepted headers go into
// one program, which uses every name each defines.
TEST_F(PackedOutputs, EveryCNameCompilesAsCAndCxxOrIsRefused) {
  makePicture(2);
  const char* refused[] = {// C, C23 and C++20 keywords, C++'s alternative tokens
                           "int", "for", "signed", "default", "restrict", "bool", "true", "false", "nullptr", "alignas",
                           "constexpr", "static_assert", "thread_local", "typeof", "typeof_unqual", "_Bool", "_BitInt",
                           "class", "new", "delete", "namespace", "this", "char8_t", "co_await", "concept", "requires",
                           "consteval", "export", "and", "or", "not", "compl", "bitand", "xor_eq",
                           // names the header uses or <stdint.h> defines, its own NAME_WIDTH among them
                           "uint8_t", "uint16_t", "int_fast32_t", "uintptr_t", "INT8_MAX", "SIZE_MAX", "UINT64_C",
                           "UINT8", "SIZE", "WCHAR", "INT_LEAST16", "main", "std",
                           // names kept for the compiler, whole or in what the header derives
                           "_stdint", "_x", "__cplusplus", "a__b", "photo_",
                           // macros of the compilers' GNU modes
                           "linux", "unix"};
  const char* accepted[] = {"photo", "Tile_1",    "final",      "override", "uint8", "size",
                            "Int8",  "main_menu", "linux_logo", "BOOL",     "x"};
  // Output file names and the name the rule gives.
  const std::pair<const char*, const char*> derived[] = {{"int.h", "image_int"},         {"default.h", "image_default"},
                                                         {"uint8_t.h", "image_uint8_t"}, {"main.c", "image_main"},
                                                         {"class.H", "image_class"},     {"9lives.h", "image_9lives"},
                                                         {"_stdint.h", "stdint"},        {"x--y.h", "x_y"},
                                                         {"photo_.h", "photo"},          {"linux.h", "image_linux"},
                                                         {"UINT8.h", "image_UINT8"},     {"+.h", "image"},
                                                         {"my pic.x.c", "my_pic_x"}};
  for (const char* name : refused) {
    SCOPED_TRACE(name);
    const auto result = runOmbrett(dir.path(), "", run({std::string("--c-name=") + name, "in.rgb", "refused.h"}));
    EXPECT_EQ(result.status, 2);
    EXPECT_TRUE(result.err.starts_with("ombrett: the C name '" + std::string(name) + "' ")) << result.err;
    EXPECT_FALSE(std::filesystem::exists(dir / "refused.h"));
  }
  std::vector<std::pair<std::string, std::string>> headers;  // file, name
  for (const char* name : accepted) headers.emplace_back(std::string("given_") + name + ".h", name);
  for (const auto& [file, name] : derived) headers.emplace_back(file, name);
  std::string program;
  for (std::size_t at = 0; at < headers.size(); ++at) {
    const auto& [file, name] = headers[at];
    std::vector<std::string> arguments = {"in.rgb", file};
    if (file.starts_with("given_")) arguments.insert(arguments.begin(), "--c-name=" + name);
    const auto result = runOmbrett(dir.path(), "", run(arguments));
    ASSERT_EQ(result.status, 0) << file << ": " << result.err;
    program += "#include \"" + file + "\"\nint use" + std::to_string(at) + "(void) { return " +
               replaced("NAME_WIDTH + NAME_HEIGHT + NAME_BITS + NAME_ROW_BYTES + NAME[0] + NAME_palette[1][0]; }\n",
                        "NAME", name);
  }
  writeFile(dir / "all.c", Bytes(program.begin(), program.end()));
  for (const char* compiler :
       {"cc -std=c99 -pedantic", "cc -std=c2x -pedantic", "cc", "c++ -std=c++20 -pedantic", "c++"}) {
    SCOPED_TRACE(compiler);
    const std::string language = std::string(compiler).starts_with("c++") ? " -x c++" : "";
    const auto result =
        runShell(dir.path(), std::string(compiler) + language + " -Wall -Wextra -Werror -c all.c -o all.o");
    EXPECT_EQ(result.status, 0) << result.err;
  }
}

// A palette larger than the bits can name is cut to what they can name.
TEST_F(PackedOutputs, TheCPaletteHoldsTheEntriesTheBitsName) {
  // Entries 0 and 1 of the palette of every level, (0, 0, 0) and (0, 0, 36).
  writeFile(dir / "RGB.PAL", testing::toBytes(testing::wellFormedPalette()));
  Bytes pixels;
  for (int pixel = 0; pixel < 13 * 2; ++pixel)
    pixels.insert(pixels.end(), {0, 0, static_cast<std::uint8_t>(pixel % 3 == 0 ? 36 : 0)});
  writeFile(dir / "in.rgb", pixels);
  const auto result = runOmbrett(dir.path(), "", {"--width", "13", "--bits=1", "--match=rgb", "in.rgb", "cut.h"});
  ASSERT_EQ(result.status, 0) << result.err;
  const Bytes text = readFile(dir / "cut.h");
  const std::string source(text.begin(), text.end());
  const auto start = source.find("cut_palette[][3] cut_ALIGN = {\n");
  ASSERT_NE(start, std::string::npos) << source;
  const auto end = source.find("};", start);
  EXPECT_EQ(source.substr(start, end - start),
            "cut_palette[][3] cut_ALIGN = {\n    {0x00, 0x00, 0x00}, {0x00, 0x00, 0x24},\n");
}

}  // namespace
}  // namespace ombrett
