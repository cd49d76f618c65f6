// Transparent pixels: a PNG's alpha (an alpha channel, or tRNS in each
// colour type) and a colour key give the transparent entry, every other
// pixel the entry it gets without alpha; the indexed PNG output marks the
// entry in tRNS and the C source names it, as ImageMagick and the C compiler
// read them back; error diffusion leaves the transparent pixels out; a
// transparent pixel with no entry named is an error.
#include <gtest/gtest.h>
#include <spng.h>
#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <random>
#include <string>

#include "test_support.h"

namespace ombrett {
namespace {

using testing::Bytes;
using testing::imageMagick;
using testing::readFile;
using testing::runOmbrett;
using testing::writeFile;

constexpr int WIDTH = 16, HEIGHT = 6;
constexpr int ENTRY = 200;  // the transparent entry the runs name

// A picture as it is to be read: 8-bit RGBA a pixel.
struct Rgba {
  std::uint8_t r, g, b, a;
};

// A PNG made by libspng from samples as the file stores them (big-endian,
// packed below 8 bits), with a colour map and tRNS where given.
struct PngPicture {
  int colourType = 6;
  int depth = 8;
  Bytes samples;
  std::vector<Rgba> colourMap;
  std::optional<spng_trns> trns;
  std::vector<Rgba> seen;  // what a reader must see
};

Bytes encode(const PngPicture& picture) {
  spng_ctx* ctx = spng_ctx_new(SPNG_CTX_ENCODER);
  spng_set_option(ctx, SPNG_ENCODE_TO_BUFFER, 1);
  spng_ihdr header{
      WIDTH, HEIGHT, static_cast<std::uint8_t>(picture.depth), static_cast<std::uint8_t>(picture.colourType), 0, 0, 0};
  EXPECT_EQ(spng_set_ihdr(ctx, &header), 0);
  if (!picture.colourMap.empty()) {
    spng_plte plte{};
    plte.n_entries = static_cast<std::uint32_t>(picture.colourMap.size());
    for (std::size_t at = 0; at < picture.colourMap.size(); ++at) {
      plte.entries[at] = {picture.colourMap[at].r, picture.colourMap[at].g, picture.colourMap[at].b, 255};
    }
    EXPECT_EQ(spng_set_plte(ctx, &plte), 0);
  }
  if (picture.trns) {
    spng_trns trns = *picture.trns;
    EXPECT_EQ(spng_set_trns(ctx, &trns), 0);
  }
  EXPECT_EQ(spng_encode_image(ctx, picture.samples.data(), picture.samples.size(), SPNG_FMT_RAW, SPNG_ENCODE_FINALIZE),
            0);
  std::size_t length = 0;
  int error = 0;
  auto* bytes = static_cast<std::uint8_t*>(spng_get_png_buffer(ctx, &length, &error));
  Bytes png(bytes, bytes + length);
  std::free(bytes);
  spng_ctx_free(ctx);
  return png;
}

// Samples of `bits` each, packed from the most significant bit, each row
// to whole bytes; 16 bits big-endian.
class Samples {
 public:
  explicit Samples(int bits) : bits_(bits) {}
  void add(unsigned value) {
    if (bits_ == 16) {
      bytes_.insert(bytes_.end(), {static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value)});
      return;
    }
    if (filled_ % 8 == 0) bytes_.push_back(0);
    bytes_.back() = static_cast<std::uint8_t>(bytes_.back() | value << (8 - bits_ - filled_ % 8));
    filled_ += bits_;
  }
  void endRow() { filled_ = 0; }
  Bytes bytes() const { return bytes_; }

