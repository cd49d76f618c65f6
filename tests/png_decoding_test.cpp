// The program's own decoding of a PNG's image data against libspng's, its
// reference: the filters undone as the format defines them, the vector code
// as the scalar code; every kind of picture that ImageMagick or Pillow
// writes giving libspng's bytes (and ImageMagick's); damaged image data
// refused with one line naming what is wrong; and the file read up to the
// last IDAT chunk's CRC, not a byte past it.
#include <gtest/gtest.h>
#include <zlib.h>

#include <functional>
#include <memory>
#include <random>

#include "errors.h"
#include "memory_services.h"
#include "png_filters.h"
#include "png_source.h"
#include "test_support.h"

namespace ombrett {
namespace {

using testing::Bytes;

// ---- the filters ------------------------------------------------------

// Each filter on a row of one-byte pixels, worked out by hand from the
// format's definition; Paeth picks left, above and upper-left in turn.
TEST(PngFilters, TheScalarCodeUndoesEachFilterAsTheFormatDefinesIt) {
  const Bytes prior = {10, 10, 100, 50};
  const Bytes filtered = {5, 7, 50, 1};
  const struct {
    std::uint8_t filter;
    Bytes row;
  } cases[] = {
      {0, {5, 7, 50, 1}}, {1, {5, 12, 62, 63}}, {2, {15, 17, 150, 51}}, {3, {10, 17, 108, 80}}, {4, {15, 22, 150, 101}},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(static_cast<int>(test.filter));
    Bytes row = filtered, above = prior;
    row.resize(row.size() + FILTER_SLACK);
    above.resize(above.size() + FILTER_SLACK);
    ASSERT_TRUE(unfilterRow(FilterCode::SCALAR, test.filter, row.data(), above.data(), 4, 1));
    EXPECT_EQ(Bytes(row.begin(), row.begin() + 4), test.row);
  }
  Bytes row(4 + FILTER_SLACK), above(4 + FILTER_SLACK);
  EXPECT_FALSE(unfilterRow(FilterCode::SCALAR, 5, row.data(), above.data(), 4, 1));
}

// Random rows, every filter, pixels of 1 to 8 bytes and rows of every
// length: each code this processor runs gives the scalar code's bytes, and
// writes nothing past the row.
TEST(PngFilters, EveryCodeUndoesTheFiltersAsTheScalarCodeDoes) {
  std::mt19937 random(5);
  for (const FilterCode code : {FilterCode::SCALAR, FilterCode::SSE41}) {
    if (!runsFilterCode(code)) continue;
    for (std::size_t pixelBytes : {1, 2, 3, 4, 6, 8}) {
      for (std::size_t pixels : {1, 2, 5, 17, 333}) {
        const std::size_t bytes = pixels * pixelBytes;
        const Bytes prior = testing::randomBytes(bytes + FILTER_SLACK, random);
        const Bytes filtered = testing::randomBytes(bytes + FILTER_SLACK, random);
        for (std::uint8_t filter = 0; filter <= 4; ++filter) {
          SCOPED_TRACE(std::to_string(pixelBytes) + " bytes a pixel, " + std::to_string(pixels) + " pixels, filter " +
                       std::to_string(filter) + ", code " + std::to_string(static_cast<int>(code)));
          Bytes expected = filtered, got = filtered;
          unfilterRow(FilterCode::SCALAR, filter, expected.data(), prior.data(), bytes, pixelBytes);
          ASSERT_TRUE(unfilterRow(code, filter, got.data(), prior.data(), bytes, pixelBytes));
          ASSERT_EQ(got, expected);
        }
      }
    }
  }
}

// ---- whole pictures ---------------------------------------------------

struct Decoded {
  Bytes rgb;
  Bytes marks;  // one a pixel where alpha is taken
  bool own = false;
};

// The picture's RGB bytes, read in pieces of `piece` bytes (and the file in
// pieces of `filePiece`) with alpha taken below `threshold`; throws Error.
Decoded decode(const Bytes& png, PngDecoding decoding, int threshold = 0, std::size_t piece = 4096,
               std::size_t filePiece = 0) {
  MemoryServices services;
  services.files["in.png"] = png;
  if (filePiece != 0) services.readSize = [filePiece](std::size_t asked) { return std::min(asked, filePiece); };
  services.openInput("in.png", INPUT_CHANNEL);
  TransparencyMarks marks;
  const AlphaUse alpha{threshold, threshold > 0 ? &marks : nullptr, {1, 2, 3}};
  PngSource source(
      std::make_unique<RawSource>(services, INPUT_CHANNEL), "'in.png'", [](const std::string&) {}, DEFAULT_MOST_PIXELS,
      alpha, decoding);
  Decoded decoded;
  decoded.own = source.decodesOwnData();
  Bytes buffer(piece);
  while (const std::size_t got = source.read(buffer))
    decoded.rgb.insert(decoded.rgb.end(), buffer.begin(), buffer.begin() + got);
  const auto taken = marks.take(decoded.rgb.size());
  decoded.marks.assign(taken.begin(), taken.end());
  return decoded;
}

class PngDecoding : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(testing::imageMagick(dir.path(), "-size 61x37 -seed 3 plasma:fractal photo.png"), 0)
        << "ImageMagick (./setup.sh --tests)";
  }
  // Decodes `name` both ways, with alpha left and taken: the same bytes and
  // marks; the program's own decoding where `own` says so.
  void expectCodecsBytes(const std::string& name, bool own) {
    const Bytes png = testing::readFile(dir / name);
    for (const int threshold : {0, 128}) {
      SCOPED_TRACE("threshold " + std::to_string(threshold));
      const Decoded reference = decode(png, ombrett::PngDecoding::CODEC, threshold);
      const Decoded decoded = decode(png, ombrett::PngDecoding::OWN_WHERE_IT_CAN, threshold);
      EXPECT_FALSE(reference.own);
      EXPECT_EQ(decoded.own, own && !(threshold > 0 && keyedAlpha(name)));
      EXPECT_EQ(decoded.rgb, reference.rgb);
      EXPECT_EQ(decoded.marks, reference.marks);
      if (threshold == 0) {
        // And as an independent decoder sees the stored colours.
        ASSERT_EQ(testing::imageMagick(dir.path(), name + " -depth 8 rgb:seen.rgb"), 0);
        EXPECT_EQ(decoded.rgb, testing::readFile(dir / "seen.rgb"));
      }
    }
  }
  static bool keyedAlpha(const std::string& name) { return name.find("key") != std::string::npos; }

