// Pictures in: JPEGs of every common kind give the pixels that ImageMagick
// decodes from the same file; PPM and PGM of 8 and 16 bits give their
// pixels; a file cut short or corrupt is refused with the reason; formats
// that are not read are refused, by their first bytes, with a hint.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "errors.h"
#include "formats.h"
#include "memory_services.h"
#include "test_support.h"

namespace ombrett {
namespace {

using namespace std::string_literals;

using testing::imageMagick;
using testing::readFile;
using testing::runOmbrett;
using testing::writeFile;

Bytes text(const std::string& header) { return Bytes(header.begin(), header.end()); }
Bytes joined(Bytes first, const Bytes& second) {
  first.insert(first.end(), second.begin(), second.end());
  return first;
}

struct Decoded {
  Bytes pixels;
  std::optional<int> width;
  std::optional<std::int64_t> length;
  std::vector<std::string> warnings;
  std::string error;  // empty where the picture was read
};

// The file's pixels as the format's source gives them, read in pieces of
// an odd size so that rows are handed out across several reads.
Decoded decode(const Bytes& file, std::uint64_t mostPixels = DEFAULT_MOST_PIXELS) {
  MemoryServices services;
  services.files["in"] = file;
  services.openInput("in", INPUT_CHANNEL);
  Decoded decoded;
  try {
    const auto source = openPixelSource(
        services, INPUT_CHANNEL, "'in'", [&](const std::string& text) { decoded.warnings.push_back(text); },
        mostPixels);
    decoded.width = source->width();
    decoded.length = source->length();
    std::vector<std::uint8_t> piece(1237);
    while (const std::size_t got = source->read(piece))
      decoded.pixels.insert(decoded.pixels.end(), piece.begin(), piece.begin() + static_cast<std::ptrdiff_t>(got));
    EXPECT_TRUE(source->atEnd());
  } catch (const Error& failure) {
    decoded.error = failure.what();
  }
  return decoded;
}

class PictureInputs : public ::testing::Test {
 protected:
  void SetUp() override {
    writeFile(dir / "RGB.PAL", testing::toBytes(testing::wellFormedPalette()));
    // Odd sides, so that no dimension is a whole number of blocks.
    ASSERT_EQ(imageMagick(dir.path(), "-size 77x53 -seed 4 plasma:fractal -blur 0x0.7 photo.png"), 0)
        << "ImageMagick (./setup.sh --tests)";
  }
  // ImageMagick's pixels of a file it reads.
  Bytes imageMagickPixels(const std::string& name) {
    EXPECT_EQ(imageMagick(dir.path(), name + " -depth 8 rgb:im.rgb"), 0);
    return readFile(dir / "im.rgb");
  }
  // A failed run: status 1, the one line (after any warnings told before
  // it), and nothing made.
  void expectRefused(const std::vector<std::string>& arguments, const std::string& message,
                     const std::string& warned = "") {
    const auto listing = testing::listFolder(dir.path());
    const auto result = runOmbrett(dir.path(), "", arguments);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, warned + "ombrett: " + message + "\n");
    EXPECT_EQ(testing::listFolder(dir.path()), listing);
  }