 private:
  int bits_;
  int filled_ = 0;
  Bytes bytes_;
};

// Alphas on either side of the threshold of 128, and at the ends.
constexpr std::uint8_t ALPHAS[] = {0, 1, 126, 127, 128, 129, 254, 255};

// A 16-bit value that an 8-bit reader sees as `value` (v / 257), at either
// end of the values that give it.
unsigned sixteen(std::uint8_t value, std::mt19937& random) {
  return value * 257u + (value < 255 && random() % 2 ? 256 : 0);
}

// A picture of colour type `type` and `depth` bits with alpha: from its
// channel, or from tRNS (for indices, alphas an entry; else a colour key).
PngPicture pictureWithAlpha(int type, int depth, std::mt19937& random) {
  PngPicture picture{type, depth, {}, {}, std::nullopt, {}};
  Samples samples(depth);
  const unsigned most = (1u << depth) - 1;
  const auto byte = [&] { return static_cast<std::uint8_t>(random()); };
  if (type == SPNG_COLOR_TYPE_INDEXED) {
    spng_trns trns{};
    trns.n_type3_entries = 12;  // the entries after them opaque
    for (unsigned entry = 0; entry <= most; ++entry) {
      const std::uint8_t alpha = entry < 12 ? ALPHAS[entry % 8] : 255;
      trns.type3_alpha[entry] = alpha;
      picture.colourMap.push_back({byte(), byte(), byte(), alpha});
    }
    picture.trns = trns;
  }
  // A colour key: the last component values of the first pixel.
  spng_trns key{};
  key.gray = static_cast<std::uint16_t>(random() & most);
  key.red = static_cast<std::uint16_t>(random() & most);
  key.green = static_cast<std::uint16_t>(random() & most);
  key.blue = static_cast<std::uint16_t>(random() & most);
  const bool keyed = type == SPNG_COLOR_TYPE_GRAYSCALE || type == SPNG_COLOR_TYPE_TRUECOLOR;
  if (keyed) picture.trns = key;
  const auto eight = [&](unsigned value) {
    return static_cast<std::uint8_t>(depth == 16 ? value / 257 : value * 255 / most);
  };
  for (int y = 0; y < HEIGHT; ++y) {
    for (int x = 0; x < WIDTH; ++x) {
      const int pixel = y * WIDTH + x;
      const std::uint8_t alpha = ALPHAS[(pixel + y) % 8];
      if (type == SPNG_COLOR_TYPE_INDEXED) {
        const unsigned index = random() & most;
        samples.add(index);
        picture.seen.push_back(picture.colourMap[index]);
      } else if (type == SPNG_COLOR_TYPE_TRUECOLOR_ALPHA || type == SPNG_COLOR_TYPE_GRAYSCALE_ALPHA) {
        Rgba colour{byte(), byte(), byte(), alpha};
        if (type == SPNG_COLOR_TYPE_GRAYSCALE_ALPHA) colour.g = colour.b = colour.r;
        const auto add = [&](std::uint8_t value) { samples.add(depth == 16 ? sixteen(value, random) : value); };
        if (type == SPNG_COLOR_TYPE_GRAYSCALE_ALPHA) {
          add(colour.r);
        } else {
          for (const std::uint8_t value : {colour.r, colour.g, colour.b}) add(value);
        }
        // A 16-bit alpha exactly on a value, which ImageMagick scales as it
        // scales no colour.
        samples.add(depth == 16 ? alpha * 257u : alpha);
        picture.seen.push_back(colour);
      } else {
        // Every fourth pixel the key; others at random, a 16-bit one next
        // to the key by one, which an 8-bit reading does not tell apart.
        const bool isKey = pixel % 4 == 0;
        const auto value = [&](std::uint16_t keyValue) -> unsigned {
          if (isKey) return keyValue;
          if (depth == 16 && pixel % 4 == 1) return keyValue ^ 1u;
          return random() & most;
        };
        unsigned v[3];
        if (type == SPNG_COLOR_TYPE_GRAYSCALE) {
          v[0] = v[1] = v[2] = value(key.gray);
          samples.add(v[0]);
        } else {
          v[0] = value(key.red);
          v[1] = value(key.green);
          v[2] = value(key.blue);
          for (const unsigned component : v) samples.add(component);
        }
        const bool clear = type == SPNG_COLOR_TYPE_GRAYSCALE ? v[0] == key.gray
                                                             : v[0] == key.red && v[1] == key.green && v[2] == key.blue;
        picture.seen.push_back({eight(v[0]), eight(v[1]), eight(v[2]), static_cast<std::uint8_t>(clear ? 0 : 255)});
      }
    }
    samples.endRow();
  }
  picture.samples = samples.bytes();
  return picture;
}

Bytes rgbaBytes(const std::vector<Rgba>& pixels) {
  Bytes bytes;
  for (const Rgba& pixel : pixels) bytes.insert(bytes.end(), {pixel.r, pixel.g, pixel.b, pixel.a});
  return bytes;
}

// The picture's indices as they must come out: the named entry for a
// transparent pixel, its own levels' entry for any other.
Bytes expectedIndices(const std::vector<Rgba>& pixels, const PaletteTable& palette, int threshold = 128) {
  Bytes indices;
  for (const Rgba& pixel : pixels) {
    indices.push_back(pixel.a < threshold ? ENTRY : testing::onlyMatchingEntry(pixel.r, pixel.g, pixel.b, palette));
  }
  return indices;
}

// A program that includes out.h and writes its indices, and its
// transparent entry to transparent.txt.
constexpr const char* PRINTER = R"(#include <stdio.h>
#include "out.h"
int main(void) {
  FILE *entry = fopen("transparent.txt", "w");
  fprintf(entry, "%d", out_TRANSPARENT);
  fclose(entry);
  fwrite(out, 1, sizeof out, stdout);
  return 0;
}
)";

