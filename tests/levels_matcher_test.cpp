#include "levels_matcher.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "engine.h"
#include "test_support.h"

namespace ombrett {
namespace {

using testing::Bytes;

Bytes match(const PaletteTable& palette, std::uint8_t a, std::uint8_t b, std::uint8_t c) {
  const std::uint8_t pixel[3] = {a, b, c};
  std::vector<std::uint8_t> out(256);
  const LevelsMatcher matcher(palette);
  std::uint8_t* end = matcher.matchPixels(pixel, 1, out.data());
  return Bytes(out.data(), end);
}

TEST(Quantise, LevelBoundaries) {
  struct Case {
    int value, position, level;
  };
  const Case cases[] = {
      {0, 1, 0},   {35, 1, 0},  {36, 1, 1},  {251, 1, 6}, {252, 1, 7}, {255, 1, 7}, {200, 1, 5},
      {35, 3, 0},  {36, 3, 1},  {251, 3, 6}, {252, 3, 7}, {83, 2, 0},  {84, 2, 1},  {167, 2, 1},
      {168, 2, 2}, {251, 2, 2}, {252, 2, 3}, {255, 2, 3}, {128, 2, 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(quantise(static_cast<std::uint8_t>(c.value), c.position), c.level)
        << "value " << c.value << " at position " << c.position;
  }
}

TEST(LevelsMatcher, WorkedExamplesWithTheExamplePalette) {
  const PaletteTable palette = testing::wellFormedPalette();
  EXPECT_EQ(match(palette, 200, 100, 30), Bytes{168});
  EXPECT_EQ(match(palette, 251, 251, 251), Bytes{214});
  EXPECT_EQ(match(palette, 252, 252, 252), Bytes{255});
  EXPECT_EQ(match(palette, 255, 255, 255), Bytes{255});
  EXPECT_EQ(match(palette, 36, 84, 36), Bytes{41});
  EXPECT_EQ(match(palette, 35, 83, 35), Bytes{0});
}

TEST(LevelsMatcher, SeveralOrNoEntriesForAColour) {
  PaletteTable palette = testing::wellFormedPalette();
  // Entry 3 now carries (0, 0, 0) too, and nothing carries (7, 3, 7).
  palette[9] = palette[10] = palette[11] = 5;
  for (int at = 765; at < 768; ++at) palette[at] = 0;
  EXPECT_EQ(match(palette, 10, 20, 30), (Bytes{0, 3, 255}));
  EXPECT_EQ(match(palette, 255, 255, 255), Bytes{});
}

TEST(LevelsMatcher, EntriesAtTheTableEnds) {
  PaletteTable palette{};  // every entry (0, 0, 0) ...
  palette[0] = 200;        // ... but entry 0 is (200, 0, 0)
  palette[767] = 255;      // and entry 255 is (0, 0, 255)
  EXPECT_EQ(match(palette, 200, 0, 0), Bytes{0});
  EXPECT_EQ(match(palette, 0, 0, 255), Bytes{255});
  Bytes between(254);
  for (int entry = 1; entry <= 254; ++entry) between[entry - 1] = static_cast<std::uint8_t>(entry);
  EXPECT_EQ(match(palette, 0, 0, 0), between);
}

// The precomputed matcher against the exhaustive walk, over every pixel
// colour class and many palettes of each kind.
TEST(LevelsMatcher, AgreesWithTheExhaustiveWalkForAnyPalette) {
  std::mt19937 random(2026);
  std::vector<PaletteTable> palettes;
  for (int i = 0; i < 20; ++i) palettes.push_back(testing::shuffledWellFormedPalette(random));
  for (int i = 0; i < 20; ++i) {  // repeated colours: entries drawn from a few
    PaletteTable p{};
    const Bytes few = testing::randomBytes(3 * (1 + i % 7), random);
    for (int j = 0; j < 256; ++j) {
      const int pick = static_cast<int>(random() % (few.size() / 3));
      for (int k = 0; k < 3; ++k) p[3 * j + k] = few[3 * pick + k];
    }
    palettes.push_back(p);
  }
  for (int i = 0; i < 5; ++i) {  // one colour 256 times
    PaletteTable p{};
    const Bytes one = testing::randomBytes(3, random);
    for (int j = 0; j < 768; ++j) p[j] = one[j % 3];
    palettes.push_back(p);
  }
  for (int i = 0; i < 10; ++i) {  // components at most 63, and fully random
    PaletteTable low{}, any{};
    for (int j = 0; j < 768; ++j) {
      low[j] = static_cast<std::uint8_t>(random() % 64);
      any[j] = static_cast<std::uint8_t>(random() % 256);
    }
    palettes.push_back(low);
    palettes.push_back(any);
  }

  // A chunk's pixels matched in one call, as the conversion matches them:
  // pixel by pixel the reference's entries, one pixel's after the other's,
  // and nothing written before the first or past the returned end.
  const Bytes pixels = testing::randomBytes(3 * PIXELS_PER_CHUNK, random);
  constexpr std::size_t GUARD = 64;
  constexpr std::uint8_t UNTOUCHED = 0xa5;
  for (std::size_t p = 0; p < palettes.size(); ++p) {
    SCOPED_TRACE("palette " + std::to_string(p));
    const PaletteTable& palette = palettes[p];
    const LevelsMatcher matcher(palette);
    Bytes expected;
    std::vector<std::size_t> pixelStarts;  // where each pixel's entries begin in `expected`
    for (std::size_t at = 0; at < pixels.size(); at += 3) {
      const Bytes entries = testing::matchingEntries(pixels[at], pixels[at + 1], pixels[at + 2], palette);
      ASSERT_LE(entries.size(), static_cast<std::size_t>(matcher.mostMatches())) << "pixel " << at / 3;
      pixelStarts.push_back(expected.size());
      expected.insert(expected.end(), entries.begin(), entries.end());
    }
    const std::size_t room = PIXELS_PER_CHUNK * static_cast<std::size_t>(matcher.mostMatches());
    Bytes out(GUARD + room + GUARD, UNTOUCHED);
    std::uint8_t* const start = out.data() + GUARD;
    EXPECT_EQ(matcher.matchPixels(pixels.data(), 0, start), start);  // no pixels, no entries
    std::uint8_t* const end = matcher.matchPixels(pixels.data(), PIXELS_PER_CHUNK, start);
    ASSERT_EQ(static_cast<std::size_t>(end - start), expected.size());
    const auto wrong = std::mismatch(expected.begin(), expected.end(), start).first;
    if (wrong != expected.end()) {
      const auto at = static_cast<std::size_t>(wrong - expected.begin());
      const auto pixel = std::upper_bound(pixelStarts.begin(), pixelStarts.end(), at) - pixelStarts.begin() - 1;
      FAIL() << "pixel " << pixel << " of " << PIXELS_PER_CHUNK << ": entry " << int{start[at]} << " where "
             << int{*wrong} << " belongs";
    }
    EXPECT_TRUE(std::all_of(out.data(), start, [&](std::uint8_t b) { return b == UNTOUCHED; })) << "written before";
    EXPECT_TRUE(std::all_of(end, out.data() + out.size(), [&](std::uint8_t b) { return b == UNTOUCHED; }))
        << "written past the end";
  }
}

}  // namespace
}  // namespace ombrett