  testing::TempDir dir;
};

// ImageMagick's kinds: every colour type and bit depth, a palette with and
// without tRNS, a colour key on grey and RGB, interlaced, stored blocks.
TEST_F(PngDecoding, EveryKindThatImageMagickWritesGivesTheCodecsBytes) {
  const struct {
    const char* options;
    bool own;  // decoded by the program where alpha is not taken from a key
  } kinds[] = {
      {"-define png:color-type=2 -depth 8", true},
      {"-define png:color-type=2 -depth 8 -define png:compression-level=0", true},
      {"-define png:color-type=2 -depth 16", false},
      {"-colorspace Gray -define png:color-type=0 -depth 8", true},
      {"-colorspace Gray -define png:color-type=0 -depth 16", false},
      {"-colorspace Gray -colors 4 -depth 2 -define png:bit-depth=2 -define png:color-type=0", false},
      {"-monochrome", false},
      {"-colors 200 -define png:color-type=3", true},
      {"-colors 12 -depth 4 -define png:color-type=3", true},
      {"-colors 2 -depth 1 -define png:color-type=3", true},
      {"-colors 30 -alpha set -channel A -fx 'i%3==0?0:1' +channel -define png:color-type=3", true},
      {"-colorspace Gray -alpha set -channel A -fx 'j/h' +channel -define png:color-type=4 -depth 8", true},
      {"-alpha set -channel A -fx 'i/w' +channel -define png:color-type=6 -depth 8", true},
      {"-alpha set -channel A -fx 'i/w' +channel -define png:color-type=6 -depth 16", false},
      {"-interlace PNG -define png:color-type=2 -depth 8", false},
      {"-interlace PNG -colors 20 -define png:color-type=3", false},
  };
  int kind = 0;
  for (const auto& test : kinds) {
    SCOPED_TRACE(test.options);
    const std::string name = "kind" + std::to_string(kind++) + ".png";
    ASSERT_EQ(testing::imageMagick(dir.path(), std::string("photo.png ") + test.options + " " + name), 0);
    expectCodecsBytes(name, test.own);
  }
  // A colour key (tRNS) on grey and on RGB: taken, it is the codec's.
  ASSERT_EQ(testing::imageMagick(dir.path(),
                                 "photo.png -colorspace Gray -depth 8 -transparent '#808080' "
                                 "-define png:color-type=0 grey-key.png"),
            0);
  ASSERT_EQ(testing::imageMagick(dir.path(),
                                 "photo.png -depth 8 -fill '#ff0000' -draw 'point 3,4' "
                                 "-transparent '#ff0000' -define png:color-type=2 rgb-key.png"),
            0);
  for (const char* name : {"grey-key.png", "rgb-key.png"}) {
    SCOPED_TRACE(name);
    expectCodecsBytes(name, true);
  }
}

