// A real round trip with ImageMagick: a picture made here becomes the raw
// input, ombrett converts it, and the indices go back into a picture through
// the palette, as the README shows. Every pixel must come back as the palette
// colour of its own levels.
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>

#include "test_support.h"

namespace ombrett {
namespace {

using testing::Bytes;

bool haveImageMagick() { return std::system("/usr/bin/convert -version 2>/dev/null | grep -q ImageMagick") == 0; }

TEST(ImageRoundTrip, ThroughImageMagickAndBack) {
  ASSERT_TRUE(haveImageMagick()) << "ImageMagick is not installed (./setup.sh --tests)";
  constexpr int WIDTH = 64, HEIGHT = 48;
  testing::TempDir dir;
  std::mt19937 random(8);
  // Entry numbers differ from the colours' packed levels, so a mix-up of
  // the two shows.
  const PaletteTable palette = testing::shuffledWellFormedPalette(random);
  testing::writeFile(dir / "RGB.PAL", testing::toBytes(palette));

  // A picture with gradients in all three components and some noise.
  Bytes picture;
  for (int y = 0; y < HEIGHT; ++y) {
    for (int x = 0; x < WIDTH; ++x) {
      picture.push_back(static_cast<std::uint8_t>(x * 255 / (WIDTH - 1)));
      picture.push_back(static_cast<std::uint8_t>(y * 255 / (HEIGHT - 1)));
      picture.push_back(static_cast<std::uint8_t>(random() % 256));
    }
  }
  testing::writeFile(dir / "made.rgb", picture);
  const std::string size = std::to_string(WIDTH) + "x" + std::to_string(HEIGHT);
  auto convert = [&](const std::string& arguments) { return testing::imageMagick(dir.path(), arguments); };
  ASSERT_EQ(convert("-size " + size + " -depth 8 rgb:made.rgb photo.png"), 0);

  ASSERT_EQ(convert("photo.png -depth 8 rgb:photo.rgb"), 0);
  const auto result = testing::runOmbrett(dir.path(), "photo.rgb\nphoto.idx\n");
  ASSERT_EQ(result.status, 0) << result.err;
  ASSERT_EQ(convert("-size 256x1 -depth 8 rgb:RGB.PAL palette.png"), 0);
  ASSERT_EQ(convert("-size " + size + " -depth 8 gray:photo.idx -interpolate integer palette.png -clut photo-256.png"),
            0);
  ASSERT_EQ(convert("photo-256.png -depth 8 rgb:back.rgb"), 0);

  const Bytes input = testing::readFile(dir / "photo.rgb");
  const Bytes back = testing::readFile(dir / "back.rgb");
  ASSERT_EQ(input, picture);
  ASSERT_EQ(back.size(), picture.size());
  int wrong = 0;
  for (std::size_t at = 0; at < picture.size(); at += 3) {
    const int entry = testing::onlyMatchingEntry(picture[at], picture[at + 1], picture[at + 2], palette);
    for (int k = 0; k < 3; ++k) wrong += back[at + k] != palette[3 * entry + k];
  }
  EXPECT_EQ(wrong, 0);
}

}  // namespace
}  // namespace ombrett
