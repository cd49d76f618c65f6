// Error diffusion for any palette: each kernel's weights seen in the
// indices, the mean light of a ramp kept, Oklab's choice against RGB's, the
// strength, the edge map, the scan and Riemersma's curve.
#include "error_diffusion.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <random>
#include <set>

#include "test_support.h"

namespace ombrett {
namespace {

using testing::Bytes;
using testing::readFile;
using testing::runOmbrett;
using testing::writeFile;

const std::vector<std::string> KERNELS = {"floyd-steinberg", "jarvis",  "stucki",      "burkes",
                                          "sierra",          "sierra2", "sierra-lite", "atkinson"};

// sRGB decoded, 0 to 1.
double linear(double value) {
  const double c = value / 255;
  return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
}

// CIE lightness L* of a relative luminance.
double lightness(double y) { return y > 216.0 / 24389 ? 116 * std::cbrt(y) - 16 : y * 24389.0 / 27; }

// A palette file of `colours`, as 768 bytes of RGB with the count after.
Bytes actPalette(const std::vector<std::array<int, 3>>& colours) {
  Bytes raw;
  for (const auto& c : colours) raw.insert(raw.end(), {std::uint8_t(c[0]), std::uint8_t(c[1]), std::uint8_t(c[2])});
  raw.resize(768);
  raw.insert(raw.end(), {0, static_cast<std::uint8_t>(colours.size()), 0xff, 0xff});
  return raw;
}

class ErrorDiffusion : public ::testing::Test {
 protected:
  // Converts `pixels`, `width` wide, with `options`; the indices.
  Bytes convert(const Bytes& pixels, int width, std::vector<std::string> options) {
    return testing::convertRaw(dir.path(), pixels, width, std::move(options));
  }
  testing::TempDir dir;
};

// Each kernel's divisor and weights by row below, then from two pixels
// back to two ahead.
using KernelWeights = std::pair<int, std::array<std::array<int, 5>, 3>>;
const std::map<std::string, KernelWeights> KERNEL_WEIGHTS = {
    {"floyd-steinberg", {16, {{{0, 0, 0, 7, 0}, {0, 3, 5, 1, 0}, {0, 0, 0, 0, 0}}}}},
    {"jarvis", {48, {{{0, 0, 0, 7, 5}, {3, 5, 7, 5, 3}, {1, 3, 5, 3, 1}}}}},
    {"stucki", {42, {{{0, 0, 0, 8, 4}, {2, 4, 8, 4, 2}, {1, 2, 4, 2, 1}}}}},
    {"burkes", {32, {{{0, 0, 0, 8, 4}, {2, 4, 8, 4, 2}, {0, 0, 0, 0, 0}}}}},
    {"sierra", {32, {{{0, 0, 0, 5, 3}, {2, 4, 5, 4, 2}, {0, 2, 3, 2, 0}}}}},
    {"sierra2", {16, {{{0, 0, 0, 4, 3}, {1, 2, 3, 2, 1}, {0, 0, 0, 0, 0}}}}},
    {"sierra-lite", {4, {{{0, 0, 0, 2, 0}, {0, 1, 1, 0, 0}, {0, 0, 0, 0, 0}}}}},
    {"atkinson", {8, {{{0, 0, 0, 1, 1}, {0, 1, 1, 1, 0}, {0, 0, 1, 0, 0}}}}},
};

// One pixel of 255 in a black field, through the greys 0 to 127: it takes
// 127 and passes on 128, which its neighbours take as greys of their own
// and pass on no more; each neighbour's index is its share.
TEST_F(ErrorDiffusion, EachKernelSpreadsItsWeights) {
  std::vector<std::array<int, 3>> greys;
  for (int grey = 0; grey < 128; ++grey) greys.push_back({grey, grey, grey});
  writeFile(dir / "greys.act", actPalette(greys));
  constexpr int WIDTH = 7, HEIGHT = 4, AT = 3;
  Bytes pixels(3 * WIDTH * HEIGHT, 0);
  std::fill_n(pixels.begin() + 3 * AT, 3, 255);
  for (const auto& [kind, table] : KERNEL_WEIGHTS) {
    SCOPED_TRACE(kind);
    const auto& [divisor, rows] = table;
    Bytes expected(WIDTH * HEIGHT, 0);
    expected[AT] = 127;
    for (int below = 0; below < 3; ++below) {
      for (int offset = 0; offset < 5; ++offset) {
        expected[(below * WIDTH) + AT - 2 + offset] = static_cast<std::uint8_t>(
            std::lround(128.0 * rows[static_cast<std::size_t>(below)][static_cast<std::size_t>(offset)] / divisor));
      }
    }
    expected[AT] = 127;
    EXPECT_EQ(convert(pixels, WIDTH, {"--dither=" + kind, "--diffusion-space=srgb", "--match=rgb", "-p", "greys.act"}),
              expected);
  }
}

// A ramp from black to white through black and white alone, by every
// kernel that passes on the whole error (Atkinson's passes on 3/4, and
// Riemersma's history weighs the errors by other rules): in linear light
// every quarter of it keeps its mean light within 1 of lightness L*; in
// sRGB values, as before, its mean value, which by the light is far too
// light in the middle.
TEST_F(ErrorDiffusion, ARampKeepsItsMeanLight) {
  writeFile(dir / "two.act", actPalette({{0, 0, 0}, {255, 255, 255}}));
  constexpr int WIDTH = 256, HEIGHT = 256, BAND = 64;
  Bytes ramp;
  for (int y = 0; y < HEIGHT; ++y) {
    for (int x = 0; x < WIDTH; ++x) ramp.insert(ramp.end(), 3, static_cast<std::uint8_t>(x));
  }
  for (const std::string& kind : KERNELS) {
    if (kind == "atkinson") continue;
    for (const std::string space : {"linear", "srgb"}) {
      SCOPED_TRACE(kind + " in " + space);
      const Bytes out = convert(ramp, WIDTH,
                                {"--dither=" + kind, "--diffusion-space=" + space, "-p", "two.act",
                                 "--match=" + std::string(kind == "jarvis" ? "oklab" : "rgb")});
      ASSERT_EQ(out.size(), std::size_t{WIDTH * HEIGHT});
      for (int band = 0; band < WIDTH / BAND; ++band) {
        double light = 0, value = 0, white = 0;
        for (int x = band * BAND; x < (band + 1) * BAND; ++x) {
          light += linear(x) * HEIGHT;
          value += x / 255.0 * HEIGHT;
          for (int y = 0; y < HEIGHT; ++y) white += out[static_cast<std::size_t>(y * WIDTH + x)];
        }
        const double pixels = BAND * HEIGHT;
        if (space == "linear") {
          EXPECT_NEAR(lightness(white / pixels), lightness(light / pixels), 1) << "band " << band;
        } else {
          EXPECT_NEAR(white / pixels, value / pixels, 0.01) << "band " << band;
        }
      }
    }
  }
}

// The mean CIELAB difference, over 5 x 5 boxes of linear light, between a
// picture and the palette's colours of its indices.
double blurredDifference(const Bytes& pixels, const Bytes& indices, const std::vector<std::array<int, 3>>& palette,
                         int width) {
  const int height = static_cast<int>(indices.size()) / width;
  const auto lab = [](const std::array<double, 3>& rgb) {
    const double x = 0.4124 * rgb[0] + 0.3576 * rgb[1] + 0.1805 * rgb[2];
    const double y = 0.2126 * rgb[0] + 0.7152 * rgb[1] + 0.0722 * rgb[2];
    const double z = 0.0193 * rgb[0] + 0.1192 * rgb[1] + 0.9505 * rgb[2];
    const auto f = [](double t) { return t > 216.0 / 24389 ? std::cbrt(t) : (24389.0 / 27 * t + 16) / 116; };
    const double fx = f(x / 0.9505), fy = f(y), fz = f(z / 1.089);
    return std::array<double, 3>{116 * fy - 16, 500 * (fx - fy), 200 * (fy - fz)};
  };
  double total = 0;
  int boxes = 0;
  for (int top = 0; top + 5 <= height; top += 5) {
    for (int left = 0; left + 5 <= width; left += 5) {
      std::array<double, 3> source{}, result{};
      for (int y = top; y < top + 5; ++y) {
        for (int x = left; x < left + 5; ++x) {
          const auto at = static_cast<std::size_t>(y * width + x);
          for (std::size_t c = 0; c < 3; ++c) {
            source[c] += linear(pixels[3 * at + c]) / 25;
            result[c] += linear(palette[indices[at]][c]) / 25;
          }
        }
      }
      const auto a = lab(source), b = lab(result);
      total += std::hypot(a[0] - b[0], a[1] - b[1], a[2] - b[2]);
      ++boxes;
    }
  }
  return total / boxes;
}

// A smooth picture of many hues through PICO-8's sixteen colours: Oklab's
// choice comes no further from it than RGB's, by every kind, the error in
// linear light (in sRGB values a moved colour is kept within the range,
// which costs Oklab's choice more).
TEST_F(ErrorDiffusion, OklabNoWorseThanRgb) {
  const std::vector<std::array<int, 3>> pico = {{0, 0, 0},      {29, 43, 83},    {126, 37, 83},   {0, 135, 81},
                                                {171, 82, 54},  {95, 87, 79},    {194, 195, 199}, {255, 241, 232},
                                                {255, 0, 77},   {255, 163, 0},   {255, 236, 39},  {0, 228, 54},
                                                {41, 173, 255}, {131, 118, 156}, {255, 119, 168}, {255, 204, 170}};
  writeFile(dir / "pico.act", actPalette(pico));
  constexpr int WIDTH = 160, HEIGHT = 120;
  Bytes photo;
  for (int y = 0; y < HEIGHT; ++y) {
    for (int x = 0; x < WIDTH; ++x) {
      const double u = x / 25.0, v = y / 19.0;
      for (const double phase : {0.0, 2.1, 4.2}) {
        photo.push_back(
            static_cast<std::uint8_t>(std::lround(127.5 + 110 * std::sin(u + phase) * std::cos(v - phase))));
      }
    }
  }
  std::vector<std::string> kinds = KERNELS;
  kinds.emplace_back("riemersma");
  for (const std::string& kind : kinds) {
    for (const std::string space : {"linear"}) {
      SCOPED_TRACE(kind + " in " + space);
      const std::vector<std::string> options = {"--dither=" + kind, "--diffusion-space=" + space, "-p", "pico.act"};
      std::vector<std::string> rgb = options, oklab = options;
      rgb.emplace_back("--match=rgb");
      oklab.emplace_back("--match=oklab");
      const double byRgb = blurredDifference(photo, convert(photo, WIDTH, rgb), pico, WIDTH);
      const double byOklab = blurredDifference(photo, convert(photo, WIDTH, oklab), pico, WIDTH);
      EXPECT_LE(byOklab, byRgb) << "rgb " << byRgb << ", oklab " << byOklab;
    }
  }
}

// A sky from blue to a warm haze over a lit face, with a little grain,
// through the C64's sixteen colours, the error in linear light: Oklab's
// choice comes within 8% of RGB's by every kind that passes on the whole
// error. (The Oklab distance from the moved colour alone took the light
// green where the sky's error would take the cyan, and left streaks:
// a quarter further than RGB's by Floyd-Steinberg. Atkinson's drops a
// quarter of the error, and its choices weigh on the mean the more.)
TEST_F(ErrorDiffusion, OklabNearRgbOnTheC64) {
  const std::vector<std::array<int, 3>> c64 = {{0, 0, 0},       {255, 255, 255}, {104, 55, 43},  {112, 164, 178},
                                               {111, 61, 134},  {88, 141, 67},   {53, 40, 121},  {184, 199, 111},
                                               {111, 79, 37},   {67, 57, 0},     {154, 103, 89}, {68, 68, 68},
                                               {108, 108, 108}, {154, 210, 132}, {108, 94, 181}, {149, 149, 149}};
  writeFile(dir / "c64.act", actPalette(c64));
  constexpr int WIDTH = 120, HEIGHT = 120;
  Bytes photo;
  for (int y = 0; y < HEIGHT; ++y) {
    for (int x = 0; x < WIDTH; ++x) {
      const double v = static_cast<double>(y) / HEIGHT, u = static_cast<double>(x) / WIDTH;
      const double face = std::pow((u - 0.5) / 0.22, 2) + std::pow((v - 0.55) / 0.3, 2);
      const double skin = std::clamp((1 - face) * 6, 0.0, 1.0), light = 0.8 + 0.4 * (0.6 - u);
      const double grain = 6 * std::sin(x * 12.9898 + y * 78.233);
      const std::array<double, 3> sky = {90 + 110 * v, 140 + 50 * v, 210 - 50 * v};
      const std::array<double, 3> tone = {225 * light, 170 * light, 140 * light};
      for (std::size_t c = 0; c < 3; ++c) {
        const double value = sky[c] * (1 - skin) + tone[c] * skin + grain;
        photo.push_back(static_cast<std::uint8_t>(std::clamp(std::lround(value), 0L, 255L)));
      }
    }
  }
  std::vector<std::string> kinds = KERNELS;
  kinds.emplace_back("riemersma");
  for (const std::string& kind : kinds) {
    if (kind == "atkinson") continue;
    SCOPED_TRACE(kind);
    const std::vector<std::string> options = {"--dither=" + kind, "-p", "c64.act"};
    std::vector<std::string> rgb = options, oklab = options;
    rgb.emplace_back("--match=rgb");
    oklab.emplace_back("--match=oklab");
    const double byRgb = blurredDifference(photo, convert(photo, WIDTH, rgb), c64, WIDTH);
    const double byOklab = blurredDifference(photo, convert(photo, WIDTH, oklab), c64, WIDTH);
    EXPECT_LE(byOklab, 1.08 * byRgb) << "rgb " << byRgb << ", oklab " << byOklab;
  }
}

// Strength 0 passes no error on: the bytes of no dithering, by every kind,
// match and space; any other moves some pixel.
TEST_F(ErrorDiffusion, StrengthZeroIsNoDithering) {
  std::mt19937 random(5);
  std::vector<std::array<int, 3>> colours;
  for (int entry = 0; entry < 40; ++entry) {
    colours.push_back({int(random() % 256), int(random() % 256), int(random() % 256)});
  }
  writeFile(dir / "forty.act", actPalette(colours));
  writeFile(dir / "RGB.PAL", testing::toBytes(testing::wellFormedPalette()));
  constexpr int WIDTH = 37;
  const Bytes pixels = testing::randomBytes(3 * WIDTH * 29, random);
  std::vector<std::string> kinds = KERNELS;
  kinds.emplace_back("riemersma");
  for (const std::string match : {"levels", "rgb", "oklab"}) {
    const std::vector<std::string> palette =
        match == "levels" ? std::vector<std::string>{} : std::vector<std::string>{"-p", "forty.act"};
    std::vector<std::string> plain = palette;
    plain.push_back("--match=" + match);
    const Bytes undithered = convert(pixels, WIDTH, plain);
    for (const std::string& kind : kinds) {
      for (const std::string space : {"linear", "srgb"}) {
        SCOPED_TRACE(match + ", " + kind + " in " + space);
        std::vector<std::string> options = plain;
        options.insert(options.end(), {"--dither=" + kind, "--diffusion-space=" + space});
        options.emplace_back("--dither-strength=0");
        EXPECT_EQ(convert(pixels, WIDTH, options), undithered);
        options.back() = "--dither-strength=.5";
        EXPECT_NE(convert(pixels, WIDTH, options), undithered);
      }
    }
  }
}

// A grey of 80 beside one of 176, through black and white: each dithered,
// and the pixels on either side of the edge between them too. Under the
// edge map those take less of their neighbours' error, so more of them
// keep the entry they take without dithering (black, white), by every
// kind; a picture whose steps are all small (no edge) comes out as
// without the map.
TEST_F(ErrorDiffusion, TheEdgeMapDiffusesLessAtAnEdge) {
  writeFile(dir / "two.act", actPalette({{0, 0, 0}, {255, 255, 255}}));
  constexpr int WIDTH = 64, HEIGHT = 64, EDGE = 32;
  Bytes edge, smooth;
  for (int y = 0; y < HEIGHT; ++y) {
    for (int x = 0; x < WIDTH; ++x) {
      edge.insert(edge.end(), 3, static_cast<std::uint8_t>(x < EDGE ? 80 : 176));
      smooth.insert(smooth.end(), 3, static_cast<std::uint8_t>(40 + x + y));
    }
  }
  // The pixels beside the edge that take black on its left, white on its right.
  const auto kept = [&](const Bytes& indices) {
    int count = 0;
    for (int y = 0; y < HEIGHT; ++y) {
      count += indices[static_cast<std::size_t>(y * WIDTH + EDGE - 1)] == 0 ? 1 : 0;
      count += indices[static_cast<std::size_t>(y * WIDTH + EDGE)] == 1 ? 1 : 0;
    }
    return count;
  };
  std::vector<std::string> kinds = KERNELS;
  kinds.emplace_back("riemersma");
  for (const std::string& kind : kinds) {
    for (const std::string match : {"rgb", "oklab"}) {
      SCOPED_TRACE(kind + " by " + match);
      const std::vector<std::string> plain = {"--dither=" + kind, "--match=" + match, "-p", "two.act"};
      std::vector<std::string> mapped = plain;
      mapped.emplace_back("--dither-map=edges");
      const Bytes without = convert(edge, WIDTH, plain);
      const Bytes with = convert(edge, WIDTH, mapped);
      ASSERT_EQ(with.size(), std::size_t{WIDTH * HEIGHT});
      EXPECT_GT(kept(with), kept(without));
      EXPECT_EQ(convert(smooth, WIDTH, mapped), convert(smooth, WIDTH, plain));
    }
  }
  writeFile(dir / "in.rgb", edge);
  const testing::RunResult refused =
      runOmbrett(dir.path(), "", {"-q", "-w", "64", "--dither", "--dither-map=soft", "in.rgb", "refused.idx"});
  EXPECT_EQ(refused.status, 2);  // a wrong option, as every other
  EXPECT_EQ(refused.err, "ombrett: unknown dither map 'soft': none or edges\nTry 'ombrett --help'.\n");
  EXPECT_FALSE(std::filesystem::exists(dir / "refused.idx"));
}

TEST_F(ErrorDiffusion, RasterWalksEveryRowLeftToRight) {
  const PaletteTable palette = testing::wellFormedPalette();
  writeFile(dir / "RGB.PAL", testing::toBytes(palette));
  std::mt19937 random(8);
  constexpr int WIDTH = 19;
  const Bytes pixels = testing::randomBytes(3 * WIDTH * 11, random);
  const std::vector<std::string> srgb = {"--dither", "--diffusion-space=srgb"};
  std::vector<std::string> raster = srgb;
  raster.emplace_back("--scan=raster");
  const Bytes rows = convert(pixels, WIDTH, raster);
  EXPECT_EQ(rows, testing::floydSteinberg(pixels, WIDTH, palette, false));
  std::vector<std::string> serpentine = srgb;
  serpentine.emplace_back("--scan=serpentine");
  const Bytes alternate = convert(pixels, WIDTH, serpentine);
  EXPECT_EQ(alternate, testing::floydSteinberg(pixels, WIDTH, palette, true));
  EXPECT_EQ(convert(pixels, WIDTH, srgb), alternate);
  EXPECT_NE(rows, alternate);
}

// The indices of a walk by levels in sRGB values as the rules read, for
// a palette of every colour level and one whose entries lie anywhere
// within their levels: each kernel, both scans, the whole error and part
// of it, on rows wide enough for the raster walk to be a wavefront on
// several threads.
Bytes byLevelsWalk(const Bytes& pixels, int width, const PaletteTable& palette, const KernelWeights& kernel,
                   bool serpentine, int strength) {
  const int height = static_cast<int>(pixels.size() / 3) / width;
  const auto& [divisor, rows] = kernel;
  // Two pixels of room at either end and two rows below.
  std::vector<std::vector<int>> error(static_cast<std::size_t>(height + 2), std::vector<int>(3 * (width + 4), 0));
  const auto floorDivided = [](int value, int by) { return value >= 0 ? value / by : -((-value + by - 1) / by); };
  Bytes out(pixels.size() / 3);
  for (int y = 0; y < height; ++y) {
    const bool forward = !serpentine || y % 2 == 0;
    for (int step = 0; step < width; ++step) {
      const int x = forward ? step : width - 1 - step;
      std::uint8_t v[3];
      for (int c = 0; c < 3; ++c) {
        const int received = error[y][3 * (x + 2) + c];
        v[c] = static_cast<std::uint8_t>(
            std::clamp(pixels[3 * (y * width + x) + c] + floorDivided(received + divisor / 2, divisor), 0, 255));
      }
      const int entry = testing::onlyMatchingEntry(v[0], v[1], v[2], palette);
      out[y * width + x] = static_cast<std::uint8_t>(entry);
      for (int c = 0; c < 3; ++c) {
        const int e = (v[c] - palette[3 * entry + c]) * strength / 1000;
        for (int below = 0; below < 3; ++below) {
          for (int offset = -2; offset <= 2; ++offset) {
            const int weight = rows[static_cast<std::size_t>(below)][static_cast<std::size_t>(offset + 2)];
            error[y + below][3 * (x + 2 + (forward ? offset : -offset)) + c] += weight * e;
          }
        }
      }
    }
  }
  return out;
}

TEST_F(ErrorDiffusion, EveryKernelByLevelsAsTheRulesRead) {
  std::mt19937 random(12);
  constexpr int WIDTH = 700;
  const Bytes pixels = testing::randomBytes(3 * WIDTH * 7, random);
  const PaletteTable levels = testing::wellFormedPalette();
  PaletteTable within = levels;
  for (std::size_t at = 0; at < within.size(); ++at) {
    const int step = at % 3 == 1 ? 84 : 36;
    within[at] = static_cast<std::uint8_t>(std::min<int>(255, within[at] + static_cast<int>(random() % step)));
  }
  for (const auto& [name, palette] : {std::pair{"every level", levels}, std::pair{"within levels", within}}) {
    writeFile(dir / "RGB.PAL", testing::toBytes(palette));
    for (const auto& [kind, kernel] : KERNEL_WEIGHTS) {
      for (const bool serpentine : {true, false}) {
        for (const auto& [strength, written] : {std::pair{1000, "1"}, std::pair{600, ".6"}}) {
          SCOPED_TRACE(std::string(name) + ", " + kind + (serpentine ? ", serpentine" : ", raster") + ", strength " +
                       std::to_string(strength));
          const std::vector<std::string> options = {"--dither=" + kind, "--diffusion-space=srgb",
                                                    serpentine ? "--scan=serpentine" : "--scan=raster",
                                                    std::string("--dither-strength=") + written};
          EXPECT_EQ(convert(pixels, WIDTH, options),
                    byLevelsWalk(pixels, WIDTH, palette, kernel, serpentine, strength));
        }
      }
    }
  }
}

// The curve visits every point of its square once, each a step from the
// one before, from one corner to the next, so that squares side by side join.
TEST(Riemersma, TheHilbertCurveVisitsEveryPointOnce) {
  for (const int size : {1, 2, 4, 64}) {
    std::set<std::array<int, 2>> seen;
    std::array<int, 2> last{0, 0};
    for (int at = 0; at < size * size; ++at) {
      const std::array<int, 2> point = hilbertPoint(size, at);
      EXPECT_TRUE(point[0] >= 0 && point[0] < size && point[1] >= 0 && point[1] < size);
      if (at > 0) {
        EXPECT_EQ(std::abs(point[0] - last[0]) + std::abs(point[1] - last[1]), 1) << at;
      }
      seen.insert(point);
      last = point;
    }
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(size * size));
    EXPECT_EQ(hilbertPoint(size, 0), (std::array<int, 2>{0, 0}));
    EXPECT_EQ(last, (std::array<int, 2>{size - 1, 0}));
  }
}

// Riemersma through pictures whose edges cut its squares and strips: an
// index for every pixel, and grey 128 through black and white alone keeps
// its light near (the history's weights do not keep it exactly).
TEST_F(ErrorDiffusion, RiemersmaWhereverTheEdgesCutItsSquares) {
  for (const auto& [width, height] : {std::pair{1, 1}, {70, 130}, {129, 3}}) {
    SCOPED_TRACE(std::to_string(width) + " x " + std::to_string(height));
    writeFile(dir / "two.act", actPalette({{0, 0, 0}, {255, 255, 255}}));
    const Bytes grey(static_cast<std::size_t>(3 * width * height), 128);
    const Bytes out = convert(grey, width, {"--dither=riemersma", "--match=rgb", "-p", "two.act"});
    ASSERT_EQ(out.size(), static_cast<std::size_t>(width * height));
    if (width * height > 1000) {
      double white = 0;
      for (const std::uint8_t index : out) white += index;
      EXPECT_NEAR(lightness(white / static_cast<double>(out.size())), lightness(linear(128)), 4);
    }
  }
}

}  // namespace
}  // namespace ombrett