  testing::TempDir dir;
};

// Baseline and progressive, every chroma subsampling, greyscale, CMYK
// (which ImageMagick stores inverted, with Adobe's marker), restart
// markers: the source gives exactly ImageMagick's pixels, and the width.
TEST_F(PictureInputs, EveryKindOfJpegGivesImageMagicksPixels) {
  const char* kinds[] = {
      "-quality 85 -sampling-factor 2x2",
      "-quality 85 -sampling-factor 2x1",
      "-quality 95 -sampling-factor 1x1",
      "-quality 75 -sampling-factor 2x2 -interlace JPEG",
      "-quality 90 -sampling-factor 1x1 -interlace JPEG",
      "-colorspace Gray -quality 80",
      "-colorspace Gray -quality 80 -interlace JPEG",
      "-colorspace CMYK -quality 85",
      "-colorspace CMYK -quality 70 -interlace JPEG",
      "-quality 85 -define jpeg:restart-interval=2",
  };
  for (const char* kind : kinds) {
    SCOPED_TRACE(kind);
    ASSERT_EQ(imageMagick(dir.path(), std::string("photo.png ") + kind + " kind.jpg"), 0);
    const Decoded decoded = decode(readFile(dir / "kind.jpg"));
    ASSERT_EQ(decoded.error, "");
    EXPECT_EQ(decoded.width, 77);
    EXPECT_EQ(decoded.length, 77 * 53 * 3);
    EXPECT_EQ(decoded.pixels, imageMagickPixels("kind.jpg"));
    EXPECT_TRUE(decoded.warnings.empty());
  }
}

// The program itself: a JPEG to the indices of ImageMagick's pixels, and
// to an indexed PNG without --width, from a file and from a pipe.
TEST_F(PictureInputs, AJpegConvertsWithItsOwnWidth) {
  ASSERT_EQ(imageMagick(dir.path(), "photo.png -quality 90 -interlace JPEG photo.jpg"), 0);
  const Bytes expected = testing::referenceConversion(imageMagickPixels("photo.jpg"), testing::wellFormedPalette());
  auto result = runOmbrett(dir.path(), "", {"photo.jpg", "photo.idx"});
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(readFile(dir / "photo.idx"), expected);
  result = testing::runShell(dir.path(), "\"$OMBRETT\" - photo.png < photo.jpg && \"$OMBRETT\" photo.png back.idx");
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(readFile(dir / "back.idx"), expected);
}

// Cut anywhere, in its header, its first scan, a later scan of a
// progressive one or just before its end marker, a JPEG is refused with
// the library's reason and nothing is written.
TEST_F(PictureInputs, ATruncatedJpegIsRefusedWithTheLibrarysReason) {
  ASSERT_EQ(imageMagick(dir.path(), "photo.png -quality 85 whole.jpg"), 0);
  ASSERT_EQ(imageMagick(dir.path(), "photo.png -quality 85 -interlace JPEG progressive.jpg"), 0);
  const Bytes baseline = readFile(dir / "whole.jpg");
  const Bytes progressive = readFile(dir / "progressive.jpg");
  const struct {
    const Bytes& file;
    std::size_t keep;
  } cuts[] = {{baseline, 100},
              {baseline, baseline.size() / 2},
              {baseline, baseline.size() - 2},
              {progressive, progressive.size() / 3},
              {progressive, progressive.size() - 2}};
  for (const auto& cut : cuts) {
    SCOPED_TRACE(cut.keep);
    writeFile(dir / "cut.jpg", Bytes(cut.file.begin(), cut.file.begin() + static_cast<std::ptrdiff_t>(cut.keep)));
    EXPECT_EQ(decode(readFile(dir / "cut.jpg")).error, "cannot read input 'in': Premature end of input file");
    expectRefused({"cut.jpg", "cut.idx"}, "cannot read input 'cut.jpg': Premature end of input file");
  }
}

// A header the library cannot take is an error with its reason; damage it
// can decode past is a warning, the first of them only, and the run goes on.
TEST_F(PictureInputs, CorruptJpegsAreRefusedOrWarnedAbout) {
  ASSERT_EQ(imageMagick(dir.path(), "photo.png -quality 85 whole.jpg"), 0);
  Bytes file = readFile(dir / "whole.jpg");
  Bytes badMarker = file;
  badMarker[3] = 0x02;  // no marker that a file may hold
  EXPECT_EQ(decode(badMarker).error, "cannot read input 'in': Unsupported marker type 0x02");
  // Entropy-coded data that stops at the end marker, before the last row.
  Bytes early(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(file.size() / 2));
  early.insert(early.end(), {0xff, 0xd9});
  EXPECT_EQ(decode(early).error, "cannot read input 'in': Corrupt JPEG data: premature end of data segment");
  // Stray bytes after the first segment: the picture is whole all the same.
  const std::size_t segmentEnd = 4 + (std::size_t{file[4]} << 8 | file[5]);
  Bytes stray = file;
  stray.insert(stray.begin() + static_cast<std::ptrdiff_t>(segmentEnd), {0x12, 0x34, 0x56});
  writeFile(dir / "stray.jpg", stray);
  const Decoded decoded = decode(stray);
  ASSERT_EQ(decoded.error, "");
  EXPECT_EQ(decoded.pixels, imageMagickPixels("whole.jpg"));
  const std::string warning = "Corrupt JPEG data: 3 extraneous bytes before marker 0x" +
                              std::string(1, "0123456789abcdef"[file[segmentEnd + 1] >> 4]) +
                              "0123456789abcdef"[file[segmentEnd + 1] & 15];
  EXPECT_EQ(decoded.warnings, std::vector<std::string>{"input 'in': " + warning});
  const auto result = runOmbrett(dir.path(), "", {"stray.jpg", "stray.idx"});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.err, "ombrett: warning: input 'stray.jpg': " + warning + "\n");
}

