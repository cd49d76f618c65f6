// Any palette: the nearest entry in RGB or Oklab, exact against a search
// over every entry; palette files in the formats artists use; a strict run
// that must not change a colour; dithering with any palette as well as
// ImageMagick's.
#include <gtest/gtest.h>
#include <spng.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <random>

#include "errors.h"
#include "memory_services.h"
#include "nearest_cells.h"
#include "nearest_matcher.h"
#include "palette_files.h"
#include "shared_matchers.h"
#include "test_support.h"

namespace ombrett {
namespace {

using testing::Bytes;
using testing::readFile;
using testing::runOmbrett;
using testing::writeFile;

// Oklab as published: linear sRGB, cone responses, cube roots, L a b.
std::array<double, 3> referenceOklab(int red, int green, int blue) {
  const auto linear = [](int value) {
    const double c = value / 255.0;
    return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
  };
  const double r = linear(red), g = linear(green), b = linear(blue);
  const double l = std::cbrt(0.4122214708 * r + 0.5363325363 * g + 0.0514459929 * b);
  const double m = std::cbrt(0.2119034982 * r + 0.6806995451 * g + 0.1073969566 * b);
  const double s = std::cbrt(0.0883024619 * r + 0.2817188376 * g + 0.6299787005 * b);
  return {0.2104542553 * l + 0.7936177850 * m - 0.0040720468 * s,
          1.9779984951 * l - 2.4285922050 * m + 0.4505937099 * s,
          0.0259040371 * l + 0.7827717662 * m - 0.8086757660 * s};
}

struct Colour {
  int r, g, b;
};

Palette paletteOf(const std::vector<Colour>& colours) {
  Palette palette;
  palette.colours.fill(32);
  for (std::size_t entry = 0; entry < colours.size(); ++entry) {
    palette.colours[3 * entry] = static_cast<std::uint8_t>(colours[entry].r);
    palette.colours[3 * entry + 1] = static_cast<std::uint8_t>(colours[entry].g);
    palette.colours[3 * entry + 2] = static_cast<std::uint8_t>(colours[entry].b);
  }
  palette.entries = static_cast<int>(colours.size());
  return palette;
}

std::vector<Colour> randomColours(std::size_t count, std::mt19937& random) {
  std::uniform_int_distribution<int> byte(0, 255);
  std::vector<Colour> colours(count);
  for (Colour& c : colours) c = {byte(random), byte(random), byte(random)};
  return colours;
}

std::vector<Colour> webSafe() {
  std::vector<Colour> colours;
  for (int r = 0; r < 6; ++r)
    for (int g = 0; g < 6; ++g)
      for (int b = 0; b < 6; ++b) colours.push_back({51 * r, 51 * g, 51 * b});
  return colours;
}

// The classic sixteen colours of a PC's text screen.
std::vector<Colour> sixteen() {
  return {{0, 0, 0},     {0, 0, 170},     {0, 170, 0},    {0, 170, 170},  {170, 0, 0},   {170, 0, 170},
          {170, 85, 0},  {170, 170, 170}, {85, 85, 85},   {85, 85, 255},  {85, 255, 85}, {85, 255, 255},
          {255, 85, 85}, {255, 85, 255},  {255, 255, 85}, {255, 255, 255}};
}

// Squared distances from one colour to every entry: in RGB, or in Oklab.
class Distances {
 public:
  Distances(const std::vector<Colour>& palette, bool oklab) : palette_(palette), oklab_(oklab) {
    for (const Colour& e : palette) labs_.push_back(referenceOklab(e.r, e.g, e.b));
  }
  std::vector<double> from(const Colour& c) const {
    std::vector<double> result;
    const auto here = oklab_ ? referenceOklab(c.r, c.g, c.b) : std::array<double, 3>{};
    for (std::size_t e = 0; e < palette_.size(); ++e) {
      if (!oklab_) {
        const Colour& p = palette_[e];
        result.push_back(double((c.r - p.r) * (c.r - p.r) + (c.g - p.g) * (c.g - p.g) + (c.b - p.b) * (c.b - p.b)));
        continue;
      }
      double sum = 0;
      for (int k = 0; k < 3; ++k) sum += (here[k] - labs_[e][k]) * (here[k] - labs_[e][k]);
      result.push_back(sum);
    }
    return result;
  }

