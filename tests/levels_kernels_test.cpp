// The levels kernels against the scalar matcher: every byte value of every
// component at every place of a vector step and of its tail, on every kind
// of vector code this processor runs, for palettes that give each colour
// one entry; and the matcher as a whole, which falls back to the scalar
// walk, for palettes that give a colour several entries or none.
#include "levels_kernels.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "levels_matcher.h"
#include "test_support.h"

namespace ombrett {
namespace {

using testing::Bytes;

std::vector<VectorKind> kindsThatRun() {
  std::vector<VectorKind> kinds;
  for (VectorKind kind : {VectorKind::SCALAR, VectorKind::SSE41, VectorKind::AVX2}) {
    if (runsVectorKind(kind)) kinds.push_back(kind);
  }
  return kinds;
}

const char* nameOf(VectorKind kind) {
  switch (kind) {
    case VectorKind::SSE41:
      return "SSE4.1";
    case VectorKind::AVX2:
      return "AVX2";
    case VectorKind::SCALAR:
      break;
  }
  return "scalar";
}

// Every entry, in ascending order, whose levels equal the pixel's.
Bytes walkOf(const std::uint8_t* pixel, const PaletteTable& palette) {
  Bytes indices;
  for (int j = 0; j < PALETTE_ENTRIES; ++j) {
    if (palette[3 * j] / 36 == pixel[0] / 36 && palette[3 * j + 1] / 84 == pixel[1] / 84 &&
        palette[3 * j + 2] / 36 == pixel[2] / 36) {
      indices.push_back(static_cast<std::uint8_t>(j));
    }
  }
  return indices;
}

TEST(LevelsKernels, MultiplyingHighGivesTheLevelOfEveryByte) {
  for (int value = 0; value < 256; ++value) {
    const auto byte = static_cast<std::uint8_t>(value);
    EXPECT_EQ(outerLevel(byte), value / 36) << value;
    EXPECT_EQ(middleLevel(byte), value / 84) << value;
  }
}

TEST(LevelsKernels, TheWidestKindIsOneThatRuns) {
  EXPECT_TRUE(runsVectorKind(bestVectorKind()));
  EXPECT_TRUE(runsVectorKind(VectorKind::SCALAR));
}

// 67 pixels: two AVX2 steps, then an SSE4.1 step and a scalar tail of three,
// or four SSE4.1 steps and the same tail. Each byte value goes to each
// component of each pixel in turn, the rest random.
TEST(LevelsKernels, AgreesWithTheScalarMatcherForEveryByteInEveryPlace) {
  std::mt19937 random(31);
  constexpr std::size_t PIXELS = 67;
  for (int round = 0; round < 2; ++round) {
    const PaletteTable palette = round == 0 ? testing::wellFormedPalette() : testing::shuffledWellFormedPalette(random);
    const LevelsMatcher matcher(palette);
    ASSERT_EQ(matcher.levelsWithoutEntry() + matcher.levelsWithSeveral(), 0);
    // One byte in, so that no load lands on an aligned address by luck.
    Bytes buffer = testing::randomBytes(1 + 3 * PIXELS, random);
    std::uint8_t* pixels = buffer.data() + 1;
    for (VectorKind kind : kindsThatRun()) {
      SCOPED_TRACE(nameOf(kind));
      for (std::size_t place = 0; place < 3 * PIXELS; ++place) {
        const std::uint8_t kept = pixels[place];
        for (int value = 0; value < 256; ++value) {
          pixels[place] = static_cast<std::uint8_t>(value);
          Bytes vector(PIXELS + 1, 99), scalar(PIXELS, 0);
          const std::uint8_t* end = matchOneEntryEach(matcher.entryTable(), pixels, PIXELS, vector.data(), kind);
          matcher.matchPixelsScalar(pixels, PIXELS, scalar.data());
          ASSERT_EQ(end, vector.data() + PIXELS);
          ASSERT_EQ(vector[PIXELS], 99) << "written past the end";
          vector.pop_back();
          ASSERT_EQ(vector, scalar) << "byte " << place << " of the pixels set to " << value;
        }
        pixels[place] = kept;
      }
    }
  }
}

std::vector<PaletteTable> palettesOfEveryKind(std::mt19937& random) {
  std::vector<PaletteTable> palettes;
  for (int i = 0; i < 10; ++i) palettes.push_back(testing::shuffledWellFormedPalette(random));
  for (int i = 0; i < 10; ++i) {  // entries drawn from a few colours
    PaletteTable p{};
    const Bytes few = testing::randomBytes(3 * (1 + i % 7), random);
    for (int j = 0; j < 256; ++j) {
      const auto pick = static_cast<std::size_t>(random() % (few.size() / 3));
      for (std::size_t k = 0; k < 3; ++k) p[3 * static_cast<std::size_t>(j) + k] = few[3 * pick + k];
    }
    palettes.push_back(p);
  }
  PaletteTable swapped = testing::wellFormedPalette();  // one colour twice, one none
  std::copy_n(swapped.begin(), 3, swapped.begin() + 3);
  palettes.push_back(swapped);
  PaletteTable any{};
  for (auto& byte : any) byte = static_cast<std::uint8_t>(random());
  palettes.push_back(any);
  return palettes;
}

// Runs of many pixels through the matcher as the conversion calls it: the
// vector code where each colour has one entry, the scalar walk elsewhere,
// the entries of the exhaustive walk either way.
TEST(LevelsKernels, TheMatcherGivesTheExhaustiveWalkForRunsOfPixels) {
  std::mt19937 random(47);
  const Bytes pixels = testing::randomBytes(3 * 1001, random);
  for (const PaletteTable& palette : palettesOfEveryKind(random)) {
    const LevelsMatcher matcher(palette);
    for (const std::size_t count : {std::size_t{1001}, std::size_t{32}, std::size_t{17}}) {
      Bytes out(count * static_cast<std::size_t>(matcher.mostMatches()));
      const std::uint8_t* end = matcher.matchPixels(pixels.data(), count, out.data());
      out.resize(static_cast<std::size_t>(end - out.data()));
      Bytes expected;
      for (std::size_t pixel = 0; pixel < count; ++pixel) {
        const Bytes one = walkOf(&pixels[3 * pixel], palette);
        expected.insert(expected.end(), one.begin(), one.end());
      }
      ASSERT_EQ(out, expected) << count << " pixels";
    }
  }
}

}  // namespace
}  // namespace ombrett