// The size a header gives, in its frame marker (SOF0 or SOF2, SOF9 or SOF10
// where arithmetic-coded).
void setJpegSize(Bytes& file, std::uint16_t width, std::uint16_t height) {
  for (std::size_t at = 2; at + 9 < file.size(); ++at) {
    if (file[at] == 0xff &&
        (file[at + 1] == 0xc0 || file[at + 1] == 0xc2 || file[at + 1] == 0xc9 || file[at + 1] == 0xca)) {
      file[at + 5] = static_cast<std::uint8_t>(height >> 8);
      file[at + 6] = static_cast<std::uint8_t>(height);
      file[at + 7] = static_cast<std::uint8_t>(width >> 8);
      file[at + 8] = static_cast<std::uint8_t>(width);
      return;
    }
  }
  FAIL() << "no frame marker";
}

// A header that claims a huge picture costs no more than its data, even
// with the limit on pixels lifted: a progressive one past the limit on its
// coefficients is refused before anything is decoded, a baseline one ends
// where its data does.
TEST_F(PictureInputs, AJpegsClaimedSizeIsBounded) {
  ASSERT_EQ(imageMagick(dir.path(), "photo.png -quality 85 -interlace JPEG progressive.jpg"), 0);
  ASSERT_EQ(imageMagick(dir.path(), "photo.png -quality 85 baseline.jpg"), 0);
  constexpr std::uint64_t NO_LIMIT = std::uint64_t{1} << 40;
  Bytes progressive = readFile(dir / "progressive.jpg");
  setJpegSize(progressive, 60000, 60000);
  const std::string error = decode(progressive, NO_LIMIT).error;
  EXPECT_EQ(error.rfind("cannot read input 'in': a progressive picture of 60000 x 60000 pixels takes ", 0), 0u)
      << error;
  EXPECT_TRUE(error.ends_with(" MiB to decode, more than the limit of 192 MiB; convert it to a baseline JPEG or a PNG"))
      << error;
  Bytes baseline = readFile(dir / "baseline.jpg");
  setJpegSize(baseline, 60000, 60000);
  EXPECT_EQ(decode(baseline, NO_LIMIT).error,
            "cannot read input 'in': Corrupt JPEG data: premature end of data segment");
  // Just within the limit: 4000 x 3000, held whole, converts.
  ASSERT_EQ(imageMagick(dir.path(), "-size 4000x3000 gradient:red-blue -quality 50 -interlace JPEG large.jpg"), 0);
  const Decoded large = decode(readFile(dir / "large.jpg"));
  EXPECT_EQ(large.error, "");
  EXPECT_EQ(large.pixels.size(), 4000u * 3000 * 3);
}

// Where each scan of a JPEG begins (its SOS marker) and where its
// entropy-coded data ends, walked by the markers' lengths.
struct JpegScan {
  std::size_t start;
  std::size_t end;
};
std::vector<JpegScan> jpegScans(const Bytes& file) {
  std::vector<JpegScan> scans;
  std::size_t at = 2;
  while (at + 4 <= file.size() && file[at] == 0xff && file[at + 1] != 0xd9) {
    const std::size_t marker = at;
    at += 2 + (std::size_t{file[at + 2]} << 8 | file[at + 3]);
    if (file[marker + 1] != 0xda) continue;
    // Past the data: 0xff stands before a stuffed 0 or a restart marker.
    while (at + 1 < file.size() && !(file[at] == 0xff && file[at + 1] != 0 && (file[at + 1] & 0xf8) != 0xd0)) ++at;
    scans.push_back({marker, at});
  }
  return scans;
}

// The file's first `keep` bytes, closed by an end marker.
Bytes closedAfter(const Bytes& file, std::size_t keep) {
  return joined(Bytes(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(keep)), {0xff, 0xd9});
}