 private:
  const std::vector<Colour>& palette_;
  const bool oklab_;
  std::vector<std::array<double, 3>> labs_;
};

// Every entry's own colour, a regular grid, and random colours: the
// matcher's choice is the lowest entry of the least distance, to the last
// bit in RGB, and within 1e-9 of it in Oklab.
TEST(NearestEntry, ExactAgainstASearchOverEveryEntry) {
  std::mt19937 random(3);
  std::vector<Colour> repeated = randomColours(40, random);
  for (int copy = 0; copy < 5; ++copy) repeated.insert(repeated.end(), repeated.begin(), repeated.begin() + 40);
  repeated.resize(256);
  // White as entry 255 gives its cells the words that mark cells of many.
  std::vector<Colour> whiteLast = randomColours(255, random);
  whiteLast.push_back({255, 255, 255});
  const std::vector<std::vector<Colour>> palettes = {randomColours(2, random),
                                                     randomColours(16, random),
                                                     sixteen(),
                                                     webSafe(),
                                                     randomColours(256, random),
                                                     whiteLast,
                                                     repeated};
  std::vector<Colour> grid;
  for (int r = 0; r <= 255; r += 17)
    for (int g = 0; g <= 255; g += 17)
      for (int b = 0; b <= 255; b += 17) grid.push_back({r, g, b});
  const std::size_t randomEach = 1'000'000 / palettes.size() + 1;
  // Each distance with the cells made on one thread and on three, by each
  // kind of code this processor runs.
  MemoryServices threads;
  std::vector<VectorKind> kinds = {VectorKind::SCALAR};
  if (runsVectorKind(VectorKind::AVX2)) kinds.push_back(VectorKind::AVX2);
  for (const auto& [oklab, onThreads] : {std::pair{false, false}, {true, false}, {false, true}, {true, true}}) {
    for (std::size_t which = 0; which < palettes.size(); ++which) {
      const std::vector<Colour>& colours = palettes[which];
      const VectorKind kind = kinds[(which + (oklab ? 1 : 0)) % kinds.size()];
      SCOPED_TRACE(std::string(oklab ? "oklab" : "rgb") + (onThreads ? " on threads" : "") +
                   (kind == VectorKind::AVX2 ? " avx2" : "") + ", " + std::to_string(colours.size()) + " entries");
      // Coarse cells on one thread, fine ones on three, as for a large picture.
      NearestMatcher matcher(paletteOf(colours), oklab ? Distance::OKLAB : Distance::RGB,
                             onThreads ? spreadOver(threads, 3) : ShareWork{},
                             onThreads ? NearestMatcher::LARGE_PICTURE_BITS : NearestMatcher::SMALL_PICTURE_BITS, kind);
      std::vector<Colour> probes = colours;
      probes.insert(probes.end(), grid.begin(), grid.end());
      const std::vector<Colour> more = randomColours(oklab ? randomEach / 4 : randomEach, random);
      probes.insert(probes.end(), more.begin(), more.end());
      Bytes pixels;
      for (const Colour& c : probes)
        pixels.insert(pixels.end(), {std::uint8_t(c.r), std::uint8_t(c.g), std::uint8_t(c.b)});
      const Distances distances(colours, oklab);
      Bytes chosen(probes.size());
      ASSERT_EQ(matcher.matchPixels(pixels.data(), probes.size(), chosen.data()), chosen.data() + chosen.size());
      for (std::size_t at = 0; at < probes.size(); ++at) {
        const std::vector<double> d = distances.from(probes[at]);
        const auto best = std::min_element(d.begin(), d.end()) - d.begin();  // the first of the least
        const double tolerance = oklab ? 1e-9 : 0.0;
        ASSERT_LE(d[chosen[at]], d[best] + tolerance)
            << "colour " << probes[at].r << " " << probes[at].g << " " << probes[at].b;
        if (!oklab || d[best] == 0) {
          ASSERT_EQ(chosen[at], best);
        }
        // One pixel at a time, as dithering asks, the same.
        ASSERT_EQ(matcher.nearest(pixels.data() + 3 * at), chosen[at]);
      }
    }
  }
}

// A cell's plane tells one of its two candidates only where that one is
// nearer in double precision: every colour of every third cell of two, in
// both sizes of cell; and it tells most of them.
TEST(NearestEntry, PlanesTellOnlyTheNearer) {
  std::mt19937 random(23);
  const Palette palette = paletteOf(randomColours(256, random));
  std::vector<Lab<double>> labs;
  std::vector<std::array<double, 3>> points;
  for (int entry = 0; entry < palette.entries; ++entry) {
    labs.push_back(oklab(palette.colours.data() + 3 * entry));
    points.push_back({labs.back().l, labs.back().a, labs.back().b});
  }
  for (const int bits : {NearestMatcher::SMALL_PICTURE_BITS, NearestMatcher::LARGE_PICTURE_BITS}) {
    const NearestCells cells(palette, Distance::OKLAB, points, bits, {});
    const int side = 256 >> bits, mask = (1 << bits) - 1;
    std::size_t colours = 0, told = 0, pairs = 0;
    for (std::size_t cell = 0; cell < std::size_t{1} << (3 * bits); ++cell) {
      const std::span<const std::uint8_t> two = cells.candidates(cell);
      if (two.size() != 2 || pairs++ % 3 != 0) continue;
      const std::array<float, 4>& p = cells.planes()[cell].p;
      const int r0 = int(cell >> (2 * bits)) * side, g0 = int(cell >> bits & mask) * side, b0 = int(cell & mask) * side;
      for (int r = r0; r < r0 + side; ++r) {
        for (int g = g0; g < g0 + side; ++g) {
          for (int b = b0; b < b0 + side; ++b) {
            const std::uint8_t rgb[3] = {std::uint8_t(r), std::uint8_t(g), std::uint8_t(b)};
            const Lab<double> colour = oklab(rgb);
            const double nearerSecond = squaredDistance(colour, labs[two[0]]) - squaredDistance(colour, labs[two[1]]);
            const float value = p[0] + p[1] * float(r) + p[2] * float(g) + p[3] * float(b);
            ++colours;
            if (value > 1) {
              ASSERT_GT(nearerSecond, 0) << r << " " << g << " " << b;
            }
            if (value < -1) {
              ASSERT_LT(nearerSecond, 0) << r << " " << g << " " << b;
            }
            if (std::abs(value) > 1) ++told;
          }
        }
      }
    }
    EXPECT_GT(told, colours * 3 / 4) << bits << " bits";
  }
}

// The search trusts single precision within a bound that every colour
// keeps: all sixteen million are measured against double precision.
TEST(Oklab, SinglePrecisionKeepsItsBoundForEveryColour) {
  double worst = 0;
  for (int colour = 0; colour < 1 << 24; ++colour) {
    const std::uint8_t rgb[3] = {std::uint8_t(colour >> 16), std::uint8_t(colour >> 8), std::uint8_t(colour)};
    const Lab<float> fast = oklabFast(rgb);
    const Lab<double> exact = oklab(rgb);
    worst = std::max(worst, squaredDistance(Lab<double>{fast.l, fast.a, fast.b}, exact));
  }
  EXPECT_LE(std::sqrt(worst), OKLAB_FAST_ERROR);
  EXPECT_GT(std::sqrt(worst), 0.0);
}

// A batch's pictures share a matcher for each palette, distance and size
// of cell; another palette, distance or size is another matcher, and the
// one made for a palette matches by that palette.
TEST(NearestEntry, SharedMatchersAreMadeOnceForEachPaletteDistanceAndCells) {
  std::mt19937 random(5);
  MemoryServices threads;
  SharedMatchers shared(threads, 3);
  const Palette one = paletteOf(randomColours(16, random));
  Palette other = one;
  other.colours[7] ^= 1;
  const auto first = shared.matcher(one, Distance::RGB, NearestMatcher::SMALL_PICTURE_BITS);
  EXPECT_EQ(shared.matcher(one, Distance::RGB, NearestMatcher::SMALL_PICTURE_BITS), first);
  for (const auto& another : {shared.matcher(other, Distance::RGB, NearestMatcher::SMALL_PICTURE_BITS),
                              shared.matcher(one, Distance::OKLAB, NearestMatcher::SMALL_PICTURE_BITS),
                              shared.matcher(one, Distance::RGB, NearestMatcher::LARGE_PICTURE_BITS)}) {
    EXPECT_NE(another, first);
  }
  // Entry 2 of `other` differs from `one`'s in its second component by one.
  const std::uint8_t* colour = other.colours.data() + 6;
  EXPECT_EQ(shared.matcher(other, Distance::RGB, NearestMatcher::SMALL_PICTURE_BITS)->nearest(colour), 2);
}

struct FileCase {
  std::string name;
  std::string text;
  std::vector<Colour> colours;
};

Bytes bytesOf(const std::string& text) { return Bytes(text.begin(), text.end()); }

std::vector<Colour> coloursOf(const Palette& palette) {
  std::vector<Colour> colours;
  for (int entry = 0; entry < palette.entries; ++entry) {
    const std::size_t at = std::size_t{3} * static_cast<std::size_t>(entry);
    colours.push_back({palette.colours[at], palette.colours[at + 1], palette.colours[at + 2]});
  }
  return colours;
}

bool operator==(const Colour& x, const Colour& y) { return x.r == y.r && x.g == y.g && x.b == y.b; }

TEST(PaletteFiles, EachFormatFromASmallFile) {
  const std::vector<Colour> three = {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}};
  const FileCase cases[] = {
      {"p.gpl",
       "GIMP Palette\nName: Three\nColumns: 3\n# the primaries\n255   0   0\tRed\n  0 255   0 Green\n0 0 255\n", three},
      {"p.pal", "JASC-PAL\r\n0100\r\n3\r\n255 0 0\r\n0 255 0\r\n0 0 255\r\n", three},
      {"p.hex", "#ff0000\n00FF00\n\n0000ff\n", three},
      {"p.txt", "ff0000\n00ff00\n0000ff", three},
  };
  for (const FileCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(coloursOf(parsePalette(bytesOf(c.text), c.name)) == c.colours);
  }
  // Raw bytes, and Adobe's form with its count.
  Bytes raw(768);
  for (std::size_t at = 0; at < raw.size(); ++at) raw[at] = static_cast<std::uint8_t>(at * 7);
  const Palette whole = parsePalette(raw, "p.act");
  EXPECT_EQ(whole.entries, 256);
  EXPECT_TRUE(std::equal(raw.begin(), raw.end(), whole.colours.begin()));
  Bytes counted = raw;
  counted.insert(counted.end(), {0, 16, 0xff, 0xff});
  const Palette sixteenEntries = parsePalette(counted, "p.act");
  EXPECT_EQ(sixteenEntries.entries, 16);
  EXPECT_TRUE(std::equal(raw.begin(), raw.begin() + 48, sixteenEntries.colours.begin()));
}

TEST(PaletteFiles, MalformedFilesAreRefusedWithTheLineAndTheReason) {
  std::string many;
  for (int line = 0; line < 257; ++line) many += "123456\n";
  const std::pair<FileCase, std::string> cases[] = {
      {{"bad.gpl", "GIMP Palette\n255 0 0 Red\n12 x 3 Lime\n", {}},
       "line 3: '12 x 3 Lime' is not three numbers 0 to 255 and a name"},
      {{"bad.gpl", "GIMP Palette\n256 0 0 Too much\n", {}},
       "line 2: '256 0 0 Too much' is not three numbers 0 to 255 and a name"},
      {{"bad.pal", "JASC-PAL\n0100\n3\n255 0 0\n0 0 255\n", {}}, "line 3 says 3 colours, the file has 2"},
      {{"bad.pal", "JASC-PAL\n0100\nthree\n", {}}, "line 3: 'three' is not the number of colours"},
      {{"bad.hex", "ff0000\n12345\n", {}}, "line 2: '12345' is not a colour of six hex digits"},
      {{"many.hex", many, {}}, "it holds more than the 256 colours a palette may have"},
      {{"notes.txt", "my favourite colours\n", {}},
       "it is none of the palette formats (768 bytes of RGB, .act, GIMP .gpl, JASC-PAL, lines of RRGGBB, or a PNG)"},
      {{"empty.gpl", "GIMP Palette\n", {}}, "it holds no colour"},
  };
  for (const auto& [c, reason] : cases) {
    SCOPED_TRACE(c.name + ": " + reason);
    try {
      parsePalette(bytesOf(c.text), c.name);
      ADD_FAILURE() << "taken as a palette";
    } catch (const Error& error) {
      EXPECT_EQ(std::string(error.what()), "cannot use palette '" + c.name + "': " + reason);
    }
  }
}

class AnyPalette : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(testing::imageMagick(dir.path(), "-size 96x64 -seed 5 plasma:fractal photo.png"), 0);
    ASSERT_EQ(testing::imageMagick(dir.path(), "photo.png -depth 8 rgb:photo.rgb"), 0);
    std::string gpl = "GIMP Palette\nName: Sixteen\n";
    for (const Colour& c : sixteen())
      gpl += std::to_string(c.r) + " " + std::to_string(c.g) + " " + std::to_string(c.b) + "\n";
    writeFile(dir / "sixteen.gpl", bytesOf(gpl));
  }
  // The nearest entry of every pixel of a raw picture, searched over all.
  static Bytes nearestOf(const Bytes& pixels, const std::vector<Colour>& palette, bool oklab) {
    Bytes indices;
    const Distances distances(palette, oklab);
    for (std::size_t at = 0; at + 2 < pixels.size(); at += 3) {
      const auto d = distances.from({pixels[at], pixels[at + 1], pixels[at + 2]});
      indices.push_back(static_cast<std::uint8_t>(std::min_element(d.begin(), d.end()) - d.begin()));
    }
    return indices;
  }
  testing::TempDir dir;
};

