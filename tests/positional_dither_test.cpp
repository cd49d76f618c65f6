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
#include "oklab.h"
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

// The plan rule searched by brute force: every entry sorted by its squared
// distance (the lower numbered of equals first), and every pair of the
// first eight, in that order, mixed in the share of places whose mean comes
// nearest; the least difference plus spread penalty wins, the first found
// of equals, where it beats the nearest alone.
class ExhaustivePlans {
 public:
  ExhaustivePlans(const Palette& palette, Distance distance, int places) : places_(places) {
    for (int entry = 0; entry < palette.entries; ++entry) {
      const std::uint8_t* rgb = palette.colours.data() + 3 * entry;
      points_.push_back(pointOf(rgb, distance));
      lightness_.push_back(distance == Distance::OKLAB ? points_.back()[0]
                                                       : 0.299 * rgb[0] + 0.587 * rgb[1] + 0.114 * rgb[2]);
    }
    distance_ = distance;
  }

  MixingPlan plan(const std::uint8_t* rgb) const {
    const Point goal = pointOf(rgb, distance_);
    std::vector<std::pair<double, int>> sorted;
    for (int entry = 0; entry < static_cast<int>(points_.size()); ++entry) {
      sorted.emplace_back(squared(goal, points_[entry]), entry);
    }
    std::sort(sorted.begin(), sorted.end());
    sorted.resize(std::min<std::size_t>(sorted.size(), 8));
    const double penalty = 1.0 / 32, perPlace = 1.0 / places_;
    double best = sorted[0].first;
    int bestA = sorted[0].second, bestB = bestA, bestShare = 0;
    for (std::size_t i = 0; i < sorted.size(); ++i) {
      const Point& a = points_[sorted[i].second];
      for (std::size_t j = i + 1; j < sorted.size(); ++j) {
        const Point& b = points_[sorted[j].second];
        const double spread = squared(a, b);
        double toward = 0;
        for (int c = 0; c < 3; ++c) toward += (goal[c] - a[c]) * (b[c] - a[c]);
        if (spread == 0 || penalty * spread / 2 >= best || toward <= 0 || toward >= spread) continue;
        // The share whose mix differs least from the colour, the lowest of equals.
        int share = 0;
        double least = HUGE_VAL;
        for (int s = 0; s <= places_; ++s) {
          const double r = s * perPlace, difference = sorted[i].first - 2 * r * toward + r * r * spread;
          if (difference < least) {
            least = difference;
            share = s;
          }
        }
        const double cost = least + penalty * spread * (std::abs(share * perPlace - 0.5) + 0.5);
        if (cost < best) {
          best = cost;
          bestA = sorted[i].second;
          bestB = sorted[j].second;
          bestShare = share;
        }
      }
    }
    if (bestShare == 0) bestB = bestA;
    if (bestShare == places_) bestA = bestB;
    if (lightness_[bestB] < lightness_[bestA] || (lightness_[bestB] == lightness_[bestA] && bestB < bestA)) {
      return {std::uint8_t(bestB), std::uint8_t(bestA), std::uint16_t(bestShare)};
    }
    return {std::uint8_t(bestA), std::uint8_t(bestB), std::uint16_t(places_ - bestShare)};
  }

 private:
  using Point = std::array<double, 3>;
  static Point pointOf(const std::uint8_t* rgb, Distance distance) {
    if (distance == Distance::RGB) return {double(rgb[0]), double(rgb[1]), double(rgb[2])};
    const Lab<double> lab = oklab(rgb);
    return {lab.l, lab.a, lab.b};
  }
  static double squared(const Point& x, const Point& y) {
    return (x[0] - y[0]) * (x[0] - y[0]) + (x[1] - y[1]) * (x[1] - y[1]) + (x[2] - y[2]) * (x[2] - y[2]);
  }
  int places_;
  Distance distance_;
  std::vector<Point> points_;
  std::vector<double> lightness_;
};

// A palette of `count` entries, `distinct` of them random and the rest
// repeating those.
Palette randomPalette(int count, int distinct, std::mt19937& random) {
  Palette palette;
  palette.entries = count;
  for (int at = 0; at < 3 * count; ++at) {
    palette.colours[at] = at < 3 * distinct ? std::uint8_t(random()) : palette.colours[at % (3 * distinct)];
  }
  return palette;
}

