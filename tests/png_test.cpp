// PNG pictures in and out: every kind of PNG that ImageMagick writes gives
// the indices of its raw pixels; an indexed PNG output carries the palette
// as its colour map, in entry order, and the raw output's indices; what
// cannot be a picture is refused before anything is written.
#include <gtest/gtest.h>

#include <filesystem>
#include <random>

#include "test_support.h"

namespace ombrett {
namespace {

using testing::Bytes;
using testing::imageMagick;
using testing::readFile;
using testing::runOmbrett;
using testing::writeFile;

class Png : public ::testing::Test {
 protected:
  void SetUp() override {
    palette = testing::toBytes(testing::wellFormedPalette());
    writeFile(dir / "RGB.PAL", palette);
    ASSERT_EQ(imageMagick(dir.path(), "-size 64x48 -seed 7 plasma:fractal photo.png"), 0)
        << "ImageMagick (./setup.sh --tests)";
    ASSERT_EQ(imageMagick(dir.path(), "photo.png -depth 8 rgb:photo.rgb"), 0);
  }
  void expectFailure(const std::vector<std::string>& arguments, const std::string& message) {
    writeFile(dir / "old.png", old);
    const auto listing = testing::listFolder(dir.path());
    const auto result = runOmbrett(dir.path(), "", arguments);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, "ombrett: " + message + "\n");
    EXPECT_EQ(testing::listFolder(dir.path()), listing);
    EXPECT_EQ(readFile(dir / "old.png"), old);
  }