class Transparency : public ::testing::Test {
 protected:
  void SetUp() override {
    palette = testing::wellFormedPalette();
    writeFile(dir / "RGB.PAL", testing::toBytes(palette));
    ASSERT_EQ(imageMagick(dir.path(), "-version > /dev/null"), 0) << "ImageMagick (./setup.sh --tests)";
  }
  // What ImageMagick sees in a picture of the folder, 8-bit RGBA.
  Bytes seen(const std::string& picture) {
    EXPECT_EQ(imageMagick(dir.path(), picture + " -depth 8 rgba:seen.rgba"), 0);
    return readFile(dir / "seen.rgba");
  }
  // An indexed PNG seen as the display shows `indices`: each pixel its
  // entry's colour, alpha 0 for the transparent entry and 255 for the rest.
  Bytes shownAs(const Bytes& indices) const {
    Bytes shown;
    for (const std::uint8_t index : indices) {
      shown.insert(shown.end(), {palette[3 * index], palette[3 * index + 1], palette[3 * index + 2],
                                 static_cast<std::uint8_t>(index == ENTRY ? 0 : 255)});
    }
    return shown;
  }

  testing::TempDir dir;
  PaletteTable palette{};
};

// Every colour type that carries alpha, at 8 and 16 bits, and tRNS in
// each colour type that takes it: to raw indices, an indexed PNG and C
// source, by levels and by the nearest entry.
TEST_F(Transparency, EveryKindOfAlphaGivesTheEntryNamed) {
  const struct {
    const char* name;
    int type, depth;
  } kinds[] = {
      {"RGBA 8", SPNG_COLOR_TYPE_TRUECOLOR_ALPHA, 8},         {"RGBA 16", SPNG_COLOR_TYPE_TRUECOLOR_ALPHA, 16},
      {"grey + alpha 8", SPNG_COLOR_TYPE_GRAYSCALE_ALPHA, 8}, {"grey + alpha 16", SPNG_COLOR_TYPE_GRAYSCALE_ALPHA, 16},
      {"indexed 8 + tRNS", SPNG_COLOR_TYPE_INDEXED, 8},       {"indexed 4 + tRNS", SPNG_COLOR_TYPE_INDEXED, 4},
      {"RGB 8 + tRNS", SPNG_COLOR_TYPE_TRUECOLOR, 8},         {"RGB 16 + tRNS", SPNG_COLOR_TYPE_TRUECOLOR, 16},
      {"grey 8 + tRNS", SPNG_COLOR_TYPE_GRAYSCALE, 8},        {"grey 2 + tRNS", SPNG_COLOR_TYPE_GRAYSCALE, 2},
      {"grey 16 + tRNS", SPNG_COLOR_TYPE_GRAYSCALE, 16},
  };
  std::mt19937 random(21);
  const std::string program = PRINTER;
  writeFile(dir / "print.c", Bytes(program.begin(), program.end()));
  for (const auto& kind : kinds) {
    SCOPED_TRACE(kind.name);
    const PngPicture picture = pictureWithAlpha(kind.type, kind.depth, random);
    writeFile(dir / "in.png", encode(picture));
    // The picture is what it is meant to be, as ImageMagick reads it.
    ASSERT_EQ(seen("in.png"), rgbaBytes(picture.seen));
    const Bytes expected = expectedIndices(picture.seen, palette);
    ASSERT_TRUE(std::any_of(picture.seen.begin(), picture.seen.end(), [](const Rgba& pixel) { return pixel.a < 128; }));
    ASSERT_TRUE(
        std::any_of(picture.seen.begin(), picture.seen.end(), [](const Rgba& pixel) { return pixel.a >= 128; }));
    const std::string entry = "--transparent=" + std::to_string(ENTRY);
    auto result = runOmbrett(dir.path(), "", {entry, "in.png", "out.idx"});
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(readFile(dir / "out.idx"), expected);
    result = runOmbrett(dir.path(), "", {entry, "in.png", "out.png"});
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(seen("out.png"), shownAs(expected));
    result = runOmbrett(dir.path(), "", {entry, "in.png", "out.h"});
    ASSERT_EQ(result.status, 0) << result.err;
    result = testing::runShell(dir.path(), "cc -std=c99 -Wall -Werror print.c -o print && ./print > printed.bin");
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(readFile(dir / "printed.bin"), expected);
    EXPECT_EQ(readFile(dir / "transparent.txt"), Bytes({'2', '0', '0'}));
    // By the nearest entry, the opaque pixels get what the same colours
    // without alpha get, and the transparent ones the entry named, though a
    // lower one has its colour.
    Bytes twin = testing::toBytes(palette);
    std::copy_n(twin.begin() + 3 * 10, 3, twin.begin() + 3 * ENTRY);
    writeFile(dir / "twin.pal", twin);
    Bytes colours;
    for (const Rgba& pixel : picture.seen) colours.insert(colours.end(), {pixel.r, pixel.g, pixel.b});
    writeFile(dir / "colours.rgb", colours);
    ASSERT_EQ(runOmbrett(dir.path(), "", {"--match=rgb", "-p", "twin.pal", "colours.rgb", "opaque.idx"}).status, 0);
    result = runOmbrett(dir.path(), "", {"--match=rgb", "-p", "twin.pal", entry, "in.png", "nearest.idx"});
    ASSERT_EQ(result.status, 0) << result.err;
    Bytes nearest = readFile(dir / "opaque.idx");
    for (std::size_t at = 0; at < nearest.size(); ++at) {
      if (picture.seen[at].a < 128) nearest[at] = ENTRY;
    }
    EXPECT_EQ(readFile(dir / "nearest.idx"), nearest);
  }
}

