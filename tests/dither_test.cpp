// Dithering: the rules to the pixel on small pictures, and how close the
// dithered pictures come to the original, measured with ImageMagick against
// its own Floyd-Steinberg.
#include "dither.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <random>
#include <set>

#include "test_support.h"

namespace ombrett {
namespace {

using testing::Bytes;
using testing::readFile;
using testing::runOmbrett;
using testing::writeFile;

// The example palette: each level's colour at the middle of its range.
PaletteTable middlePalette() {
  const int outer[8] = {18, 54, 90, 126, 162, 198, 234, 253};
  const int middle[4] = {42, 126, 210, 253};
  PaletteTable palette{};
  for (int entry = 0; entry < 256; ++entry) {
    palette[3 * entry] = static_cast<std::uint8_t>(outer[entry >> 5]);
    palette[3 * entry + 1] = static_cast<std::uint8_t>(middle[(entry >> 3) & 3]);
    palette[3 * entry + 2] = static_cast<std::uint8_t>(outer[entry & 7]);
  }
  return palette;
}

// The entry of a colour, each component within 0 to 255, under a palette
// with every colour level once.
int entryOf(const PaletteTable& palette, int r, int g, int b) {
  return testing::onlyMatchingEntry(static_cast<std::uint8_t>(r), static_cast<std::uint8_t>(g),
                                    static_cast<std::uint8_t>(b), palette);
}

// Floyd-Steinberg as the rule reads, written out plainly: errors in
// sixteenths, rows in turn left to right and right to left.
Bytes floydSteinberg(const Bytes& pixels, int width, const PaletteTable& palette) {
  const int height = static_cast<int>(pixels.size() / 3) / width;
  std::vector<std::vector<int>> error(static_cast<std::size_t>(height + 1), std::vector<int>(3 * (width + 2), 0));
  Bytes out(static_cast<std::size_t>(width * height));
  for (int y = 0; y < height; ++y) {
    const bool forward = y % 2 == 0;
    for (int step = 0; step < width; ++step) {
      const int x = forward ? step : width - 1 - step, ahead = forward ? 1 : -1;
      int v[3];
      for (int c = 0; c < 3; ++c) {
        const int received = error[y][3 * (x + 1) + c];
        v[c] = std::clamp(pixels[3 * (y * width + x) + c] + ((received + 8) >> 4), 0, 255);
      }
      const int entry = entryOf(palette, v[0], v[1], v[2]);
      out[y * width + x] = static_cast<std::uint8_t>(entry);
      for (int c = 0; c < 3; ++c) {
        const int e = v[c] - palette[3 * entry + c];
        error[y][3 * (x + 1 + ahead) + c] += 7 * e;
        error[y + 1][3 * (x + 1 - ahead) + c] += 3 * e;
        error[y + 1][3 * (x + 1) + c] += 5 * e;
        error[y + 1][3 * (x + 1 + ahead) + c] += e;
      }
    }
  }
  return out;
}

class Dithering : public ::testing::Test {
 protected:
  void SetUp() override {
    palette = middlePalette();
    writeFile(dir / "RGB.PAL", testing::toBytes(palette));
  }
  testing::TempDir dir;
  PaletteTable palette;
};

TEST_F(Dithering, FloydSteinbergToThePixel) {
  std::mt19937 random(21);
  for (const int width : {1, 2, 5, 17}) {
    SCOPED_TRACE(width);
    const Bytes pixels = testing::randomBytes(static_cast<std::size_t>(3 * width * 7), random);
    writeFile(dir / "tiny.rgb", pixels);
    const auto result =
        runOmbrett(dir.path(), "",
                   {"--dither", "--diffusion-space=srgb", "--width", std::to_string(width), "tiny.rgb", "tiny.idx"});
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(readFile(dir / "tiny.idx"), floydSteinberg(pixels, width, palette));
  }
}

// The classic 8 x 8 Bayer matrix by row and column, M(2n) = [[4M, 4M + 2],
// [4M + 3, 4M + 1]] from M(1) = [0], written out.
constexpr int BAYER[8][8] = {
    {0, 32, 8, 40, 2, 34, 10, 42},    {48, 16, 56, 24, 50, 18, 58, 26}, {12, 44, 4, 36, 14, 46, 6, 38},
    {60, 28, 52, 20, 62, 30, 54, 22}, {3, 35, 11, 43, 1, 33, 9, 41},    {51, 19, 59, 27, 49, 17, 57, 25},
    {15, 47, 7, 39, 13, 45, 5, 37},   {63, 31, 55, 23, 61, 29, 53, 21},
};

// What ordered dithering adds to a component at a cell whose number is
// `threshold`: the middle of the cell's sixty-fourth of the component's
// level step, rounded down, less half a step, so that the offsets run from
// half a step below to just under half a step above.
int orderedOffset(int threshold, int step) { return (2 * threshold + 1) * step / 128 - step / 2; }

TEST(Bayer, IsTheClassicMatrix) {
  for (int row = 0; row < 8; ++row) {
    for (int column = 0; column < 8; ++column)
      EXPECT_EQ(bayer(row, column), BAYER[row][column]) << row << "," << column;
  }
}

// Ordered dithering of one flat colour repeats the matrix's pattern every 8
// pixels both ways: each pixel the entry of its colour moved by its cell's
// offset, scaled to each component's step and kept within 0 to 255.
TEST_F(Dithering, OrderedDitheringOfAFlatColourRepeatsTheMatrix) {
  struct Case {
    std::uint8_t colour[3];
    bool spread;  // whether the offsets carry the colour over a level's edge
  };
  const Case cases[] = {
      {{100, 130, 200}, true},
      {{18, 42, 18}, false},    // the middle of level (0, 0, 0): half a step either way stays within it
      {{36, 84, 36}, true},     // the first byte of each component's level 1
      {{250, 250, 250}, true},  // 2 below the top level's edge: the rounding of the offset shows
      {{0, 0, 0}, false},       // kept at 0
      {{255, 255, 255}, true},
  };
  const int width = 24, height = 16;
  const int steps[3] = {36, 84, 36};
  for (const Case& c : cases) {
    SCOPED_TRACE("colour " + std::to_string(c.colour[0]) + "," + std::to_string(c.colour[1]) + "," +
                 std::to_string(c.colour[2]));
    Bytes pixels;
    for (int pixel = 0; pixel < width * height; ++pixel) pixels.insert(pixels.end(), c.colour, c.colour + 3);
    writeFile(dir / "flat.rgb", pixels);
    const auto result = runOmbrett(dir.path(), "", {"--dither=ordered", "--width", "24", "flat.rgb", "flat.idx"});
    ASSERT_EQ(result.status, 0) << result.err;
    const Bytes out = readFile(dir / "flat.idx");
    ASSERT_EQ(out.size(), static_cast<std::size_t>(width * height));
    std::set<int> entries;
    for (int y = 0; y < height; ++y) {
      for (int x = 0; x < width; ++x) {
        int moved[3];
        for (int k = 0; k < 3; ++k)
          moved[k] = std::clamp(c.colour[k] + orderedOffset(BAYER[y % 8][x % 8], steps[k]), 0, 255);
        ASSERT_EQ(out[y * width + x], entryOf(palette, moved[0], moved[1], moved[2])) << x << "," << y;
        entries.insert(out[y * width + x]);
      }
    }
    if (c.spread) {
      EXPECT_GT(entries.size(), 1u);  // the flat colour is spread over its neighbours
    } else {
      EXPECT_EQ(entries.size(), 1u);
    }
  }
}

// By the nearest entry the step is fitted to the palette, in RGB under
// --match=oklab as under --match=rgb: the median (of an even count, the
// upper middle one) of each entry's distance to its nearest other colour,
// rounded to a whole number. The greys 0, 12, 39 and 66 lie 12, 12, 27 and
// 27 apart in each component, so the step is 27 x sqrt 3 = 46.77, rounded
// 47 (the lower middle one would give 21, the distance cut down 46); an odd
// step shows each quotient of the offset rounded down. The offset is added
// to the three components, so a grey stays grey, and the nearest grey in
// Oklab is the one nearest in lightness: the cube root of its linear light.
TEST_F(Dithering, OrderedDitheringByTheNearestEntryStepsByThePalettesSpacing) {
  const std::string hex = "000000\n0c0c0c\n272727\n424242\n";
  writeFile(dir / "greys.hex", Bytes(hex.begin(), hex.end()));
  const int greys[4] = {0, 12, 39, 66};
  const auto lightness = [](int value) {
    const double c = value / 255.0;
    return std::cbrt(c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4));
  };
  const int width = 16, height = 8, step = 47;
  for (const bool oklab : {false, true}) {
    for (const int flat : {5, 25, 52}) {
      SCOPED_TRACE(std::string(oklab ? "oklab " : "rgb ") + std::to_string(flat));
      writeFile(dir / "flat.rgb", Bytes(static_cast<std::size_t>(3 * width * height), static_cast<std::uint8_t>(flat)));
      const auto result = runOmbrett(dir.path(), "",
                                     {oklab ? "--match=oklab" : "--match=rgb", "--dither=ordered", "-p", "greys.hex",
                                      "--width", std::to_string(width), "flat.rgb", "flat.idx"});
      ASSERT_EQ(result.status, 0) << result.err;
      const Bytes out = readFile(dir / "flat.idx");
      ASSERT_EQ(out.size(), static_cast<std::size_t>(width * height));
      std::set<int> entries;
      for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
          const int moved = std::clamp(flat + orderedOffset(BAYER[y][x % 8], step), 0, 255);
          int best = 0;
          for (int entry = 1; entry < 4; ++entry) {
            const double there =
                oklab ? std::abs(lightness(moved) - lightness(greys[entry])) : std::abs(moved - greys[entry]);
            const double here =
                oklab ? std::abs(lightness(moved) - lightness(greys[best])) : std::abs(moved - greys[best]);
            if (there < here) best = entry;
          }
          ASSERT_EQ(out[static_cast<std::size_t>(y * width + x)], best) << x << "," << y << ": " << moved;
          entries.insert(best);
        }
      }
      EXPECT_GT(entries.size(), 1u);
    }
  }
}