// Arithmetic-coded data may end before its scan does, the rest taken as
// zeros, so it is seen to end early by what the library can tell: a scan
// it cannot decode, a restart marker missing, scans missing from a
// progressive picture. Huffman-coded progressive data closed at a scan's
// end lacks the scans after it. Each is refused and nothing is written.
TEST_F(PictureInputs, AJpegWhoseDataEndsEarlyIsRefused) {
  ASSERT_EQ(imageMagick(dir.path(), "photo.png photo.ppm"), 0);
  const auto result = testing::runShell(dir.path(),
                                        "cjpeg -arithmetic photo.ppm > arithmetic.jpg && "
                                        "cjpeg -arithmetic -restart 1 photo.ppm > restarts.jpg && "
                                        "cjpeg -arithmetic -progressive photo.ppm > progressive-arithmetic.jpg");
  ASSERT_EQ(result.status, 0) << result.err << " (cjpeg: ./setup.sh --tests)";
  ASSERT_EQ(imageMagick(dir.path(), "photo.png -quality 85 -interlace JPEG progressive.jpg"), 0);
  const Bytes arithmetic = readFile(dir / "arithmetic.jpg");
  const Bytes restarts = readFile(dir / "restarts.jpg");
  const Bytes progressiveArithmetic = readFile(dir / "progressive-arithmetic.jpg");
  const Bytes progressive = readFile(dir / "progressive.jpg");
  // Cut inside its one scan, the decoder expects the restart marker that
  // follows the last one kept.
  const std::size_t restartsKept = restarts.size() / 2;
  int restartMarkers = 0;
  for (std::size_t at = jpegScans(restarts).at(0).start; at + 1 < restartsKept; ++at)
    restartMarkers += restarts[at] == 0xff && (restarts[at + 1] & 0xf8) == 0xd0 ? 1 : 0;
  Bytes claimsMore = progressiveArithmetic;
  setJpegSize(claimsMore, 1000, 1000);
  const std::vector<JpegScan> scans = jpegScans(progressive);
  ASSERT_EQ(scans.size(), 10u);
  const struct {
    Bytes file;
    std::string reason;
  } cases[] = {
      {Bytes(arithmetic.begin(), arithmetic.begin() + static_cast<std::ptrdiff_t>(arithmetic.size() / 2)),
       "Premature end of input file"},
      {closedAfter(restarts, restartsKept),
       "Corrupt JPEG data: found marker 0xd9 instead of RST" + std::to_string(restartMarkers % 8)},
      {closedAfter(progressiveArithmetic, progressiveArithmetic.size() / 2),
       "its scans end before the picture is complete"},
      {claimsMore, "Corrupt JPEG data: bad arithmetic code"},
      {closedAfter(progressive, scans[5].end), "its scans end before the picture is complete"},
  };
  for (const auto& bad : cases) {
    SCOPED_TRACE(bad.reason);
    writeFile(dir / "bad.jpg", bad.file);
    expectRefused({"bad.jpg", "bad.idx"}, "cannot read input 'bad.jpg': " + bad.reason);
  }
  // Whole, each gives ImageMagick's pixels.
  for (const char* whole : {"arithmetic.jpg", "restarts.jpg", "progressive-arithmetic.jpg"}) {
    SCOPED_TRACE(whole);
    const Decoded decoded = decode(readFile(dir / whole));
    ASSERT_EQ(decoded.error, "");
    EXPECT_EQ(decoded.pixels, imageMagickPixels(whole));
  }
}

// A progressive picture's second scan, the first of some AC coefficients,
// repeated with its tables: it decodes to the same coefficients each time
// (the library warns of the repeat), but each pass costs time, so a JPEG
// of more than 256 scans is refused, and one of 256 gives the pixels.
TEST_F(PictureInputs, AJpegOfTooManyScansIsRefused) {
  ASSERT_EQ(imageMagick(dir.path(), "photo.png -quality 85 -interlace JPEG progressive.jpg"), 0);
  const Bytes file = readFile(dir / "progressive.jpg");
  const std::vector<JpegScan> scans = jpegScans(file);
  ASSERT_EQ(scans.size(), 10u);
  const auto at = [&](std::size_t offset) { return file.begin() + static_cast<std::ptrdiff_t>(offset); };
  const auto withScans = [&](std::size_t count) {
    Bytes spliced(file.begin(), at(scans[1].end));
    for (std::size_t more = scans.size(); more < count; ++more)
      spliced.insert(spliced.end(), at(scans[0].end), at(scans[1].end));
    spliced.insert(spliced.end(), at(scans[1].end), file.end());
    return spliced;
  };
  writeFile(dir / "many.jpg", withScans(257));
  expectRefused(
      {"many.jpg", "many.idx"}, "cannot read input 'many.jpg': it has more than the 256 scans a JPEG may have",
      "ombrett: warning: input 'many.jpg': Inconsistent progression sequence for component 0 coefficient 1\n");
  const Bytes most = withScans(256);
  ASSERT_EQ(jpegScans(most).size(), 256u);
  const Decoded decoded = decode(most);
  ASSERT_EQ(decoded.error, "");
  EXPECT_EQ(decoded.pixels, imageMagickPixels("progressive.jpg"));
}