// The threshold moves where transparency begins; at 0 nothing is
// transparent, so no entry is needed.
TEST_F(Transparency, TheThresholdSaysWhichAlphaIsTransparent) {
  std::mt19937 random(4);
  const PngPicture picture = pictureWithAlpha(SPNG_COLOR_TYPE_TRUECOLOR_ALPHA, 8, random);
  writeFile(dir / "in.png", encode(picture));
  for (const int threshold : {1, 127, 129, 255}) {
    SCOPED_TRACE(threshold);
    const auto result = runOmbrett(
        dir.path(), "", {"--alpha-threshold=" + std::to_string(threshold), "--transparent=200", "in.png", "out.idx"});
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(readFile(dir / "out.idx"), expectedIndices(picture.seen, palette, threshold));
  }
  const auto result = runOmbrett(dir.path(), "", {"--alpha-threshold=0", "in.png", "out.idx"});
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(readFile(dir / "out.idx"), expectedIndices(picture.seen, palette, 0));
}

// A transparent pixel with no entry to take fails the run, before the old
// output is touched; alpha at the threshold is no transparency.
TEST_F(Transparency, ATransparentPixelWithoutAnEntryIsAnError) {
  std::vector<Rgba> pixels(WIDTH * HEIGHT, Rgba{10, 200, 30, 128});
  Samples samples(8);
  pixels[WIDTH + 3].a = 127;
  for (const Rgba& pixel : pixels) {
    for (const std::uint8_t value : {pixel.r, pixel.g, pixel.b, pixel.a}) samples.add(value);
  }
  writeFile(dir / "in.png", encode({6, 8, samples.bytes(), {}, std::nullopt, pixels}));
  const Bytes old{1, 2, 3};
  for (const std::string output : {"old.png", "old.h", "old.idx"}) {
    SCOPED_TRACE(output);
    writeFile(dir / output, old);
    const auto listing = testing::listFolder(dir.path());
    const auto result = runOmbrett(dir.path(), "", {"in.png", output});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err,
              "ombrett: cannot convert 'in.png': its pixel at x 3, y 1 is transparent (alpha 127, below 128) and the "
              "palette names no entry for it; name one with --transparent=INDEX or --transparent=#rrggbb\n");
    EXPECT_EQ(testing::listFolder(dir.path()), listing);
    EXPECT_EQ(readFile(dir / output), old);
  }
  const auto result = runOmbrett(dir.path(), "", {"--alpha-threshold=127", "in.png", "out.idx"});
  EXPECT_EQ(result.status, 0) << result.err;
}

