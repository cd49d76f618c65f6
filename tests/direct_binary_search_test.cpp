// Direct binary search: the error the eye sees (by a reference of its own
// here) no larger than that of the error diffusion it starts from or of no
// dithering, a flat colour mixed in its proportion of light, transparent
// pixels left out, thin dark strokes kept clean, and the viewing
// distance's option.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "test_support.h"

namespace ombrett {
namespace {

using testing::Bytes;
using testing::readFile;
using testing::runOmbrett;
using testing::writeFile;

using Colour = std::array<int, 3>;

double linear(double value) {
  const double c = value / 255;
  return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
}

Bytes actPalette(const std::vector<Colour>& colours) {
  Bytes raw;
  for (const auto& c : colours) raw.insert(raw.end(), {std::uint8_t(c[0]), std::uint8_t(c[1]), std::uint8_t(c[2])});
  raw.resize(768);
  raw.insert(raw.end(), {0, static_cast<std::uint8_t>(colours.size()), 0xff, 0xff});
  return raw;
}

// The picture as the eye sees it at `ppd` pixels a degree, after Zhang and
// Wandell: each opponent plane blurred by its sum of Gaussians (mirrored at
// the edges, by direct sums), then CIELAB. By pixel, L a b.
std::vector<std::array<double, 3>> seen(const std::vector<std::array<double, 3>>& rgb, int width, double ppd) {
  const int height = static_cast<int>(rgb.size()) / width;
  constexpr double TO_XYZ[3][3] = {{0.4124, 0.3576, 0.1805}, {0.2126, 0.7152, 0.0722}, {0.0193, 0.1192, 0.9505}};
  constexpr double TO_OPPONENT[3][3] = {{0.279, 0.72, -0.107}, {-0.449, 0.29, -0.077}, {0.086, -0.59, 0.501}};
  constexpr double FILTERS[3][3][2] = {{{0.921, 0.0283}, {0.105, 0.133}, {-0.108, 4.336}},
                                       {{0.531, 0.0392}, {0.330, 0.494}, {0, 1}},
                                       {{0.488, 0.0536}, {0.371, 0.386}, {0, 1}}};
  std::vector<std::array<double, 3>> planes(rgb.size());
  for (std::size_t at = 0; at < rgb.size(); ++at) {
    std::array<double, 3> xyz{};
    for (std::size_t r = 0; r < 3; ++r) {
      for (std::size_t c = 0; c < 3; ++c) xyz[r] += TO_XYZ[r][c] * rgb[at][c];
    }
    for (std::size_t r = 0; r < 3; ++r) {
      for (std::size_t c = 0; c < 3; ++c) planes[at][r] += TO_OPPONENT[r][c] * xyz[c];
    }
  }
  // The picture mirrored at its edges repeats with a period of twice its
  // size; on that period each Gaussian is taken by its frequency response,
  // exp(-pi^2 s^2 f^2), and summed along each direction in turn.
  const auto blurAlong = [](const std::vector<double>& line, double s) {
    const auto size = static_cast<int>(line.size());
    const int period = 2 * size;
    std::vector<double> taps(static_cast<std::size_t>(period));
    for (int d = 0; d < period; ++d) {
      for (int f = -size; f < size; ++f) {
        const double frequency = static_cast<double>(f) / period;
        taps[static_cast<std::size_t>(d)] += std::exp(-std::pow(std::numbers::pi * s * frequency, 2)) *
                                             std::cos(2 * std::numbers::pi * frequency * d) / period;
      }
    }
    std::vector<double> out(line.size());
    for (int x = 0; x < size; ++x) {
      for (int j = 0; j < period; ++j) {
        const double v = line[static_cast<std::size_t>(j < size ? j : period - 1 - j)];
        out[static_cast<std::size_t>(x)] += taps[static_cast<std::size_t>(((x - j) % period + period) % period)] * v;
      }
    }
    return out;
  };
  std::vector<std::array<double, 3>> blurred(rgb.size());
  for (std::size_t k = 0; k < 3; ++k) {
    double sum = 0;
    for (const auto& [weight, spread] : FILTERS[k]) sum += weight;
    for (const auto& [weight, spread] : FILTERS[k]) {
      if (weight == 0) continue;
      std::vector<double> across(rgb.size());
      for (int y = 0; y < height; ++y) {
        std::vector<double> line(static_cast<std::size_t>(width));
        for (int x = 0; x < width; ++x)
          line[static_cast<std::size_t>(x)] = planes[static_cast<std::size_t>(y * width + x)][k];
        const std::vector<double> out = blurAlong(line, spread * ppd);
        for (int x = 0; x < width; ++x)
          across[static_cast<std::size_t>(y * width + x)] = out[static_cast<std::size_t>(x)];
      }
      for (int x = 0; x < width; ++x) {
        std::vector<double> line(static_cast<std::size_t>(height));
        for (int y = 0; y < height; ++y)
          line[static_cast<std::size_t>(y)] = across[static_cast<std::size_t>(y * width + x)];
        const std::vector<double> out = blurAlong(line, spread * ppd);
        for (int y = 0; y < height; ++y)
          blurred[static_cast<std::size_t>(y * width + x)][k] += weight / sum * out[static_cast<std::size_t>(y)];
      }
    }
  }
  // Back through XYZ (the opponent matrix inverted by Cramer's rule) to CIELAB.
  const auto det3 = [](const double m[3][3]) {
    return m[0][0] * (m[1][1] * m[2][2] - m[1][2] * m[2][1]) - m[0][1] * (m[1][0] * m[2][2] - m[1][2] * m[2][0]) +
           m[0][2] * (m[1][0] * m[2][1] - m[1][1] * m[2][0]);
  };
  const double det = det3(TO_OPPONENT);
  std::vector<std::array<double, 3>> lab(rgb.size());
  for (std::size_t at = 0; at < rgb.size(); ++at) {
    double xyz[3];
    for (int c = 0; c < 3; ++c) {
      double m[3][3];
      for (int r = 0; r < 3; ++r) {
        for (int j = 0; j < 3; ++j) m[r][j] = j == c ? blurred[at][static_cast<std::size_t>(r)] : TO_OPPONENT[r][j];
      }
      xyz[c] = det3(m) / det;
    }
    const auto f = [](double t) { return t > 216.0 / 24389 ? std::cbrt(t) : (24389.0 / 27 * t + 16) / 116; };
    const double fx = f(xyz[0] / 0.9505), fy = f(xyz[1]), fz = f(xyz[2] / 1.089);
    lab[at] = {116 * fy - 16, 500 * (fx - fy), 200 * (fy - fz)};
  }
  return lab;
}

// The mean CIELAB distance the eye sees between a picture and the
// palette's colours of its indices.
double seenDifference(const Bytes& pixels, const Bytes& indices, const std::vector<Colour>& palette, int width,
                      double ppd) {
  std::vector<std::array<double, 3>> source(indices.size()), result(indices.size());
  for (std::size_t at = 0; at < indices.size(); ++at) {
    for (std::size_t c = 0; c < 3; ++c) {
      source[at][c] = linear(pixels[3 * at + c]);
      result[at][c] = linear(palette[indices[at]][c]);
    }
  }
  const auto a = seen(source, width, ppd), b = seen(result, width, ppd);
  double total = 0;
  for (std::size_t at = 0; at < a.size(); ++at) {
    total += std::hypot(a[at][0] - b[at][0], a[at][1] - b[at][1], a[at][2] - b[at][2]);
  }
  return total / static_cast<double>(a.size());
}

const std::vector<Colour> PICO = {{0, 0, 0},      {29, 43, 83},    {126, 37, 83},   {0, 135, 81},
                                  {171, 82, 54},  {95, 87, 79},    {194, 195, 199}, {255, 241, 232},
                                  {255, 0, 77},   {255, 163, 0},   {255, 236, 39},  {0, 228, 54},
                                  {41, 173, 255}, {131, 118, 156}, {255, 119, 168}, {255, 204, 170}};

class Search : public ::testing::Test {
 protected:
  // Converts `pixels`, `width` wide, with `options`; the indices.
  Bytes convert(const Bytes& pixels, int width, std::vector<std::string> options) {
    return testing::convertRaw(dir.path(), pixels, width, std::move(options));
  }
  testing::TempDir dir;
};

// A smooth picture of many hues with a hard-edged shape, through PICO-8's
// colours and a cube of 27: at each viewing distance, by each match,
// the search leaves the eye less error than Floyd-Steinberg in linear
// light (where it starts from) and than no dithering.
TEST_F(Search, TheEyeSeesLessErrorThanDiffusionOrNone) {
  constexpr int WIDTH = 48, HEIGHT = 40;
  Bytes photo;
  for (int y = 0; y < HEIGHT; ++y) {
    for (int x = 0; x < WIDTH; ++x) {
      const bool shape = std::abs(x - 30) < 8 && std::abs(y - 14) < 6;
      for (const double phase : {0.0, 2.1, 4.2}) {
        const double wave = 127.5 + 110 * std::sin(x / 9.0 + phase) * std::cos(y / 7.0 - phase);
        photo.push_back(static_cast<std::uint8_t>(shape ? 200 - 60 * phase : std::lround(wave)));
      }
    }
  }
  std::vector<Colour> cube;
  for (int e = 0; e < 27; ++e)
    cube.push_back({e / 9 * 127 + e / 18, e / 3 % 3 * 127 + e / 3 % 3 / 2, e % 3 * 127 + e % 3 / 2});
  for (const auto& [name, palette] : {std::pair{"pico.act", PICO}, std::pair{"cube.act", cube}}) {
    writeFile(dir / name, actPalette(palette));
    for (const std::string match : {"rgb", "oklab"}) {
      for (const int ppd : {20, 60}) {
        SCOPED_TRACE(std::string(name) + " by " + match + " at " + std::to_string(ppd) + " ppd");
        const std::vector<std::string> base = {"-p", name, "--match=" + match};
        auto with = [&](std::vector<std::string> more) {
          more.insert(more.end(), base.begin(), base.end());
          return seenDifference(photo, convert(photo, WIDTH, more), palette, WIDTH, ppd);
        };
        const double searched = with({"--dither=search", "--viewing-ppd=" + std::to_string(ppd)});
        EXPECT_LT(searched, with({"--dither=floyd-steinberg"}));
        EXPECT_LT(searched, with({}));
      }
    }
  }
}

// The smooth picture of many hues, through the Game Boy's four greens,
// which reach none of them: seen at 60 pixels a degree, the eye's wide
// chroma blurs take the mean colour over tens of pixels, and a search that
// sees them cut short trades that mean for detail, leaving the eye more
// than 0.83 of Floyd-Steinberg's error (0.84 and 0.86 by the two matches;
// 0.80 and 0.82 seeing them whole).
TEST_F(Search, APaletteThatCannotReachThePictureKeepsItsMeanColour) {
  constexpr int WIDTH = 48, HEIGHT = 40;
  Bytes photo;
  for (int y = 0; y < HEIGHT; ++y) {
    for (int x = 0; x < WIDTH; ++x) {
      for (const double phase : {0.0, 2.1, 4.2}) {
        photo.push_back(static_cast<std::uint8_t>(
            std::lround(127.5 + 110 * std::sin(x / 9.0 + phase) * std::cos(y / 7.0 - phase))));
      }
    }
  }
  const std::vector<Colour> greens = {{15, 56, 15}, {48, 98, 48}, {139, 172, 15}, {155, 188, 15}};
  writeFile(dir / "greens.act", actPalette(greens));
  for (const std::string match : {"rgb", "oklab"}) {
    SCOPED_TRACE(match);
    const auto with = [&](const std::vector<std::string>& dither) {
      std::vector<std::string> options = {"-p", "greens.act", "--match=" + match};
      options.insert(options.end(), dither.begin(), dither.end());
      return seenDifference(photo, convert(photo, WIDTH, options), greens, WIDTH, 60);
    };
    EXPECT_LT(with({"--dither=search", "--viewing-ppd=60"}), 0.83 * with({"--dither=floyd-steinberg"}));
  }
}

// A flat grey between black and white takes white in the share of its
// light, as the eye averages light. (Seen closer, at 20 pixels a degree,
// the eye tells black and white apart so well that a dark grey is seen
// closest as black alone.)
TEST_F(Search, AFlatColourMixesTwoEntriesInItsShareOfLight) {
  writeFile(dir / "two.act", actPalette({{0, 0, 0}, {255, 255, 255}}));
  constexpr int SIDE = 48;
  for (const int grey : {89, 137, 188, 225}) {
    SCOPED_TRACE("grey " + std::to_string(grey));
    const Bytes flat(3 * SIDE * SIDE, static_cast<std::uint8_t>(grey));
    for (const std::string ppd : {"40", "60"}) {
      const Bytes out =
          convert(flat, SIDE, {"--dither=search", "--viewing-ppd=" + ppd, "-p", "two.act", "--match=rgb"});
      ASSERT_EQ(out.size(), flat.size() / 3);
      double white = 0;
      for (const std::uint8_t index : out) white += index;
      EXPECT_NEAR(white / static_cast<double>(out.size()), linear(grey), 0.03) << ppd << " ppd";
    }
  }
}

// Strokes two and three pixels wide, dark on a light ground (as letters
// are), through the web's cube of 216, seen close (20 pixels a degree):
// the search leaves the eye far less error than Floyd-Steinberg, and
// hardly more than each pixel's own entry, which is near each colour. A
// search that weighs a change on the light side by the light side alone
// rings the strokes with colours and fills the gaps between them, and
// leaves more than half as much error again.
TEST_F(Search, ThinDarkStrokesStayClean) {
  constexpr int WIDTH = 40, HEIGHT = 32;
  Bytes strokes(3 * WIDTH * HEIGHT, 248);
  const auto paint = [&](int top, int bottom, int left, int right) {
    for (int y = top; y < bottom; ++y) {
      for (int x = left; x < right; ++x) {
        const auto at = static_cast<std::size_t>(3 * (y * WIDTH + x));
        strokes[at] = strokes[at + 1] = 40;
        strokes[at + 2] = 48;
      }
    }
  };
  for (const int left : {6, 14, 17, 30}) paint(4, 28, left, left + 2);
  paint(10, 12, 4, 24);
  paint(20, 23, 24, 38);
  std::vector<Colour> cube;
  for (int e = 0; e < 216; ++e) cube.push_back({e / 36 * 51, e / 6 % 6 * 51, e % 6 * 51});
  writeFile(dir / "cube.act", actPalette(cube));
  const auto seenWith = [&](std::vector<std::string> options) {
    options.insert(options.end(), {"-p", "cube.act", "--match=rgb"});
    return seenDifference(strokes, convert(strokes, WIDTH, options), cube, WIDTH, 20);
  };
  const double searched = seenWith({"--dither=search", "--viewing-ppd=20"});
  EXPECT_LT(searched, 0.5 * seenWith({"--dither=floyd-steinberg"}));
  EXPECT_LT(searched, 1.05 * seenWith({}));
}

// Pixels of the colour key keep the key's entry and weigh on nothing: the
// picture beside them comes out as it does alone.
TEST_F(Search, TransparentPixelsTakeNoErrorAndGiveNone) {
  constexpr int WIDTH = 40, HEIGHT = 24, LEFT = 20;
  std::vector<Colour> palette = PICO;
  palette.push_back({255, 0, 255});
  writeFile(dir / "keyed.act", actPalette(palette));
  Bytes whole, left;
  for (int y = 0; y < HEIGHT; ++y) {
    for (int x = 0; x < WIDTH; ++x) {
      const Colour colour = x < LEFT ? Colour{40 + 9 * x, 200 - 7 * y, 120 + 3 * (x - y)} : Colour{255, 0, 255};
      for (const int c : colour) {
        whole.push_back(static_cast<std::uint8_t>(c));
        if (x < LEFT) left.push_back(static_cast<std::uint8_t>(c));
      }
    }
  }
  for (const std::string match : {"rgb", "oklab"}) {
    SCOPED_TRACE(match);
    const std::vector<std::string> options = {"--dither=search", "-p", "keyed.act", "--match=" + match,
                                              "--transparent=#ff00ff"};
    const Bytes all = convert(whole, WIDTH, options);
    const Bytes alone = convert(left, LEFT, options);
    ASSERT_EQ(all.size(), std::size_t{WIDTH * HEIGHT});
    ASSERT_EQ(alone.size(), std::size_t{LEFT * HEIGHT});
    for (int y = 0; y < HEIGHT; ++y) {
      for (int x = 0; x < WIDTH; ++x) {
        const std::uint8_t index = all[static_cast<std::size_t>(y * WIDTH + x)];
        if (x < LEFT) {
          EXPECT_EQ(index, alone[static_cast<std::size_t>(y * LEFT + x)]) << x << ", " << y;
        } else {
          EXPECT_EQ(index, PICO.size()) << x << ", " << y;
        }
      }
    }
  }
}

// A palette of one entry gives it everywhere; the viewing distance changes
// the picture, and is refused out of its range or without the search.
TEST_F(Search, OneEntryAndTheViewingDistance) {
  writeFile(dir / "one.act", actPalette({{90, 30, 200}}));
  writeFile(dir / "two.act", actPalette({{0, 0, 0}, {255, 255, 255}}));
  Bytes ramp;
  for (int y = 0; y < 32; ++y) {
    for (int x = 0; x < 64; ++x) ramp.insert(ramp.end(), 3, static_cast<std::uint8_t>(4 * x));
  }
  EXPECT_EQ(convert(ramp, 64, {"--dither=search", "-p", "one.act", "--match=oklab"}), Bytes(64 * 32, 0));
  const Bytes near = convert(ramp, 64, {"--dither=search", "--viewing-ppd=20", "-p", "two.act", "--match=rgb"});
  const Bytes far = convert(ramp, 64, {"--dither=search", "--viewing-ppd=60", "-p", "two.act", "--match=rgb"});
  EXPECT_NE(near, far);
  struct Refusal {
    std::vector<std::string> options;
    std::string message;
  };
  const Refusal refusals[] = {
      {{"--dither=search", "--viewing-ppd=4"},
       "the viewing distance '4' is not a whole number of pixels a degree from 5 to 200"},
      {{"--dither=search", "--viewing-ppd=201"},
       "the viewing distance '201' is not a whole number of pixels a degree from 5 to 200"},
      {{"--dither=search", "--viewing-ppd=3x"},
       "the viewing distance '3x' is not a whole number of pixels a degree from 5 to 200"},
      {{"--dither=floyd-steinberg", "--viewing-ppd=30"}, "--viewing-ppd needs --dither=search"},
  };
  for (const Refusal& r : refusals) {
    std::vector<std::string> options = r.options;
    options.insert(options.end(), {"-p", "two.act", "-w", "64", "in.rgb", "x.idx"});
    const auto result = runOmbrett(dir.path(), "", options);
    EXPECT_EQ(result.status, 2) << result.err;
    EXPECT_EQ(result.err, "ombrett: " + r.message + "\nTry 'ombrett --help'.\n");
  }
}

}  // namespace
}  // namespace ombrett