// The search for a plan, by cells and vectors, against the brute force, on
// random palettes (with entries repeated, and of one, two, seven and 256
// entries) and the levels palette, whose entries are equally far from many
// colours; for random colours, the entries' own and their midpoints.
TEST(PositionalPlans, TheSearchGivesTheExhaustiveSearchsPlan) {
  std::mt19937 random(47);
  struct Case {
    const char* name;
    Palette palette;
  };
  const Case palettes[] = {
      {"256 random", randomPalette(256, 256, random)},
      {"256, 40 distinct", randomPalette(256, 40, random)},
      {"16, 10 distinct", randomPalette(16, 10, random)},
      {"7 random", randomPalette(7, 7, random)},
      {"2 random", randomPalette(2, 2, random)},
      {"1", randomPalette(1, 1, random)},
      {"levels", wholePalette(testing::wellFormedPalette())},
  };
  std::vector<PlanSearch> searches;
  for (const PlanSearch search : {PlanSearch::SCALAR, PlanSearch::AVX2, PlanSearch::AVX512}) {
    if (runsPlanSearch(search)) searches.push_back(search);
  }
  for (const Case& c : palettes) {
    std::vector<std::array<std::uint8_t, 3>> colours;
    for (int at = 0; at < 3000; ++at)
      colours.push_back({std::uint8_t(random()), std::uint8_t(random()), std::uint8_t(random())});
    for (int entry = 0; entry < c.palette.entries; ++entry) {
      const std::uint8_t* x = c.palette.colours.data() + 3 * entry;
      const std::uint8_t* y = c.palette.colours.data() + 3 * ((entry + 1) % c.palette.entries);
      colours.push_back({x[0], x[1], x[2]});
      colours.push_back(
          {std::uint8_t((x[0] + y[0]) / 2), std::uint8_t((x[1] + y[1]) / 2), std::uint8_t((x[2] + y[2]) / 2)});
    }
    for (const Distance distance : {Distance::RGB, Distance::OKLAB}) {
      for (const auto& [matrix, places] :
           {std::pair{DitherMatrix::BAYER4, 16}, std::pair{DitherMatrix::BAYER16, 256}}) {
        const ExhaustivePlans exhaustive(c.palette, distance, places);
        for (const PlanSearch search : searches) {
          SCOPED_TRACE(std::string(c.name) + (distance == Distance::RGB ? " rgb " : " oklab ") +
                       std::to_string(places) + " search " + std::to_string(static_cast<int>(search)));
          const PositionalMatcher matcher(c.palette, distance, matrix, 64, search);
          for (const auto& colour : colours) {
            const MixingPlan want = exhaustive.plan(colour.data()), got = matcher.plan(colour.data());
            ASSERT_TRUE(got.low == want.low && got.high == want.high && got.lowCount == want.lowCount)
                << int(colour[0]) << "," << int(colour[1]) << "," << int(colour[2]) << ": " << int(got.low) << "/"
                << int(got.high) << " " << got.lowCount << " for " << int(want.low) << "/" << int(want.high) << " "
                << want.lowCount;
          }
        }
      }
    }
  }
}