TEST_F(Dithering, RefusedWhereItCannotWork) {
  writeFile(dir / "in.rgb", Bytes(300, 100));
  writeFile(dir / "old.idx", Bytes{1});
  Bytes several = testing::toBytes(palette);
  std::copy_n(several.begin(), 3, several.begin() + 3);
  writeFile(dir / "several.pal", several);
  struct Case {
    std::vector<std::string> arguments;
    std::string message;
  };
  const Case cases[] = {
      {{"--dither", "in.rgb", "old.idx"}, "cannot dither 'in.rgb': it needs the picture's width (--width)"},
      {{"--dither=ordered", "-w", "10", "-p", "several.pal", "in.rgb", "old.idx"},
       "cannot dither: palette 'several.pal' gives 1 colour levels no entry and 1 several"},
  };
  for (const Case& c : cases) {
    const auto result = runOmbrett(dir.path(), "", c.arguments);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, "ombrett: " + c.message + "\n");
    EXPECT_EQ(readFile(dir / "old.idx"), Bytes{1});
  }
  const auto wrong = runOmbrett(dir.path(), "", {"--dither=error-diffusion", "in.rgb", "old.idx"});
  EXPECT_EQ(wrong.status, 2);
  EXPECT_EQ(wrong.err,
            "ombrett: unknown dithering 'error-diffusion': floyd-steinberg, jarvis, stucki, burkes, sierra, sierra2, "
            "sierra-lite, atkinson, riemersma, search, ordered, "
            "positional or none\nTry 'ombrett --help'.\n");
}