// Pillow's kinds, its own zlib settings and filters (Paeth, sub and up,
// where ImageMagick's are mostly average).
TEST_F(PngDecoding, EveryKindThatPillowWritesGivesTheCodecsBytes) {
  const auto made = testing::runShell(dir.path(), R"(/usr/bin/python3 - <<'EOS'
from PIL import Image
photo = Image.open("photo.png").convert("RGB")
photo.save("pillow-rgb.png")
photo.convert("L").save("pillow-grey.png", compress_level=1)
photo.convert("P", palette=Image.ADAPTIVE, colors=100).save("pillow-palette.png")
photo.convert("P", palette=Image.ADAPTIVE, colors=16).save("pillow-palette-alpha.png", transparency=3)
alpha = photo.convert("L")
rgba = photo.copy(); rgba.putalpha(alpha); rgba.save("pillow-rgba.png", compress_level=9)
la = photo.convert("L"); la.putalpha(alpha); la.convert("LA").save("pillow-grey-alpha.png")
photo.convert("1").save("pillow-bits.png")
EOS
)");
  ASSERT_EQ(made.status, 0) << made.err;
  for (const char* name : {"pillow-rgb.png", "pillow-grey.png", "pillow-palette.png", "pillow-palette-alpha.png",
                           "pillow-rgba.png", "pillow-grey-alpha.png"}) {
    SCOPED_TRACE(name);
    expectCodecsBytes(name, true);
  }
  SCOPED_TRACE("pillow-bits.png");
  expectCodecsBytes("pillow-bits.png", false);
}