// A PNG out with a 16-colour palette file: its colour map exactly those
// entries, in order, and each pixel its nearest entry.
TEST_F(AnyPalette, NearestEntriesIntoAnIndexedPng) {
  const auto result = runOmbrett(dir.path(), "", {"--match=rgb", "-p", "sixteen.gpl", "photo.png", "out.png"});
  ASSERT_EQ(result.status, 0) << result.err;
  const testing::IndexedPicture decoded = testing::decodeIndexedPng(readFile(dir / "out.png"));
  Bytes sixteenBytes;
  for (const Colour& c : sixteen())
    sixteenBytes.insert(sixteenBytes.end(), {std::uint8_t(c.r), std::uint8_t(c.g), std::uint8_t(c.b)});
  EXPECT_EQ(decoded.colourMap, sixteenBytes);
  EXPECT_EQ(decoded.indices, nearestOf(readFile(dir / "photo.rgb"), sixteen(), false));

  const auto oklab = runOmbrett(dir.path(), "", {"--match=oklab", "-p", "sixteen.gpl", "photo.rgb", "out.idx"});
  ASSERT_EQ(oklab.status, 0) << oklab.err;
  EXPECT_EQ(readFile(dir / "out.idx"), nearestOf(readFile(dir / "photo.rgb"), sixteen(), true));
}