TEST_F(Dithering, KeepsTheTonesAsWellAsImageMagickDoes) {
  const auto im = [&](const std::string& arguments) { return testing::imageMagick(dir.path(), arguments); };
  ASSERT_EQ(im("-size 320x240 gradient:'#203050-#f0e0c0' ramp.png"), 0) << "ImageMagick (./setup.sh --tests)";
  ASSERT_EQ(im("-size 320x240 -seed 7 plasma:fractal photo.png"), 0);
  ASSERT_EQ(im("-size 256x1 -depth 8 rgb:RGB.PAL palette.png"), 0);
  for (const std::string picture : {"ramp", "photo"}) {
    SCOPED_TRACE(picture);
    const std::string original = picture + ".png";
    ASSERT_EQ(im(original + " -dither FloydSteinberg -remap palette.png " + picture + "-im.png"), 0);
    const std::pair<std::vector<std::string>, std::string> runs[] = {
        {{"--dither=floyd-steinberg"}, "-fs.png"},
        {{"--dither", "--diffusion-space=srgb"}, "-srgb.png"},
        {{"--dither=ordered"}, "-ordered.png"},
    };
    for (const auto& [options, name] : runs) {
      std::vector<std::string> arguments = options;
      arguments.insert(arguments.end(), {original, picture + name});
      ASSERT_EQ(runOmbrett(dir.path(), "", arguments).status, 0);
    }
    ASSERT_EQ(runOmbrett(dir.path(), "", {original, picture + "-plain.png"}).status, 0);
    const double plain = testing::boxError(dir.path(), original, picture + "-plain.png");
    const double srgb = testing::boxError(dir.path(), original, picture + "-srgb.png");
    const double ordered = testing::boxError(dir.path(), original, picture + "-ordered.png");
    const double imageMagick = testing::boxError(dir.path(), original, picture + "-im.png");
    // ImageMagick's carries the error in sRGB values: the same as ours
    // there, by those values; ours in linear light by the light.
    EXPECT_LE(srgb, imageMagick * 1.1) << "plain " << plain << ", ordered " << ordered;
    const double fs = testing::boxError(dir.path(), original, picture + "-fs.png", true);
    EXPECT_LE(fs, testing::boxError(dir.path(), original, picture + "-im.png", true));
    if (picture == "ramp") {
      EXPECT_LE(srgb, plain * 0.5);
      EXPECT_LE(ordered, plain * 0.7);
    }
  }
}

}  // namespace
}  // namespace ombrett