// The entry must be one the palette has; a transparent pixel's index must
// be its one index; a hidden colour is no inexact pixel.
TEST_F(Transparency, TheEntryNamedMustServe) {
  std::mt19937 random(5);
  const PngPicture picture = pictureWithAlpha(SPNG_COLOR_TYPE_TRUECOLOR_ALPHA, 8, random);
  writeFile(dir / "in.png", encode(picture));
  Bytes several = testing::toBytes(palette);
  std::copy_n(several.begin(), 3, several.begin() + 3);  // entry 1 takes entry 0's colour
  writeFile(dir / "several.pal", several);
  writeFile(dir / "four.hex", Bytes{'0', '0', '0', '0', '0', '0', '\n', 'f', 'f', 'f', 'f', 'f', 'f', '\n'});
  const struct {
    std::vector<std::string> arguments;
    std::string message;
  } refused[] = {
      {{"--transparent=#ff00ff", "in.png", "out.idx"},
       "cannot use palette 'RGB.PAL': it has no entry of the colour #ff00ff that --transparent names"},
      {{"-p", "four.hex", "--transparent=2", "--match=rgb", "in.png", "out.idx"},
       "cannot use palette 'four.hex': --transparent=2 is past its 2 entries"},
      {{"-p", "several.pal", "--transparent=5", "in.png", "out.idx"},
       "cannot give the transparent pixels of 'in.png' their entry: palette 'several.pal' gives 1 colour levels no "
       "entry and 1 several, and each pixel needs one (--match=rgb takes the nearest entry)"},
  };
  for (const auto& refusal : refused) {
    SCOPED_TRACE(refusal.message);
    const auto listing = testing::listFolder(dir.path());
    const auto result = runOmbrett(dir.path(), "", refusal.arguments);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, "ombrett: " + refusal.message + "\n");
    EXPECT_EQ(testing::listFolder(dir.path()), listing);
  }
  // Opaque pixels exactly the palette's colours, transparent ones of any.
  Samples samples(8);
  std::vector<Rgba> pixels;
  for (std::size_t at = 0; at < picture.seen.size(); ++at) {
    const std::uint8_t* colour = palette.data() + 3 * (at % 256);
    const Rgba pixel = picture.seen[at].a < 128 ? picture.seen[at] : Rgba{colour[0], colour[1], colour[2], 255};
    pixels.push_back(pixel);
    for (const std::uint8_t value : {pixel.r, pixel.g, pixel.b, pixel.a}) samples.add(value);
  }
  writeFile(dir / "exact.png", encode({6, 8, samples.bytes(), {}, std::nullopt, pixels}));
  const auto result =
      runOmbrett(dir.path(), "", {"--strict", "--match=rgb", "--transparent=200", "exact.png", "out.idx"});
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(readFile(dir / "out.idx"), expectedIndices(pixels, palette));
}