  testing::TempDir dir;
  Bytes palette;
  const Bytes old{1, 2, 3};
};

// Every colour type and bit depth, interlaced or not, with or without alpha
// (none transparent, at or above the threshold): the indices of the pixels
// that ImageMagick reads from the same file.
TEST_F(Png, EveryKindOfPngGivesTheIndicesOfItsPixels) {
  const char* kinds[] = {
      "-define png:color-type=2 -depth 8",
      "-depth 16",
      "-colorspace Gray -define png:color-type=0 -depth 8",
      "-colorspace Gray -define png:color-type=0 -depth 16",
      "-colorspace Gray -colors 4 -depth 2 -define png:bit-depth=2 -define png:color-type=0",
      "-monochrome",
      "-colors 200 -define png:color-type=3",
      "-colors 12 -depth 4",
      "-colorspace Gray -alpha set -channel A -evaluate set 60% +channel -define png:color-type=4 -depth 8",
      "-alpha set -channel A -evaluate set 70% +channel -define png:color-type=6 -depth 8",
      "-alpha set -channel A -evaluate set 70% +channel -define png:color-type=6 -depth 16",
      "-interlace PNG -depth 8",
      "-interlace PNG -depth 16",
  };
  for (const char* kind : kinds) {
    SCOPED_TRACE(kind);
    ASSERT_EQ(imageMagick(dir.path(), std::string("photo.png ") + kind + " kind.png"), 0);
    ASSERT_EQ(imageMagick(dir.path(), "kind.png -depth 8 rgb:kind.rgb"), 0);
    const auto result = runOmbrett(dir.path(), "", {"kind.png", "kind.idx"});
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(readFile(dir / "kind.idx"),
              testing::referenceConversion(readFile(dir / "kind.rgb"), testing::wellFormedPalette()));
  }
}

// The dialogue takes a PNG too, and counts its RGB bytes.
TEST_F(Png, TheDialogueCountsThePixelsRgbBytes) {
  const auto result = runOmbrett(dir.path(), "photo.png\nphoto.idx\n");
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_TRUE(result.out.ends_with(" In Byte: 9216\nOut Byte: 3072\n")) << result.out;
  EXPECT_EQ(readFile(dir / "photo.idx"),
            testing::referenceConversion(readFile(dir / "photo.rgb"), testing::wellFormedPalette()));
}

// An indexed PNG output: the palette as its colour map in entry order, and
// the raw output's indices, from a PNG input or a raw one with its width.
TEST_F(Png, AnIndexedPngOutputKeepsThePalettesOwnIndices) {
  std::mt19937 random(12);
  const PaletteTable shuffled = testing::shuffledWellFormedPalette(random);
  writeFile(dir / "shuffled.pal", testing::toBytes(shuffled));
  const Bytes raw = testing::referenceConversion(readFile(dir / "photo.rgb"), shuffled);
  for (const auto& arguments : {std::vector<std::string>{"-p", "shuffled.pal", "photo.png", "out.png"},
                                {"-p", "shuffled.pal", "--width", "64", "photo.rgb", "OUT.PNG"}}) {
    SCOPED_TRACE(arguments[3]);
    const auto result = runOmbrett(dir.path(), "", arguments);
    ASSERT_EQ(result.status, 0) << result.err;
    const testing::IndexedPicture decoded = testing::decodeIndexedPng(readFile(dir / arguments.back()));
    EXPECT_EQ(decoded.width, 64);
    EXPECT_EQ(decoded.height, 48);
    EXPECT_EQ(decoded.colourMap, testing::toBytes(shuffled));
    EXPECT_EQ(decoded.indices, raw);
  }
  // ImageMagick sees the picture as the display will: each pixel the colour
  // of its entry.
  ASSERT_EQ(imageMagick(dir.path(), "out.png -depth 8 rgb:shown.rgb"), 0);
  const Bytes shown = readFile(dir / "shown.rgb");
  ASSERT_EQ(shown.size(), 3 * raw.size());
  for (std::size_t pixel = 0; pixel < raw.size(); ++pixel) {
    for (int component = 0; component < 3; ++component) {
      ASSERT_EQ(shown[3 * pixel + component], shuffled[3 * raw[pixel] + component]) << "pixel " << pixel;
    }
  }
}

TEST_F(Png, WhatCannotBeAPictureIsRefusedBeforeAnythingIsWritten) {
  expectFailure({"photo.rgb", "old.png"},
                "cannot write the indexed PNG 'old.png': it needs the picture's width (--width)");
  expectFailure({"--width", "50", "photo.rgb", "old.png"},
                "cannot write the indexed PNG 'old.png': the width 50 does not divide the picture's 3072 pixels");
  Bytes several = palette;
  std::copy_n(several.begin(), 3, several.begin() + 3);  // entry 1 takes entry 0's colour
  writeFile(dir / "several.pal", several);
  expectFailure(
      {"-p", "several.pal", "photo.png", "old.png"},
      "cannot write the indexed PNG 'old.png': palette 'several.pal' gives 1 colour levels no entry and 1 several");

  const Bytes png = readFile(dir / "photo.png");
  Bytes corrupt = png;
  corrupt[20] ^= 0xff;  // inside the header chunk, so its checksum fails
  writeFile(dir / "corrupt.png", corrupt);
  writeFile(dir / "truncated.png", Bytes(png.begin(), png.begin() + static_cast<std::ptrdiff_t>(png.size() / 2)));
  for (const std::string output : {"old.png", "old.idx"}) {
    SCOPED_TRACE(output);
    writeFile(dir / "old.idx", old);
    const auto listing = testing::listFolder(dir.path());
    for (const std::string input : {"corrupt.png", "truncated.png"}) {
      const auto result = runOmbrett(dir.path(), "", {input, output});
      EXPECT_EQ(result.status, 1);
      EXPECT_TRUE(result.err.starts_with("ombrett: cannot read input '" + input + "': ")) << result.err;
      EXPECT_EQ(result.err.find('\n'), result.err.size() - 1);
    }
    EXPECT_EQ(testing::listFolder(dir.path()), listing);
    EXPECT_EQ(readFile(dir / output), old);
  }
}

// A palette that is not laid out on the colour levels is used as it is,
// with one warning first.
TEST_F(Png, APaletteOffTheLevelsIsUsedWithAWarning) {
  ASSERT_EQ(imageMagick(dir.path(), "netscape: -unique-colors -depth 8 rgb:web.rgb"), 0);
  Bytes web = readFile(dir / "web.rgb");  // 216 colours; black for the rest
  web.resize(768, 0);
  writeFile(dir / "web.pal", web);
  PaletteTable table{};
  std::copy(web.begin(), web.end(), table.begin());
  const LevelsMatcher matcher(table);
  const auto result = runOmbrett(dir.path(), "", {"-p", "web.pal", "photo.rgb", "web.idx"});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.err, "ombrett: warning: palette 'web.pal' gives " + std::to_string(matcher.levelsWithoutEntry()) +
                            " colour levels no entry and " + std::to_string(matcher.levelsWithSeveral()) +
                            " several, so the output will not have one byte a pixel (--match=rgb takes the nearest "
                            "entry)\n");
  EXPECT_GT(matcher.levelsWithoutEntry(), 0);
  EXPECT_EQ(readFile(dir / "web.idx"), testing::referenceConversion(readFile(dir / "photo.rgb"), table));
}

}  // namespace
}  // namespace ombrett