// Random rows, each filter in turn, for every colour type and bit depth
// that the program decodes itself, and some it leaves to the codec.
TEST(PngEveryFilter, GivesTheCodecsBytes) {
  std::mt19937 random(9);
  const struct {
    int colourType, bitDepth, channels;
    bool own;
  } kinds[] = {{0, 8, 1, true}, {2, 8, 3, true}, {3, 8, 1, true}, {3, 4, 1, true},  {3, 2, 1, true},
               {3, 1, 1, true}, {4, 8, 2, true}, {6, 8, 4, true}, {0, 4, 1, false}, {2, 16, 3, false}};
  for (const auto& kind : kinds) {
    for (const std::uint32_t width : {1u, 2u, 7u, 64u}) {
      SCOPED_TRACE("colour type " + std::to_string(kind.colourType) + ", " + std::to_string(kind.bitDepth) +
                   " bits, width " + std::to_string(width));
      const std::uint32_t height = 11;
      const std::size_t rowBytes = (std::size_t{width} * kind.channels * kind.bitDepth + 7) / 8;
      Bytes rows;
      for (std::uint32_t row = 0; row < height; ++row) {
        rows.push_back(static_cast<std::uint8_t>(row % 5));
        const Bytes bytes = testing::randomBytes(rowBytes, random);
        rows.insert(rows.end(), bytes.begin(), bytes.end());
      }
      const Bytes plte = kind.colourType == 3 ? testing::randomBytes(3 << kind.bitDepth, random) : Bytes{};
      const Bytes png = testing::pngFile(width, height, kind.bitDepth, kind.colourType, false, rows, plte);
      for (const int threshold : {0, 128}) {
        const Decoded reference = decode(png, ombrett::PngDecoding::CODEC, threshold);
        for (const auto decoding : {ombrett::PngDecoding::OWN_WHERE_IT_CAN, ombrett::PngDecoding::OWN_ON_TWO_THREADS}) {
          const Decoded decoded = decode(png, decoding, threshold);
          EXPECT_EQ(decoded.own, kind.own);
          EXPECT_EQ(decoded.rgb, reference.rgb);
          EXPECT_EQ(decoded.marks, reference.marks);
        }
      }
    }
  }
}

// Rows of every filter, the file read a few bytes at a time and the rows in
// pieces of every size: the same bytes.
TEST_F(PngDecoding, PiecesOfAnySizeGiveTheSameBytes) {
  const auto made = testing::runShell(dir.path(),
                                      "/usr/bin/python3 -c 'from PIL import Image\n"
                                      "Image.open(\"photo.png\").convert(\"RGBA\").save(\"rgba.png\")'");
  ASSERT_EQ(made.status, 0) << made.err;
  const Bytes png = testing::readFile(dir / "rgba.png");
  const Decoded reference = decode(png, ombrett::PngDecoding::CODEC);
  for (const std::size_t filePiece : {1, 3, 7, 1000}) {
    for (const std::size_t piece : {1, 2, 183, 10000}) {
      SCOPED_TRACE(std::to_string(filePiece) + " and " + std::to_string(piece));
      const Decoded decoded = decode(png, ombrett::PngDecoding::OWN_WHERE_IT_CAN, 0, piece, filePiece);
      EXPECT_TRUE(decoded.own);
      EXPECT_EQ(decoded.rgb, reference.rgb);
    }
  }
}

// ---- damaged image data -----------------------------------------------

// A PNG of 8-bit RGB, `width` x `height`, its image data the `pieces` in
// IDAT chunks of their own (each chunk's CRC made right), `after` the
// chunks that follow them, then IEND.
Bytes rgbPng(std::uint32_t width, std::uint32_t height, const std::vector<Bytes>& pieces,
             const std::vector<testing::Chunk>& after = {}) {
  Bytes file = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  const auto be32 = [&](std::uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8) file.push_back(static_cast<std::uint8_t>(value >> shift));
  };
  const auto chunk = [&](const char* type, const Bytes& data) {
    be32(static_cast<std::uint32_t>(data.size()));
    const std::size_t start = file.size();
    file.insert(file.end(), type, type + 4);
    file.insert(file.end(), data.begin(), data.end());
    be32(static_cast<std::uint32_t>(crc32(0, file.data() + start, static_cast<uInt>(file.size() - start))));
  };
  chunk("IHDR", {0, 0, static_cast<std::uint8_t>(width >> 8), static_cast<std::uint8_t>(width), 0, 0,
                 static_cast<std::uint8_t>(height >> 8), static_cast<std::uint8_t>(height), 8, 2, 0, 0, 0});
  for (const Bytes& piece : pieces) chunk("IDAT", piece);
  for (const testing::Chunk& more : after) chunk(more.type, more.data);
  chunk("IEND", {});
  return file;
}