// Error diffusion on either side of a column of transparent pixels: what
// lies left of it changes nothing right of it, whether the column is
// transparent by alpha or by a colour key, and the column keeps the entry.
TEST_F(Transparency, ErrorDiffusionDoesNotCrossATransparentHole) {
  constexpr int W = 40, H = 24, HOLE = 17;
  std::mt19937 random(9);
  Bytes magenta = testing::toBytes(palette);
  magenta[3 * 231] = 255;  // (255, 0, 255): still levels 7, 0, 7
  magenta[3 * 231 + 2] = 255;
  writeFile(dir / "magenta.pal", magenta);
  const auto picture = [&](bool keyed, unsigned seed) {
    std::mt19937 left(seed);
    Bytes rgba;
    for (int y = 0; y < H; ++y) {
      for (int x = 0; x < W; ++x) {
        std::mt19937& from = x < HOLE ? left : random;
        Rgba pixel{static_cast<std::uint8_t>(from()), static_cast<std::uint8_t>(from()),
                   static_cast<std::uint8_t>(from()), 255};
        if (x == HOLE) pixel = keyed ? Rgba{255, 0, 255, 255} : Rgba{pixel.r, pixel.g, pixel.b, 0};
        if (keyed && x != HOLE && pixel.r == 255 && pixel.g == 0 && pixel.b == 255) pixel.g = 1;
        rgba.insert(rgba.end(), {pixel.r, pixel.g, pixel.b, pixel.a});
      }
    }
    return rgba;
  };
  for (const bool keyed : {false, true}) {
    SCOPED_TRACE(keyed ? "colour key" : "alpha");
    Bytes right;
    for (const unsigned seed : {1u, 2u}) {
      random.seed(77);  // the right side the same in both
      const Bytes rgba = picture(keyed, seed);
      writeFile(dir / "in.rgba", rgba);
      ASSERT_EQ(imageMagick(dir.path(), "-size 40x24 -depth 8 rgba:in.rgba in.png"), 0);
      const auto result = runOmbrett(dir.path(), "",
                                     {"--dither", "-p", "magenta.pal",
                                      keyed ? "--transparent=#ff00ff" : "--transparent=231", "in.png", "out.png"});
      ASSERT_EQ(result.status, 0) << result.err;
      const Bytes shown = seen("out.png");
      ASSERT_EQ(shown.size(), std::size_t{4} * W * H);
      Bytes side;
      for (int y = 0; y < H; ++y) {
        EXPECT_EQ(Bytes(shown.begin() + 4 * (y * W + HOLE), shown.begin() + 4 * (y * W + HOLE) + 4),
                  (Bytes{255, 0, 255, 0}))
            << "row " << y;
        side.insert(side.end(), shown.begin() + 4 * (y * W + HOLE + 1), shown.begin() + 4 * (y * W + W));
      }
      if (seed == 1) {
        right = side;
      } else {
        EXPECT_EQ(side, right);
      }
    }
  }
}

