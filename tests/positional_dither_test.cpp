// Positional dithering: its threshold matrices, and what the program gives
// a flat colour, the palette's own colours and a changed frame.
#include "positional_dither.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <map>
#include <random>
#include <set>

#include "dither.h"
#include "test_support.h"

namespace ombrett {
namespace {

using testing::Bytes;
using testing::readFile;
using testing::runOmbrett;
using testing::writeFile;

struct MatrixName {
  const char* name;
  DitherMatrix matrix;
  int side;
};
constexpr MatrixName MATRICES[] = {{"bayer2", DitherMatrix::BAYER2, 2},
                                   {"bayer4", DitherMatrix::BAYER4, 4},
                                   {"bayer8", DitherMatrix::BAYER8, 8},
                                   {"bayer16", DitherMatrix::BAYER16, 16},
                                   {"blue-noise", DitherMatrix::BLUE_NOISE, 64}};

void expectEveryThresholdOnce(const ThresholdMatrix& matrix, int side) {
  ASSERT_EQ(matrix.side, side);
  ASSERT_EQ(matrix.cells.size(), static_cast<std::size_t>(side * side));
  const std::set<int> seen(matrix.cells.begin(), matrix.cells.end());
  EXPECT_EQ(seen.size(), matrix.cells.size());
  EXPECT_EQ(*seen.begin(), 0);
  EXPECT_EQ(*seen.rbegin(), side * side - 1);
}

TEST(ThresholdMatrices, EachHoldsEveryThresholdOnce) {
  for (const MatrixName& m : MATRICES) {
    SCOPED_TRACE(m.name);
    expectEveryThresholdOnce(thresholdMatrix(m.matrix), m.side);
  }
}

// The standard matrices: 2 x 2 and 4 x 4 as printed, the 8 x 8 that ordered
// dithering uses, and each twice the side of the one before by
// M(2n) = [[4M, 4M + 2], [4M + 3, 4M + 1]].
TEST(ThresholdMatrices, BayerIsTheStandardRecursiveMatrix) {
  EXPECT_EQ(bayerMatrix(2).cells, (std::vector<std::uint16_t>{0, 2, 3, 1}));
  EXPECT_EQ(bayerMatrix(4).cells, (std::vector<std::uint16_t>{0, 8, 2, 10, 12, 4, 14, 6, 3, 11, 1, 9, 15, 7, 13, 5}));
  const ThresholdMatrix eight = bayerMatrix(8);
  for (int cell = 0; cell < 64; ++cell) EXPECT_EQ(eight.cells[cell], bayer(cell / 8, cell % 8)) << cell;
  const int quadrant[2][2] = {{0, 2}, {3, 1}};
  for (int side = 2; side <= 8; side *= 2) {
    const ThresholdMatrix half = bayerMatrix(side), whole = bayerMatrix(2 * side);
    for (int y = 0; y < 2 * side; ++y) {
      for (int x = 0; x < 2 * side; ++x) {
        ASSERT_EQ(whole.cells[y * 2 * side + x],
                  4 * half.cells[(y % side) * side + x % side] + quadrant[y / side][x / side])
            << 2 * side << ": " << x << "," << y;
      }
    }
  }
}

// Blue noise: the cells of the lowest thresholds lie far apart on the
// torus, no two closer than half their even spacing (which neither white
// noise nor a matrix filled in rows comes near).
TEST(ThresholdMatrices, BlueNoiseSpreadsEveryLowSetEvenly) {
  const ThresholdMatrix noise = thresholdMatrix(DitherMatrix::BLUE_NOISE);
  std::map<int, int> cellOf;
  for (int cell = 0; cell < 4096; ++cell) cellOf[noise.cells[cell]] = cell;
  for (const int count : {16, 64, 256}) {
    double closest = 1e9;
    for (int i = 0; i < count; ++i) {
      for (int j = 0; j < i; ++j) {
        const int dy = std::abs(cellOf[i] / 64 - cellOf[j] / 64), dx = std::abs(cellOf[i] % 64 - cellOf[j] % 64);
        closest = std::min(closest, std::hypot(std::min(dy, 64 - dy), std::min(dx, 64 - dx)));
      }
    }
    EXPECT_GE(closest, std::sqrt(4096.0 / count) / 2) << count << " thresholds";
  }
}

class Positional : public ::testing::Test {
 protected:
  testing::TempDir dir;
  // The indices the program writes for `pixels`, `width` wide.
  Bytes dithered(const Bytes& pixels, int width, const std::vector<std::string>& options) {
    writeFile(dir / "in.rgb", pixels);
    std::vector<std::string> arguments = {"--dither=positional", "-w", std::to_string(width)};
    arguments.insert(arguments.end(), options.begin(), options.end());
    arguments.insert(arguments.end(), {"in.rgb", "out.idx"});
    const auto result = runOmbrett(dir.path(), "", arguments);
    EXPECT_EQ(result.status, 0) << result.err;
    return readFile(dir / "out.idx");
  }
};

Bytes text(const std::string& lines) { return Bytes(lines.begin(), lines.end()); }

// A palette of `count` random colours, as a .hex file's text.
std::string randomHexPalette(int count, std::mt19937& random) {
  std::string lines;
  char line[8];
  for (int entry = 0; entry < count; ++entry) {
    std::snprintf(line, sizeof line, "%06x\n", static_cast<unsigned>(random() & 0xffffff));
    lines += line;
  }
  return lines;
}

Bytes flat(int r, int g, int b, int pixels) {
  Bytes bytes;
  for (int at = 0; at < pixels; ++at) bytes.insert(bytes.end(), {std::uint8_t(r), std::uint8_t(g), std::uint8_t(b)});
  return bytes;
}

// Grey 112 is a quarter of the way from entry 1 (64) to entry 2 (255): every
// matrix period holds a quarter of entry 2 and the rest entry 1, nothing of
// black, whose mix with white comes near too but only with entries further
// apart; and the pattern repeats with the matrix.
TEST_F(Positional, AFlatColourBetweenTwoEntriesMixesThemInProportion) {
  writeFile(dir / "greys.hex", text("000000\n404040\nffffff\n"));
  const int width = 128;
  for (const MatrixName& m : MATRICES) {
    SCOPED_TRACE(m.name);
    const Bytes out = dithered(flat(112, 112, 112, width * width), width,
                               {"--match=rgb", "-p", "greys.hex", std::string("--dither-matrix=") + m.name});
    ASSERT_EQ(out.size(), static_cast<std::size_t>(width * width));
    int counts[3] = {0, 0, 0};
    for (int y = 0; y < m.side; ++y) {
      for (int x = 0; x < m.side; ++x) ++counts[out[y * width + x]];
    }
    EXPECT_EQ(counts[0], 0);
    EXPECT_EQ(counts[2] * 4, m.side * m.side);
    for (int y = 0; y < width; ++y) {
      for (int x = 0; x < width; ++x) {
        ASSERT_EQ(out[y * width + x], out[(y % m.side) * width + x % m.side]) << x << "," << y;
      }
    }
  }
}

// The finest matrix keeps its finest shares: grey 113 is 49/191 of the way
// from entry 1 (64) to entry 2 (255), 65.7 of 256, so 66 cells of each
// 16 x 16 period take entry 2; in 64ths, as the 8 x 8 mixes, it would be 64.
TEST_F(Positional, TheSixteenBySixteenMatrixMixesInItsOwnShares) {
  writeFile(dir / "greys.hex", text("000000\n404040\nffffff\n"));
  const int width = 16;
  const Bytes out = dithered(flat(113, 113, 113, width * width), width,
                             {"--match=rgb", "-p", "greys.hex", "--dither-matrix=bayer16"});
  ASSERT_EQ(out.size(), static_cast<std::size_t>(width * width));
  EXPECT_EQ(std::count(out.begin(), out.end(), 2), 66);
  EXPECT_EQ(std::count(out.begin(), out.end(), 1), 256 - 66);
}

// The penalty on entries far apart: with black and white alone, grey 20 (a
// thirteenth of the way) stays black rather than take a speckle of white,
// while grey 64 (a quarter) takes white in 16 of each 64 cells.
TEST_F(Positional, AColourNearOneOfFarEntriesTakesItAlone) {
  writeFile(dir / "bw.hex", text("000000\nffffff\n"));
  for (const auto& [grey, white] : {std::pair{20, 0}, std::pair{64, 16}, std::pair{235, 64}}) {
    SCOPED_TRACE(grey);
    const Bytes out = dithered(flat(grey, grey, grey, 64), 8, {"--match=rgb", "-p", "bw.hex"});
    EXPECT_EQ(std::count(out.begin(), out.end(), 1), white);
  }
}

// A pixel of exactly an entry's colour takes that entry (the lowest of
// equals), wherever it stands, under any palette and matching.
TEST_F(Positional, AnEntrysOwnColourTakesThatEntryEverywhere) {
  std::mt19937 random(41);
  Bytes palette = testing::randomBytes(768, random);
  std::copy_n(palette.begin(), 3, palette.begin() + 3 * 200);  // entry 200 repeats entry 0
  writeFile(dir / "random.act", palette);
  writeFile(dir / "RGB.PAL", testing::toBytes(testing::wellFormedPalette()));
  const Bytes& levels = testing::toBytes(testing::wellFormedPalette());
  struct Case {
    std::vector<std::string> options;
    const Bytes* colours;
  };
  const Case cases[] = {
      {{"--match=rgb", "-p", "random.act"}, &palette},
      {{"--match=oklab", "-p", "random.act", "--dither-matrix=blue-noise"}, &palette},
      {{"--dither-matrix=bayer16"}, &levels},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options[0]);
    const Bytes& colours = *c.colours;
    std::vector<int> entries;
    Bytes pixels;
    for (int pixel = 0; pixel < 64 * 64; ++pixel) {
      const int entry = static_cast<int>(random() % 256);
      entries.push_back(entry);
      pixels.insert(pixels.end(), colours.begin() + 3 * entry, colours.begin() + 3 * entry + 3);
    }
    const Bytes out = dithered(pixels, 64, c.options);
    ASSERT_EQ(out.size(), entries.size());
    for (std::size_t pixel = 0; pixel < entries.size(); ++pixel) {
      int lowest = 0;
      while (!std::equal(colours.begin() + 3 * lowest, colours.begin() + 3 * lowest + 3,
                         colours.begin() + 3 * entries[pixel])) {
        ++lowest;
      }
      ASSERT_EQ(out[pixel], lowest) << "pixel " << pixel;
    }
  }
}

// The frames of an animation: where a frame keeps a pixel's colour, its
// entry stays, however much around it has changed, and the same frame
// again gives the same indices.
TEST_F(Positional, AFrameKeepsEachUnchangedPixelsEntry) {
  std::mt19937 random(43);
  writeFile(dir / "random.hex", text(randomHexPalette(16, random)));
  const int width = 96, height = 40;
  Bytes first;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      first.insert(first.end(), {std::uint8_t(x * 2), std::uint8_t(y * 6), std::uint8_t(255 - x - y)});
    }
  }
  Bytes second = first;
  for (int y = 10; y < 20; ++y) {
    for (int at = 3 * (y * width + 20); at < 3 * (y * width + 60); ++at) second[at] = std::uint8_t(random());
  }
  for (const char* match : {"--match=rgb", "--match=oklab"}) {
    SCOPED_TRACE(match);
    const Bytes one = dithered(first, width, {match, "-p", "random.hex", "--dither-matrix=blue-noise"});
    const Bytes two = dithered(second, width, {match, "-p", "random.hex", "--dither-matrix=blue-noise"});
    ASSERT_EQ(one.size(), two.size());
    for (std::size_t pixel = 0; pixel < one.size(); ++pixel) {
      if (std::equal(first.begin() + 3 * pixel, first.begin() + 3 * pixel + 3, second.begin() + 3 * pixel)) {
        ASSERT_EQ(one[pixel], two[pixel]) << "pixel " << pixel;
      }
    }
    EXPECT_EQ(dithered(first, width, {match, "-p", "random.hex", "--dither-matrix=blue-noise"}), one);
  }
}

TEST_F(Positional, AMatrixNeedsPositionalDithering) {
  writeFile(dir / "in.rgb", Bytes(9, 0));
  const auto unknown = runOmbrett(dir.path(), "", {"--dither=positional", "--dither-matrix=bayer3", "in.rgb", "o.idx"});
  EXPECT_EQ(unknown.status, 2);
  EXPECT_EQ(unknown.err,
            "ombrett: unknown dither matrix 'bayer3': bayer2, bayer4, bayer8, bayer16 or blue-noise\n"
            "Try 'ombrett --help'.\n");
  const auto alone = runOmbrett(dir.path(), "", {"--dither=ordered", "--dither-matrix=bayer4", "in.rgb", "o.idx"});
  EXPECT_EQ(alone.status, 2);
  EXPECT_EQ(alone.err, "ombrett: --dither-matrix needs --dither=positional\nTry 'ombrett --help'.\n");
  EXPECT_FALSE(std::filesystem::exists(dir / "o.idx"));
}

}  // namespace
}  // namespace ombrett