Bytes compressed(const Bytes& rows) {
  uLongf size = compressBound(static_cast<uLong>(rows.size()));
  Bytes out(size);
  compress(out.data(), &size, rows.data(), static_cast<uLong>(rows.size()));
  out.resize(size);
  return out;
}

// Rows of 8 x 6 pixels, each with its filter byte, every filter in turn.
Bytes filteredRows() {
  Bytes rows;
  for (std::uint8_t row = 0; row < 6; ++row) {
    rows.push_back(row % 5);
    for (std::uint8_t byte = 0; byte < 24; ++byte) rows.push_back(static_cast<std::uint8_t>(row * 37 + byte * 11));
  }
  return rows;
}

// Where the file's bytes `from` on are `bytes`.
Bytes with(Bytes file, std::size_t from, const Bytes& bytes) {
  std::copy(bytes.begin(), bytes.end(), file.begin() + static_cast<std::ptrdiff_t>(from));
  return file;
}

TEST(PngDamagedData, IsRefusedWithWhatIsWrong) {
  const Bytes rows = filteredRows();
  const Bytes stream = compressed(rows);
  const std::size_t half = stream.size() / 2;
  const Bytes front(stream.begin(), stream.begin() + static_cast<std::ptrdiff_t>(half));
  const Bytes back(stream.begin() + static_cast<std::ptrdiff_t>(half), stream.end());
  const Bytes whole = rgbPng(8, 6, {stream});
  // The signature (8) and IHDR (25) come first; then the IDAT chunk's
  // length, type, data and CRC.
  const std::size_t data = 8 + 25 + 8;
  const std::size_t crc = data + stream.size();
  Bytes badAdler = stream;
  badAdler.back() ^= 1;
  Bytes badFilter = rows;
  badFilter[25] = 5;
  Bytes more = rows;
  more.insert(more.end(), 25, 0);
  Bytes trailing = stream;
  trailing.push_back(0);
  const struct {
    const char* what;
    Bytes png;
    std::string reason;
  } cases[] = {
      {"the only IDAT chunk's CRC", with(whole, crc, {0, 0, 0, 0}), "invalid chunk checksum"},
      {"the first of two IDAT chunks' CRC", with(rgbPng(8, 6, {front, back}), data + half, {1, 2, 3, 4}),
       "invalid chunk checksum"},
      {"the last of two IDAT chunks' CRC",
       with(rgbPng(8, 6, {front, back}), data + half + 12 + back.size(), {1, 2, 3, 4}), "invalid chunk checksum"},
      {"the Adler-32", rgbPng(8, 6, {badAdler}), "IDAT stream error"},
      {"a stream cut short", rgbPng(8, 6, {front}), "IDAT stream too short"},
      {"a stream of too few rows", rgbPng(8, 6, {compressed(Bytes(rows.begin(), rows.end() - 25))}),
       "IDAT stream too short"},
      {"the file cut inside the image data", Bytes(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(crc - 3)),
       "end of stream"},
      {"the file cut before the CRC", Bytes(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(crc)),
       "end of stream"},
      {"another chunk between IDAT chunks", with(rgbPng(8, 6, {front, back}), data + half + 8, {'t', 'E', 'X', 't'}),
       "IDAT stream too short"},
      {"a filter that does not exist", rgbPng(8, 6, {compressed(badFilter)}), "invalid scanline filter"},
      {"a stream that goes on past the last row", rgbPng(8, 6, {compressed(more)}),
       "the image data goes on past the picture's last row"},
      {"a byte after the stream's end", rgbPng(8, 6, {trailing}),
       "bytes follow the image data's end in its IDAT chunk"},
      {"a zlib header naming a dictionary", rgbPng(8, 6, {with(stream, 0, {0x78, 0xbb})}), "IDAT stream error"},
  };
  ASSERT_EQ(decode(whole, ombrett::PngDecoding::OWN_WHERE_IT_CAN).rgb.size(), 8u * 6 * 3);
  for (const auto& test : cases) {
    SCOPED_TRACE(test.what);
    try {
      const Decoded decoded = decode(test.png, ombrett::PngDecoding::OWN_WHERE_IT_CAN);
      ADD_FAILURE() << "decoded " << decoded.rgb.size() << " bytes";
    } catch (const Error& error) {
      EXPECT_EQ(std::string(error.what()), "cannot read input 'in.png': " + test.reason);
    }
  }
}