// A colour key on a raw input, matched on threads where the picture is
// large, and on a PNG with alpha of its own: every pixel of exactly the
// key's colour takes its entry, ordered and positional dithering moving
// none of them.
TEST_F(Transparency, AColourKeyMarksAnyInput) {
  Bytes magenta = testing::toBytes(palette);
  magenta[3 * 231] = 255;
  magenta[3 * 231 + 2] = 255;
  writeFile(dir / "magenta.pal", magenta);
  // For the nearest entry, one close to the key, which dithering reaches.
  magenta[3 * 230] = 250;
  magenta[3 * 230 + 1] = 12;
  magenta[3 * 230 + 2] = 250;
  writeFile(dir / "near.pal", magenta);
  std::mt19937 random(3);
  constexpr int SIDE = 320;  // 300 KiB: matched on threads
  Bytes rgb = testing::randomBytes(std::size_t{3} * SIDE * SIDE, random);
  for (std::size_t pixel = 0; pixel < std::size_t{SIDE} * SIDE; pixel += 3) {
    rgb[3 * pixel] = 255;
    rgb[3 * pixel + 1] = 0;
    rgb[3 * pixel + 2] = 255;
  }
  writeFile(dir / "in.rgb", rgb);
  // The same as a PNG with alpha, a few pixels that are not the key's
  // transparent: the key still marks the others.
  Bytes rgba;
  for (std::size_t pixel = 0; pixel < std::size_t{SIDE} * SIDE; ++pixel) {
    rgba.insert(rgba.end(), rgb.begin() + 3 * pixel, rgb.begin() + 3 * pixel + 3);
    rgba.push_back(pixel % 3 == 1 && pixel % 7 == 0 ? 0 : 255);
  }
  writeFile(dir / "in.rgba", rgba);
  ASSERT_EQ(imageMagick(dir.path(), "-size 320x320 -depth 8 rgba:in.rgba in.png"), 0);
  for (const std::string match : {"levels", "rgb"}) {
    for (const char* input : {"in.rgb", "in.png"}) {
      SCOPED_TRACE(match + " " + input);
      for (const char* entry : {"--transparent=#ff00ff", "--transparent=231"}) {
        const auto result = runOmbrett(dir.path(), "",
                                       {"--match=" + match, "--dither=ordered", "--width=320", "-p",
                                        match == "rgb" ? "near.pal" : "magenta.pal", entry, input, "out.idx"});
        for (const char* plan : {"--plan-size=2", "--plan-size=4"}) {
          const auto positional =
              runOmbrett(dir.path(), "",
                         {"--match=" + match, "--dither=positional", "--dither-matrix=blue-noise", plan, "--width=320",
                          "-p", match == "rgb" ? "near.pal" : "magenta.pal", entry, input, "positional.idx"});
          ASSERT_EQ(positional.status, 0) << positional.err;
          const Bytes mixed = readFile(dir / "positional.idx");
          ASSERT_EQ(mixed.size(), std::size_t{SIDE} * SIDE);
          for (std::size_t pixel = 0; pixel < mixed.size(); ++pixel) {
            // The key's pixels, and the PNG's transparent ones.
            const bool clear = pixel % 3 == 0 || (std::string(input) == "in.png" && pixel % 3 == 1 && pixel % 7 == 0);
            if (clear) {
              ASSERT_EQ(mixed[pixel], 231) << plan << ", pixel " << pixel;
            }
          }
        }
        ASSERT_EQ(result.status, 0) << result.err;
        const Bytes out = readFile(dir / "out.idx");
        ASSERT_EQ(out.size(), std::size_t{SIDE} * SIDE);
        int keyed = 0;
        for (std::size_t pixel = 0; pixel < out.size(); pixel += 3) keyed += out[pixel] == 231;
        // Only the key keeps them all: the ordered offsets move some off.
        if (std::string(entry) == "--transparent=#ff00ff") {
          EXPECT_EQ(keyed, (SIDE * SIDE + 2) / 3);
        } else {
          EXPECT_LT(keyed, (SIDE * SIDE + 2) / 3);
        }
      }
    }
  }
}