// A header may claim any size: past the limit on pixels a picture is
// refused before anything of it is decoded, whatever its format, and
// --max-pixels moves the limit, which the picture may reach.
TEST_F(PictureInputs, APicturePastThePixelLimitIsRefused) {
  ASSERT_EQ(imageMagick(dir.path(), "photo.png photo.ppm"), 0);
  ASSERT_EQ(imageMagick(dir.path(), "photo.png -quality 90 photo.jpg"), 0);
  ASSERT_EQ(testing::runShell(dir.path(), "cjpeg -arithmetic photo.ppm > arithmetic.jpg").status, 0);
  Bytes huge = readFile(dir / "arithmetic.jpg");
  setJpegSize(huge, 60000, 60000);
  writeFile(dir / "huge.jpg", huge);
  writeFile(dir / "huge.ppm", joined(text("P6\n60000 60000\n255\n"), Bytes(300)));
  for (const char* name : {"huge.jpg", "huge.ppm"}) {
    SCOPED_TRACE(name);
    expectRefused({name, "huge.idx"}, "cannot read input '"s + name +
                                          "': a picture of 60000 x 60000 pixels is more than the limit of "
                                          "134217728 pixels; --max-pixels raises it");
  }
  for (const char* name : {"photo.png", "photo.jpg", "photo.ppm", "arithmetic.jpg"}) {
    SCOPED_TRACE(name);
    expectRefused({"--max-pixels=4080", name, "photo.idx"},
                  "cannot read input '"s + name +
                      "': a picture of 77 x 53 pixels is more than the limit of 4080 pixels; --max-pixels raises it");
    const auto result = runOmbrett(dir.path(), "", {"--max-pixels=4081", name, "photo.idx"});
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(readFile(dir / "photo.idx"),
              testing::referenceConversion(imageMagickPixels(name), testing::wellFormedPalette()));
  }
}

// P6 and P5, 8 and 16 bits, comments and any blanks in the header: the
// pixels ImageMagick reads from the same file, and the width.
TEST_F(PictureInputs, PpmAndPgmGiveTheirPixels) {
  const char* kinds[] = {"-depth 8 ppm:kind.pnm", "-depth 16 ppm:kind.pnm", "-colorspace Gray -depth 8 pgm:kind.pnm",
                         "-colorspace Gray -depth 16 pgm:kind.pnm"};
  for (const char* kind : kinds) {
    SCOPED_TRACE(kind);
    ASSERT_EQ(imageMagick(dir.path(), std::string("photo.png -define png:exclude-chunk=all ") + kind), 0);
    const Decoded decoded = decode(readFile(dir / "kind.pnm"));
    ASSERT_EQ(decoded.error, "");
    EXPECT_EQ(decoded.width, 77);
    EXPECT_EQ(decoded.length, 77 * 53 * 3);
    EXPECT_EQ(decoded.pixels, imageMagickPixels("kind.pnm"));
  }
  // Written out by hand: 16-bit values v to v / 257, truncated.
  Bytes p6 = text("P6\n# made by hand\n2 # wide\n1\n65535\n");
  p6.insert(p6.end(), {0xff, 0xff, 0x01, 0x00, 0x01, 0x01, 0x80, 0x80, 0x00, 0xff, 0x12, 0x34});
  EXPECT_EQ(decode(p6).pixels, (Bytes{255, 0, 1, 128, 0, 18}));
  Bytes p5 = text("P5\t3\r\n1 255\n");
  p5.insert(p5.end(), {7, 200, 0});
  EXPECT_EQ(decode(p5).pixels, (Bytes{7, 7, 7, 200, 200, 200, 0, 0, 0}));
}