// Each pixel matched takes the entry its colour's plan (the brute force's)
// gives at its place's threshold, whether its colour is new or came
// before: colours repeat, runs start anywhere in a row, and a picture's
// width is no multiple of the matrix's side; with the levels palette and a
// random one, and 16, 256 places and blue noise's 4096 cells.
TEST(PositionalPlans, EachPixelTakesItsPlansEntryAtItsThreshold) {
  std::mt19937 random(53);
  const Palette palettes[] = {wholePalette(testing::wellFormedPalette()), randomPalette(256, 256, random)};
  constexpr int WIDTH = 37;
  for (const Palette& palette : palettes) {
    std::vector<std::array<std::uint8_t, 3>> colours;
    for (int at = 0; at < 150; ++at)
      colours.push_back({std::uint8_t(random()), std::uint8_t(random()), std::uint8_t(random())});
    Bytes pixels;
    for (int at = 0; at < 3000; ++at) {
      const auto& colour = colours[random() % colours.size()];
      pixels.insert(pixels.end(), colour.begin(), colour.end());
    }
    for (const DitherMatrix kind : {DitherMatrix::BAYER4, DitherMatrix::BAYER16, DitherMatrix::BLUE_NOISE}) {
      const ThresholdMatrix matrix = thresholdMatrix(kind);
      const int cells = matrix.side * matrix.side, places = std::min(cells, 256);
      const ExhaustivePlans exhaustive(palette, Distance::RGB, places);
      const PositionalMatcher matcher(palette, Distance::RGB, kind, WIDTH);
      const std::size_t count = pixels.size() / 3;
      Bytes got(count);
      // In runs of 1, 17 and 500 pixels, then the rest.
      std::size_t done = 0;
      for (const std::size_t run : {std::size_t{1}, std::size_t{17}, std::size_t{500}, count - 518}) {
        matcher.matchPixels(pixels.data() + 3 * done, run, std::int64_t(done), got.data() + done);
        done += run;
      }
      for (std::size_t pixel = 0; pixel < count; ++pixel) {
        const int x = int(pixel % WIDTH), y = int(pixel / WIDTH);
        const int threshold = matrix.cells[(y % matrix.side) * matrix.side + x % matrix.side];
        const MixingPlan plan = exhaustive.plan(pixels.data() + 3 * pixel);
        const int want = threshold * places / cells < plan.lowCount ? plan.low : plan.high;
        ASSERT_EQ(int(got[pixel]), want) << "pixel " << pixel << " of side " << matrix.side;
      }
    }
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

// Red, green and blue of 252: colour (126, 63, 63) is half red and a
// quarter each of green and blue, inside their triangle, where no pair
// reaches. Plans of three or four entries mix all three in whole 64ths
// (or the matrix's cells), darkest first: blue (the least light) at the
// lowest quarter of thresholds, red at the middle half, green at the top
// quarter; counted over a matrix period, every threshold once. Plans of
// two entries leave one of them out.
TEST_F(Positional, AFlatColourInsideATriangleMixesItsThreeEntriesInProportion) {
  writeFile(dir / "rgb.hex", text("fc0000\n00fc00\n0000fc\n"));
  const int width = 64;
  for (const MatrixName& m : MATRICES) {
    const ThresholdMatrix matrix = thresholdMatrix(m.matrix);
    const int cells = m.side * m.side, places = std::min(cells, 64);
    for (const char* size : {"3", "4"}) {
      SCOPED_TRACE(std::string(m.name) + ", plan of " + size);
      const Bytes out = dithered(flat(126, 63, 63, width * width), width,
                                 {"--match=rgb", "-p", "rgb.hex", std::string("--dither-matrix=") + m.name,
                                  std::string("--plan-size=") + size});
      ASSERT_EQ(out.size(), static_cast<std::size_t>(width * width));
      int counts[3] = {0, 0, 0};
      for (int y = 0; y < m.side; ++y) {
        for (int x = 0; x < m.side; ++x) {
          const int share = matrix.cells[static_cast<std::size_t>(y * m.side + x)] * places / cells;
          const int want = share < places / 4 ? 2 : share < places * 3 / 4 ? 0 : 1;
          ASSERT_EQ(out[y * width + x], want) << x << "," << y;
          ++counts[out[y * width + x]];
        }
      }
      EXPECT_EQ(counts[0] * 2, cells);
      EXPECT_EQ(counts[1] * 4, cells);
      EXPECT_EQ(counts[2] * 4, cells);
    }
    const Bytes pairs = dithered(flat(126, 63, 63, width * width), width,
                                 {"--match=rgb", "-p", "rgb.hex", std::string("--dither-matrix=") + m.name});
    EXPECT_EQ(std::set<std::uint8_t>(pairs.begin(), pairs.end()).size(), 2U) << m.name;
    EXPECT_EQ(dithered(flat(126, 63, 63, width * width), width,
                       {"--match=rgb", "-p", "rgb.hex", std::string("--dither-matrix=") + m.name, "--plan-size=2"}),
              pairs);
  }
}

// Grey 63 with black, red, green and blue of 252 is a quarter of each, in
// their tetrahedron: plans of four entries take each in 16 of 64 cells,
// plans of three at most three of them, and each plan's entries are the
// same in every matching of the space they are measured in.
TEST_F(Positional, AGreyInsideATetrahedronTakesFourEntriesOnlyInPlansOfFour) {
  writeFile(dir / "four.hex", text("000000\nfc0000\n00fc00\n0000fc\n"));
  const Bytes four = dithered(flat(63, 63, 63, 64), 8, {"--match=rgb", "-p", "four.hex", "--plan-size=4"});
  for (std::uint8_t entry = 0; entry < 4; ++entry) EXPECT_EQ(std::count(four.begin(), four.end(), entry), 16);
  const Bytes three = dithered(flat(63, 63, 63, 64), 8, {"--match=rgb", "-p", "four.hex", "--plan-size=3"});
  EXPECT_EQ(std::set<std::uint8_t>(three.begin(), three.end()).size(), 3U);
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

// A plan has two, three or four entries, and only positional dithering
// has plans.
TEST_F(Positional, APlanSizeIsTwoToFourAndNeedsPositionalDithering) {
  writeFile(dir / "in.rgb", Bytes(9, 0));
  for (const char* size : {"1", "5", "16", "3x", ""}) {
    SCOPED_TRACE(size);
    const auto wrong =
        runOmbrett(dir.path(), "", {"--dither=positional", std::string("--plan-size=") + size, "in.rgb", "o.idx"});
    EXPECT_EQ(wrong.status, 2);
    EXPECT_EQ(wrong.err, "ombrett: unknown plan size '" + std::string(size) + "': 2, 3 or 4\nTry 'ombrett --help'.\n");
  }
  for (const char* dither : {"--dither=ordered", "--dither=none", "--dither"}) {
    SCOPED_TRACE(dither);
    const auto alone = runOmbrett(dir.path(), "", {dither, "--plan-size=3", "in.rgb", "o.idx"});
    EXPECT_EQ(alone.status, 2);
    EXPECT_EQ(alone.err, "ombrett: --plan-size needs --dither=positional\nTry 'ombrett --help'.\n");
  }
  EXPECT_FALSE(std::filesystem::exists(dir / "o.idx"));
}

}  // namespace
}  // namespace ombrett