// A PNG as a palette: its colour map in entry order, or its pixels.
TEST_F(AnyPalette, APngGivesItsColourMapOrItsPixels) {
  ASSERT_EQ(testing::imageMagick(dir.path(), "photo.png -colors 12 -define png:color-type=3 mapped.png"), 0);
  const Bytes mapped = readFile(dir / "mapped.png");
  spng_ctx* ctx = spng_ctx_new(0);
  spng_set_png_buffer(ctx, mapped.data(), mapped.size());
  spng_plte plte{};
  ASSERT_EQ(spng_get_plte(ctx, &plte), 0);
  Bytes map;
  for (std::uint32_t e = 0; e < plte.n_entries; ++e)
    map.insert(map.end(), {plte.entries[e].red, plte.entries[e].green, plte.entries[e].blue});
  spng_ctx_free(ctx);
  ASSERT_EQ(testing::imageMagick(dir.path(),
                                 "-size 3x2 xc:red -fill '#123456' -draw 'point 1,0' -fill white "
                                 "-draw 'point 2,1' -define png:color-type=2 swatch.png"),
            0);
  ASSERT_EQ(testing::imageMagick(dir.path(), "swatch.png -depth 8 rgb:swatch.rgb"), 0);
  for (const auto& [palette, colours] : {std::pair{"mapped.png", map}, {"swatch.png", readFile(dir / "swatch.rgb")}}) {
    SCOPED_TRACE(palette);
    // Each entry's own colour gives that entry, so the indices tell the entries.
    writeFile(dir / "entries.rgb", colours);
    const auto result =
        runOmbrett(dir.path(), "", {"--match=rgb", "--strict", "-p", palette, "entries.rgb", "entries.idx"});
    ASSERT_EQ(result.status, 0) << result.err;
    Bytes expected;
    for (std::size_t e = 0; e < colours.size() / 3; ++e) {
      const auto first = std::search(colours.begin(), colours.begin() + 3 * e + 3, colours.begin() + 3 * e,
                                     colours.begin() + 3 * e + 3);
      expected.push_back(static_cast<std::uint8_t>((first - colours.begin()) / 3));
    }
    EXPECT_EQ(readFile(dir / "entries.idx"), expected);
  }
}