// A header that lies or cannot be read is refused with what is wrong.
TEST_F(PictureInputs, ABadPpmIsRefused) {
  const struct {
    Bytes file;
    std::string reason;
  } cases[] = {
      {joined(text("P6\n4 2\n255\n"), Bytes(4 * 3 + 5)), "it ends after 1 of the 2 rows its header gives"},
      {joined(text("P5\n4 2\n65535\n"), Bytes(4 * 2 * 2 - 1)), "it ends after 1 of the 2 rows its header gives"},
      {text("P6\n4 2\n"), "it ends inside its header"},
      {text("P6\n4 x\n255\n"), "its header has no height"},
      {joined(text("P6\n4 2\n15\n"), Bytes(24)), "its maxval is 15; only 255 (8 bits) and 65535 (16 bits) are read"},
      {text("P6\n0 2\n255\n"), "its width is 0"},
      {text("P6\n9999999 1\n255\n"), "its width is more than 4194304"},
      {text("P6\n1 1\n255#\n"), "its header does not end in a blank after the maxval"},
  };
  for (const auto& bad : cases) {
    SCOPED_TRACE(bad.reason);
    EXPECT_EQ(decode(bad.file).error, "cannot read input 'in': " + bad.reason);
  }
  writeFile(dir / "short.ppm", cases[0].file);
  expectRefused({"short.ppm", "short.png"}, "cannot read input 'short.ppm': " + cases[0].reason);
}

// Through a pipe a PPM brings its width, so a PNG output needs no --width.
TEST_F(PictureInputs, APpmFromAPipeMakesAnIndexedPng) {
  ASSERT_EQ(imageMagick(dir.path(), "photo.png -colors 100 photo.gif"), 0);
  const auto result = testing::runShell(
      dir.path(), "/usr/bin/convert photo.gif ppm:- | \"$OMBRETT\" - out.png && \"$OMBRETT\" out.png out.idx");
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(readFile(dir / "out.idx"),
            testing::referenceConversion(imageMagickPixels("photo.gif"), testing::wellFormedPalette()));
}

// Every format that is not read, from the few bytes that tell it: refused
// with its kind and how to convert it, for a file and for standard input.
TEST_F(PictureInputs, FormatsThatAreNotReadAreRefusedWithAHint) {
  const struct {
    Bytes start;
    const char* kind;
  } cases[] = {
      {text("GIF89a\x10\0\x10\0"s), "a GIF picture"},
      {text("GIF87a\x01\0\x01\0"s), "a GIF picture"},
      {Bytes{'B', 'M', 0x46, 0, 0, 0, 0, 0, 0, 0, 0x36, 0, 0, 0, 0x28, 0, 0, 0, 1, 0}, "a BMP picture"},
      {Bytes{'I', 'I', '*', 0, 8, 0, 0, 0}, "a TIFF picture"},
      {Bytes{'M', 'M', 0, '*', 0, 0, 0, 8}, "a TIFF picture"},
      {text("RIFF\x24\0\0\0WEBPVP8 "s), "a WebP picture"},
      {text("qoif\0\0\0\x10\0\0\0\x10\x03\0"s), "a QOI picture"},
      {Bytes{0xff, 0x0a, 0xfa, 0x7f}, "a JPEG XL picture"},
      {Bytes{0, 0, 0, 0x0c, 'J', 'X', 'L', ' ', 0x0d, 0x0a, 0x87, 0x0a}, "a JPEG XL picture"},
      {Bytes{0, 0, 0, 0x1c, 'f', 't', 'y', 'p', 'a', 'v', 'i', 'f', 0, 0, 0, 0}, "an AVIF picture"},
      {Bytes{0, 0, 0, 0x18, 'f', 't', 'y', 'p', 'h', 'e', 'i', 'c', 0, 0, 0, 0}, "a HEIF picture"},
      {Bytes{0, 0, 1, 0, 1, 0, 16, 16, 0, 0, 1, 0, 32, 0}, "an ICO picture"},
      {text("P3\n1 1\n255\n0 0 0\n"), "a Netpbm P3 picture"},
  };
  for (const auto& refused : cases) {
    SCOPED_TRACE(refused.kind);
    writeFile(dir / "x.pic", refused.start);
    expectRefused({"x.pic", "x.idx"}, std::string("cannot read input 'x.pic': ") + refused.kind +
                                          "; convert it to PNG first, e.g. convert x.pic png:- | ombrett - OUT");
    const auto result = testing::runShell(dir.path(), "\"$OMBRETT\" - x.idx < x.pic");
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, std::string("ombrett: cannot read standard input: ") + refused.kind +
                              "; convert it to PNG first, e.g. convert - png:- | ombrett - OUT\n");
  }
  // A name the shell would take apart stands in its quotes in the hint.
  writeFile(dir / "my picture.gif", cases[0].start);
  expectRefused({"my picture.gif", "x.idx"},
                "cannot read input 'my picture.gif': a GIF picture; convert it to PNG first, e.g. convert 'my "
                "picture.gif' png:- | ombrett - OUT");
}