// The program refuses such a file as it refuses any input, with one line
// and nothing written.
TEST(PngDamagedData, IsRefusedByTheProgramWithOneLine) {
  testing::TempDir dir;
  const Bytes stream = compressed(filteredRows());
  Bytes png = rgbPng(8, 6, {stream});
  png[8 + 25 + 8 + stream.size()] ^= 1;  // the IDAT chunk's CRC
  testing::writeFile(dir / "in.png", png);
  testing::writeFile(dir / "RGB.PAL", testing::toBytes(testing::wellFormedPalette()));
  const auto result = testing::runOmbrett(dir.path(), "", {"in.png", "out.png"});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, "ombrett: cannot read input 'in.png': invalid chunk checksum\n");
  EXPECT_EQ(testing::listFolder(dir.path()), (std::vector<std::string>{"RGB.PAL", "in.png"}));
}

// ---- what is read -----------------------------------------------------

// A file that counts what is read from it.
class CountedBytes final : public PixelSource {
 public:
  explicit CountedBytes(Bytes bytes) : bytes_(std::move(bytes)) {}
  std::size_t read(std::span<std::uint8_t> into) override {
    const std::size_t count = std::min(into.size(), bytes_.size() - *read_);
    std::copy_n(bytes_.begin() + static_cast<std::ptrdiff_t>(*read_), count, into.begin());
    *read_ += count;
    return count;
  }
  bool atEnd() override { return *read_ == bytes_.size(); }
  bool ready() override { return true; }
  std::optional<std::int64_t> length() override { return std::nullopt; }
  std::shared_ptr<std::size_t> readCount() const { return read_; }

 private:
  Bytes bytes_;
  std::shared_ptr<std::size_t> read_ = std::make_shared<std::size_t>(0);
};

// Up to the CRC of the chunk where the stream ends, whatever follows it.
TEST(PngReading, EndsAtTheLastImageDataChunksCrc) {
  const Bytes stream = compressed(filteredRows());
  const std::size_t third = stream.size() / 3;
  const std::vector<Bytes> pieces = {Bytes(stream.begin(), stream.begin() + static_cast<std::ptrdiff_t>(third)),
                                     {},
                                     Bytes(stream.begin() + static_cast<std::ptrdiff_t>(third), stream.end())};
  Bytes png = rgbPng(8, 6, pieces, {{"tEXt", {'a', 0, 'b'}}});
  const std::size_t end = 8 + 25 + 3 * 12 + stream.size();
  png.insert(png.end(), {'m', 'o', 'r', 'e'});
  auto file = std::make_unique<CountedBytes>(png);
  const std::shared_ptr<std::size_t> read = file->readCount();
  PngSource source(std::move(file), "'in.png'", {}, DEFAULT_MOST_PIXELS);
  ASSERT_TRUE(source.decodesOwnData());
  EXPECT_EQ(*read, 8 + 25 + 8u);  // the codec: up to the first IDAT chunk's data
  Bytes rgb(8 * 6 * 3 + 1);
  EXPECT_EQ(readFully(source, rgb), 8 * 6 * 3u);
  EXPECT_TRUE(source.atEnd());
  EXPECT_EQ(*read, end);
}

}  // namespace
}  // namespace ombrett