// A strict run fails where a pixel is not exactly an entry's colour, says
// how many and where the first is, and writes nothing.
TEST_F(AnyPalette, AStrictRunKeepsEveryColourOrFails) {
  Bytes art;
  for (const int entry : {0, 15, 4, 4, 9, 9, 1, 0}) {
    const Colour c = sixteen()[static_cast<std::size_t>(entry)];
    art.insert(art.end(), {std::uint8_t(c.r), std::uint8_t(c.g), std::uint8_t(c.b)});
  }
  writeFile(dir / "art.rgb", art);
  const auto exact = runOmbrett(dir.path(), "", {"--match=rgb", "--strict", "-p", "sixteen.gpl", "art.rgb", "art.idx"});
  ASSERT_EQ(exact.status, 0) << exact.err;
  EXPECT_EQ(readFile(dir / "art.idx"), (Bytes{0, 15, 4, 4, 9, 9, 1, 0}));
  art[3 * 5 + 1] = 1;  // x 1, y 1 in rows of four
  art[3 * 7] = 2;
  writeFile(dir / "art.rgb", art);
  struct Case {
    std::vector<std::string> arguments;
    std::string message;
  };
  const Case cases[] = {
      {{"--match=oklab", "--strict", "-w", "4", "-p", "sixteen.gpl", "art.rgb", "art.idx"},
       "cannot convert 'art.rgb' exactly: 2 pixels are not exactly a colour of the palette; the first, at x 1, y 1, "
       "is #5501FF"},
      {{"--match=rgb", "--strict", "-p", "sixteen.gpl", "art.rgb", "art.idx"},
       "cannot convert 'art.rgb' exactly: 2 pixels are not exactly a colour of the palette; the first, at pixel 5, is "
       "#5501FF"},
      {{"--strict", "-p", "sixteen.gpl", "art.rgb", "art.idx"},
       "cannot convert 'art.rgb' exactly: the levels of 1 pixel give no single entry of the palette; the first, at "
       "pixel 5, is #5501FF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    const auto result = runOmbrett(dir.path(), "", c.arguments);
    EXPECT_EQ(result.status, 1);
    EXPECT_TRUE(result.err.ends_with("ombrett: " + c.message + "\n")) << result.err;
    EXPECT_EQ(readFile(dir / "art.idx"), (Bytes{0, 15, 4, 4, 9, 9, 1, 0}));
  }
  const auto both = runOmbrett(dir.path(), "", {"--strict", "--dither", "art.rgb", "art.idx"});
  EXPECT_EQ(both.status, 2);
}

// With 16 colours and with the 216 of the web, Floyd-Steinberg keeps the
// tones as well as ImageMagick's, and ordered dithering far better than none.
TEST_F(AnyPalette, DitheringWithAnyPaletteKeepsTheTones) {
  const auto im = [&](const std::string& arguments) { return testing::imageMagick(dir.path(), arguments); };
  ASSERT_EQ(im("-size 320x240 gradient:'#203050-#f0e0c0' ramp.png"), 0);
  ASSERT_EQ(im("-size 320x240 -seed 7 plasma:fractal picture.png"), 0);
  for (const auto& [name, colours] : {std::pair{"sixteen", sixteen()}, {"web", webSafe()}}) {
    // Adobe's form: 256 entries' room, then how many there are.
    Bytes raw;
    for (const Colour& c : colours) raw.insert(raw.end(), {std::uint8_t(c.r), std::uint8_t(c.g), std::uint8_t(c.b)});
    writeFile(dir / (std::string(name) + ".rgb"), raw);
    raw.resize(768);
    raw.insert(raw.end(), {0, static_cast<std::uint8_t>(colours.size()), 0xff, 0xff});
    writeFile(dir / (std::string(name) + ".act"), raw);
    ASSERT_EQ(im("-size " + std::to_string(colours.size()) + "x1 -depth 8 rgb:" + name + ".rgb " + name + "-map.png"),
              0);
    for (const std::string picture : {"ramp", "picture"}) {
      SCOPED_TRACE(std::string(name) + ", " + picture);
      const std::string original = picture + ".png";
      const std::string out = picture + "-" + name;
      ASSERT_EQ(im(original + " -dither FloydSteinberg -remap " + name + "-map.png " + out + "-im.png"), 0);
      const std::string palette = std::string(name) + ".act";
      for (const auto& [option, suffix] : {std::pair{"--dither", "-fs.png"},
                                           {"--diffusion-space=srgb", "-srgb.png"},
                                           {"--dither=ordered", "-ordered.png"},
                                           {"--dither=none", "-plain.png"}}) {
        const auto result =
            runOmbrett(dir.path(), "", {"--match=rgb", "--dither", option, "-p", palette, original, out + suffix});
        ASSERT_EQ(result.status, 0) << result.err;
      }
      const double plain = testing::boxError(dir.path(), original, out + "-plain.png");
      const double srgb = testing::boxError(dir.path(), original, out + "-srgb.png");
      const double ordered = testing::boxError(dir.path(), original, out + "-ordered.png");
      const double imageMagick = testing::boxError(dir.path(), original, out + "-im.png");
      // ImageMagick's carries the error in sRGB values, as ours can; ours
      // in linear light keeps the light at least as well.
      EXPECT_LE(srgb, imageMagick * 1.1) << "plain " << plain << ", ordered " << ordered;
      const double fs = testing::boxError(dir.path(), original, out + "-fs.png", true);
      EXPECT_LE(fs, testing::boxError(dir.path(), original, out + "-im.png", true));
      if (picture == "ramp") {
        EXPECT_LE(ordered, plain * 0.7) << "fs " << fs;
      }
    }
  }
}

}  // namespace
}  // namespace ombrett