// An output named for a kind of picture that is not written is refused,
// with how to make one, before any file is opened: the input need not
// exist, and an old file of that name keeps its bytes; at the prompt too.
// Only the last extension counts.
TEST_F(PictureInputs, OutputsOfKindsNotWrittenAreRefusedWithAHint) {
  const std::pair<std::string, std::string> cases[] = {
      {"x.tif", "a TIFF picture"},    {"x.JPG", "a JPEG picture"},   {"x.jpg", "a JPEG picture"},
      {"x.jpeg", "a JPEG picture"},   {"x.ppm", "a PPM picture"},    {"x.pgm", "a PGM picture"},
      {"x.tiff", "a TIFF picture"},   {"x.webp", "a WebP picture"},  {"x.qoi", "a QOI picture"},
      {"x.jxl", "a JPEG XL picture"}, {"x.avif", "an AVIF picture"}, {"x.heic", "a HEIF picture"},
      {"x.ico", "an ICO picture"},
  };
  const std::string hint = " is not written; write a PNG and convert it, e.g. ombrett IN x.png && convert x.png ";
  for (const auto& [name, kind] : cases) {
    SCOPED_TRACE(name);
    expectRefused({"missing.rgb", name}, "cannot write output '" + name + "': " + kind + hint + name);
  }
  writeFile(dir / "in.rgb", Bytes(12, 7));
  writeFile(dir / "x.jpg", Bytes{1, 2, 3});
  expectRefused({"--width", "2", "in.rgb", "x.jpg"}, "cannot write output 'x.jpg': a JPEG picture" + hint + "x.jpg");
  EXPECT_EQ(readFile(dir / "x.jpg"), (Bytes{1, 2, 3}));
  const auto prompted = runOmbrett(dir.path(), "in.rgb\nmy out.jpg\n");
  EXPECT_EQ(prompted.status, 1);
  EXPECT_TRUE(
      prompted.err.ends_with("ombrett: cannot write output 'my out.jpg': a JPEG picture is not written; write a "
                             "PNG and convert it, e.g. ombrett IN 'my out.png' && convert 'my out.png' 'my "
                             "out.jpg'\n"))
      << prompted.err;
  EXPECT_FALSE(std::filesystem::exists(dir / "my out.jpg"));
  writeFile(dir / "RGB.PAL", testing::toBytes(testing::wellFormedPalette()));
  const auto raw = runOmbrett(dir.path(), "", {"in.rgb", "x.jpg.idx"});
  EXPECT_EQ(raw.status, 0) << raw.err;
  EXPECT_EQ(readFile(dir / "x.jpg.idx").size(), 4u);
}

// Raw pixels that only begin like a signature stay raw pixels.
TEST_F(PictureInputs, RawPixelsNearASignatureStayRaw) {
  const Bytes cases[] = {
      text("GIF90a"),                                  // no GIF version
      Bytes{'B', 'M', 1, 2, 3, 4, 5, 6, 7, 8, 9, 10},  // no BMP header
      Bytes{0xff, 0xd8, 0x00, 0x01, 0x02, 0x03},       // no marker after the start of image
      text("P6x1 1"),                                  // no blank after the magic number
      Bytes{0, 0, 1, 0, 0, 0, 9, 9, 9, 9},             // an icon with no images
      text("RIFFxxxxWAVE"),
  };
  for (const Bytes& raw : cases) {
    const Decoded decoded = decode(raw);
    EXPECT_EQ(decoded.error, "");
    EXPECT_EQ(decoded.pixels, raw);
  }
}

}  // namespace
}  // namespace ombrett