// The tRNS chunk, packed by hand: right after PLTE, alpha 255 for every
// entry before the transparent one and 0 for it, no longer; none where
// the bits cannot name the entry.
TEST_F(Transparency, TheIndexedPngCarriesTrnsAsPacked) {
  writeFile(dir / "small.rgb", Bytes(300, 0));
  const auto chunks = [&](const std::vector<std::string>& arguments) {
    const auto result = runOmbrett(dir.path(), "", arguments);
    EXPECT_EQ(result.status, 0) << result.err;
    const Bytes png = readFile(dir / arguments.back());
    std::vector<std::pair<std::string, Bytes>> found;
    for (std::size_t at = 8; at + 12 <= png.size();) {
      const std::size_t length = std::size_t{png[at]} << 24 | png[at + 1] << 16 | png[at + 2] << 8 | png[at + 3];
      found.emplace_back(std::string(png.begin() + at + 4, png.begin() + at + 8),
                         Bytes(png.begin() + at, png.begin() + at + 12 + length));
      at += 12 + length;
    }
    return found;
  };
  const auto found = chunks({"--width=10", "--transparent=3", "small.rgb", "out.png"});
  ASSERT_GE(found.size(), 4u);
  EXPECT_EQ(found[0].first, "IHDR");
  EXPECT_EQ(found[1].first, "PLTE");
  Bytes trns{0, 0, 0, 4, 't', 'R', 'N', 'S', 255, 255, 255, 0};
  const auto crc = static_cast<std::uint32_t>(crc32(0, trns.data() + 4, 8));
  trns.insert(trns.end(), {static_cast<std::uint8_t>(crc >> 24), static_cast<std::uint8_t>(crc >> 16),
                           static_cast<std::uint8_t>(crc >> 8), static_cast<std::uint8_t>(crc)});
  EXPECT_EQ(found[2].second, trns);
  EXPECT_EQ(found[3].first, "IDAT");
  // Four bits name entries 0 to 15: entry 20 has no place, and no tRNS.
  for (const auto& [type, chunk] :
       chunks({"--width=10", "--bits=4", "--match=rgb", "--transparent=20", "small.rgb", "small.png"})) {
    EXPECT_NE(type, "tRNS");
  }
  for (const auto& [type, chunk] : chunks({"--width=10", "small.rgb", "plain.png"})) EXPECT_NE(type, "tRNS");
}

// An .act names the transparent entry in its last bytes; the option names
// another over it; --write-palette keeps it in .act and the PNG swatch.
TEST_F(Transparency, AnActPaletteNamesTheEntry) {
  Bytes act = testing::toBytes(palette);
  act.insert(act.end(), {1, 0, 0, ENTRY});
  writeFile(dir / "sprite.act", act);
  std::mt19937 random(6);
  const PngPicture picture = pictureWithAlpha(SPNG_COLOR_TYPE_TRUECOLOR_ALPHA, 8, random);
  writeFile(dir / "in.png", encode(picture));
  auto result = runOmbrett(dir.path(), "", {"-p", "sprite.act", "in.png", "out.png"});
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(seen("out.png"), shownAs(expectedIndices(picture.seen, palette)));
  // Written back, the entry stays where the format has room for it.
  result = runOmbrett(dir.path(), "", {"-p", "sprite.act", "--write-palette", "back.act"});
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(readFile(dir / "back.act"), act);
  result = runOmbrett(dir.path(), "", {"-p", "sprite.act", "--transparent=7", "--write-palette", "seven.png"});
  ASSERT_EQ(result.status, 0) << result.err;
  result = runOmbrett(dir.path(), "", {"-p", "seven.png", "--write-palette", "seven.act"});
  ASSERT_EQ(result.status, 0) << result.err;
  const Bytes seven = readFile(dir / "seven.act");
  EXPECT_EQ(Bytes(seven.end() - 4, seven.end()), (Bytes{1, 0, 0, 7}));
  result = runOmbrett(dir.path(), "", {"-p", "sprite.act", "--write-palette", "back.gpl"});
  ASSERT_EQ(result.status, 0) << result.err;
  result = runOmbrett(dir.path(), "", {"-p", "back.gpl", "--write-palette", "none.act"});
  const Bytes none = readFile(dir / "none.act");
  EXPECT_EQ(Bytes(none.end() - 4, none.end()), (Bytes{1, 0, 0xff, 0xff}));
  // An entry past the count is no entry.
  act[770] = 1;
  act[771] = 0;
  act[768] = 0;
  act[769] = 16;
  writeFile(dir / "bad.act", act);
  result = runOmbrett(dir.path(), "", {"-p", "bad.act", "in.png", "out.idx"});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, "ombrett: cannot use palette 'bad.act': its transparent entry 256 is past its 16 entries\n");
}

}  // namespace
}  // namespace ombrett
