// A baseline JPEG decoded in strips on threads: every subsampling, without
// restarts and with restarts every MCU, every row, every few rows and at
// MCUs that cut rows, sides that are no whole number of MCUs, greyscale
// and CMYK give exactly one decoder's pixels, and ImageMagick's; damage in
// a strip's data is refused as one decoder refuses it, and so is damage in
// data without restarts; a conversion gives the same bytes on any number
// of threads.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "console_runs.h"
#include "errors.h"
#include "formats.h"
#include "memory_services.h"
#include "test_support.h"

namespace ombrett {
namespace {

using testing::Bytes;
using testing::readFile;

struct Decoded {
  Bytes pixels;
  std::vector<std::string> warnings;
  std::string error;  // empty where the picture was read
  int threads = 0;    // started to decode it
};

// The file's pixels, on `threads` threads in strips of about `stripBytes`
// (none: one decoder), read in pieces of an odd size; the system lets the
// run start `allowed` threads. `inOrder`: the input is read in order only,
// as a pipe is.
Decoded decode(const Bytes& file, int threads, std::size_t stripBytes = 1, int allowed = 1 << 20,
               bool inOrder = false) {
  MemoryServices services;
  services.threadsAllowed = allowed;
  services.files["in"] = file;
  services.positionalReads = !inOrder;
  services.openInput("in", INPUT_CHANNEL);
  Decoded decoded;
  try {
    const auto source = openPixelSource(
        services, INPUT_CHANNEL, "'in'", [&](const std::string& text) { decoded.warnings.push_back(text); },
        DEFAULT_MOST_PIXELS);
    if (threads > 1) decodeOn(*source, services, threads, stripBytes);
    std::vector<std::uint8_t> piece(4099);
    while (const std::size_t got = source->read(piece))
      decoded.pixels.insert(decoded.pixels.end(), piece.begin(), piece.begin() + static_cast<std::ptrdiff_t>(got));
    EXPECT_TRUE(source->atEnd());
  } catch (const Error& failure) {
    decoded.error = failure.what();
  }
  decoded.threads = services.threadsStarted;
  return decoded;
}

// Where each restart marker of the file's data is: the offset of its 0xff.
std::vector<std::size_t> restartMarkers(const Bytes& file) {
  std::vector<std::size_t> markers;
  for (std::size_t at = 0; at + 1 < file.size(); ++at) {
    if (file[at] == 0xff && file[at + 1] >= 0xd0 && file[at + 1] <= 0xd7) markers.push_back(at);
  }
  return markers;
}

class JpegStrips : public ::testing::Test {
 protected:
  // A picture of `size` made by ImageMagick, as cjpeg encodes it with
  // `options`; empty where cjpeg failed.
  Bytes encoded(const std::string& size, const std::string& options) {
    if (testing::imageMagick(dir.path(), "-size " + size + " -seed 5 plasma:fractal -depth 8 photo.ppm") != 0)
      return {};
    if (testing::runShell(dir.path(), "cjpeg " + options + " photo.ppm > photo.jpg").status != 0) return {};
    return readFile(dir / "photo.jpg");
  }
  Bytes imageMagickPixels(const Bytes& file) {
    testing::writeFile(dir / "in.jpg", file);
    EXPECT_EQ(testing::imageMagick(dir.path(), "in.jpg -depth 8 rgb:im.rgb"), 0);
    return readFile(dir / "im.rgb");
  }

  testing::TempDir dir;
};

// Without restarts, the scan's map tells where each strip begins: the
// picture is cut all the same.
TEST_F(JpegStrips, EveryLayoutGivesOneDecodersPixels) {
  for (const char* size : {"77x301", "203x149", "64x256", "9x297"}) {
    for (const char* sampling : {"1x1", "2x1", "2x2", "1x2"}) {
      for (const char* restart : {"", "-restart 1B", "-restart 1", "-restart 3", "-restart 7B"}) {
        SCOPED_TRACE(std::string(size) + ", sampling " + sampling + ", " + restart);
        const Bytes file = encoded(size, "-quality 90 -sample " + std::string(sampling) + " " + restart);
        ASSERT_FALSE(file.empty()) << "cjpeg (./setup.sh --tests)";
        const Decoded one = decode(file, 1);
        ASSERT_EQ(one.error, "");
        EXPECT_EQ(one.pixels, imageMagickPixels(file));
        // Read in order only, the data is kept in memory and cut too.
        const Decoded inOrder = decode(file, 3, 1, 1 << 20, true);
        EXPECT_EQ(inOrder.pixels, one.pixels) << "in order";
        EXPECT_GT(inOrder.threads, 1) << "in order";
        for (const int threads : {2, 15}) {
          const Decoded strips = decode(file, threads);
          ASSERT_EQ(strips.error, "") << threads << " threads";
          EXPECT_EQ(strips.pixels, one.pixels) << threads << " threads";
          EXPECT_GT(strips.threads, 1) << threads << " threads";
        }
      }
    }
  }
}

// Greyscale, and CMYK stored inverted with Adobe's marker, which the
// strips' decoders are not given: the colour space is the picture's. Made
// by ImageMagick, without restarts and with restart markers put in by
// jpegtran.
TEST_F(JpegStrips, GreyAndCmykGiveOneDecodersPixels) {
  for (const char* kind : {"-colorspace Gray", "-colorspace CMYK", "-sampling-factor 2x2"}) {
    ASSERT_EQ(testing::imageMagick(
                  dir.path(), "-size 93x211 -seed 8 plasma:fractal " + std::string(kind) + " -quality 85 whole.jpg"),
              0);
    ASSERT_EQ(testing::runShell(dir.path(), "jpegtran -restart 1B -copy all whole.jpg > photo.jpg").status, 0)
        << "jpegtran (./setup.sh --tests)";
    for (const char* name : {"whole.jpg", "photo.jpg"}) {
      SCOPED_TRACE(std::string(kind) + ", " + name);
      const Bytes file = readFile(dir / name);
      const Decoded one = decode(file, 1);
      ASSERT_EQ(one.error, "");
      EXPECT_EQ(one.pixels, imageMagickPixels(file));
      const Decoded strips = decode(file, 4);
      EXPECT_EQ(strips.error, "");
      EXPECT_GT(strips.threads, 1);
      EXPECT_EQ(strips.pixels, one.pixels);
    }
  }
}

// Damage in the data of a strip far from the first: an interval cut short,
// a restart marker out of turn, the data cut before its end marker. Each is
// refused with one decoder's reason: by the strip that meets the damage,
// or, where the markers are not all there in turn, by one decoder.
TEST_F(JpegStrips, DamagedDataIsRefusedAsByOneDecoder) {
  const Bytes file = encoded("203x149", "-quality 90 -sample 2x2 -restart 1B");
  ASSERT_FALSE(file.empty()) << "cjpeg (./setup.sh --tests)";
  const std::vector<std::size_t> markers = restartMarkers(file);
  ASSERT_GT(markers.size(), 100u);
  EXPECT_GT(decode(file, 2).threads, 0);  // whole, it is cut
  const std::size_t late = markers[markers.size() * 3 / 4];
  Bytes shortened = file;  // the interval before the marker loses its last bytes
  shortened.erase(shortened.begin() + static_cast<std::ptrdiff_t>(late - 6),
                  shortened.begin() + static_cast<std::ptrdiff_t>(late));
  Bytes outOfTurn = file;
  const int number = outOfTurn[late + 1] - 0xd0;
  outOfTurn[late + 1] = static_cast<std::uint8_t>(0xd0 + (number + 3) % 8);
  Bytes cut(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(late + 40));
  struct Case {
    const char* what;
    const Bytes& file;
    std::string error;
    bool inStrip;  // met by a strip's decoder, not found by the scan
  };
  const Case cases[] = {
      {"an interval cut short", shortened, "cannot read input 'in': Corrupt JPEG data: premature end of data segment",
       true},
      {"a marker out of turn", outOfTurn,
       "cannot read input 'in': Corrupt JPEG data: found marker 0xd" + std::to_string((number + 3) % 8) +
           " instead of RST" + std::to_string(number),
       false},
      {"the data cut short", cut, "cannot read input 'in': Premature end of input file", false},
  };
  for (const Case& damaged : cases) {
    SCOPED_TRACE(damaged.what);
    EXPECT_EQ(decode(damaged.file, 1).error, damaged.error);
    EXPECT_EQ(decode(damaged.file, 3, 1, 1 << 20, true).error, damaged.error) << "in order";
    for (const int threads : {2, 15}) {
      const Decoded strips = decode(damaged.file, threads);
      EXPECT_EQ(strips.error, damaged.error) << threads;
      if (damaged.inStrip) {
        EXPECT_GT(strips.threads, 0) << threads;
      }
    }
  }
}

// Damage in data without restarts, far from its start: the data cut short,
// a marker in it, bytes changed (decoded as one decoder decodes them, with
// what it tells), stray bytes before the end marker (decoded, with a
// warning whose count of bytes hangs on how the decoder read ahead: one
// decoder's). Each gives what one decoder gives, from the file and read
// in order.
TEST_F(JpegStrips, DamageWithoutRestartsGivesWhatOneDecoderGives) {
  for (const char* sampling : {"2x2", "1x1"}) {
    SCOPED_TRACE(sampling);
    const Bytes file = encoded("203x149", "-quality 90 -sample " + std::string(sampling));
    ASSERT_FALSE(file.empty()) << "cjpeg (./setup.sh --tests)";
    ASSERT_GT(decode(file, 3).threads, 1);  // whole, it is cut
    const std::size_t late = file.size() * 3 / 4;
    const Bytes cut(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(late));
    Bytes marker = file;
    marker[late] = 0xff;
    marker[late + 1] = 0xd9;
    Bytes changed = file;
    for (std::size_t at = late; at < late + 12; ++at) changed[at] = static_cast<std::uint8_t>(changed[at] ^ 0x5a);
    Bytes stray = file;
    stray.insert(stray.end() - 2, 50, 0x12);
    struct Case {
      const char* what;
      const Bytes& file;
      std::string error;    // where known: one decoder's
      std::string warning;  // likewise, but for the count of bytes
    };
    const Case cases[] = {
        {"cut short", cut, "cannot read input 'in': Premature end of input file", ""},
        {"a marker", marker, "cannot read input 'in': Corrupt JPEG data: premature end of data segment", ""},
        {"bytes changed", changed, "", ""},
        {"stray bytes", stray, "", " extraneous bytes before marker 0xd9"},
    };
    for (const Case& damaged : cases) {
      SCOPED_TRACE(damaged.what);
      const Decoded one = decode(damaged.file, 1);
      if (!damaged.error.empty()) {
        EXPECT_EQ(one.error, damaged.error);
      }
      if (!damaged.warning.empty()) {
        ASSERT_EQ(one.warnings.size(), 1u);
        EXPECT_TRUE(one.warnings[0].starts_with("input 'in': Corrupt JPEG data: ")) << one.warnings[0];
        EXPECT_TRUE(one.warnings[0].ends_with(damaged.warning)) << one.warnings[0];
        EXPECT_EQ(one.pixels, imageMagickPixels(file));
      }
      for (const int threads : {2, 15}) {
        const Decoded strips = decode(damaged.file, threads);
        EXPECT_EQ(strips.error, one.error) << threads;
        EXPECT_EQ(strips.warnings, one.warnings) << threads;
        EXPECT_EQ(strips.pixels, one.pixels) << threads;
      }
      const Decoded inOrder = decode(damaged.file, 3, 1, 1 << 20, true);
      EXPECT_EQ(inOrder.error, one.error) << "in order";
      EXPECT_EQ(inOrder.warnings, one.warnings) << "in order";
      EXPECT_EQ(inOrder.pixels, one.pixels) << "in order";
    }
  }
}

// A strip whose decoder fails gives the rows it decoded before, as one
// decoder gives every row before the one it fails on, then the failure:
// a frame's segment after the data, met by the last strip as it reads on
// to the end marker, and an interval cut short in a strip far from the
// first, with and without restarts and read in order.
TEST_F(JpegStrips, AStripThatFailsGivesTheRowsBeforeAsOneDecoder) {
  for (const char* restart : {"", "-restart 1B"}) {
    SCOPED_TRACE(restart);
    const Bytes file = encoded("203x149", "-quality 90 -sample 2x2 " + std::string(restart));
    ASSERT_FALSE(file.empty()) << "cjpeg (./setup.sh --tests)";
    // A second frame header, hand-packed: 8 bits, 149 x 203, one component.
    const Bytes frame{0xff, 0xc0, 0x00, 0x0b, 0x08, 0x00, 0x95, 0x00, 0xcb, 0x01, 0x01, 0x11, 0x00};
    Bytes twoFrames = file;
    twoFrames.insert(twoFrames.end() - 2, frame.begin(), frame.end());
    std::vector<std::pair<std::string, Bytes>> cases{{"a frame after the data", twoFrames}};
    const std::vector<std::size_t> markers = restartMarkers(file);
    if (!markers.empty()) {
      const std::size_t late = markers[markers.size() * 3 / 4];
      Bytes shortened = file;
      shortened.erase(shortened.begin() + static_cast<std::ptrdiff_t>(late - 6),
                      shortened.begin() + static_cast<std::ptrdiff_t>(late));
      cases.emplace_back("an interval cut short", shortened);
    }
    for (const auto& [what, damaged] : cases) {
      SCOPED_TRACE(what);
      const Decoded one = decode(damaged, 1);
      ASSERT_NE(one.error, "");
      // Far more rows than a strip holds, the last not among them.
      EXPECT_GT(one.pixels.size(), file.size());
      EXPECT_LT(one.pixels.size(), std::size_t{203} * 149 * 3);
      for (const bool inOrder : {false, true}) {
        const Decoded strips = decode(damaged, 3, 1, 1 << 20, inOrder);
        EXPECT_GT(strips.threads, 1) << inOrder;
        EXPECT_EQ(strips.error, one.error) << inOrder;
        EXPECT_EQ(strips.warnings, one.warnings) << inOrder;
        EXPECT_EQ(strips.pixels.size(), one.pixels.size()) << inOrder;
        EXPECT_EQ(strips.pixels, one.pixels) << inOrder;
      }
    }
  }
}

// A picture that is not cut (restarts too few; without restarts, data
// that the scan's map finds ending early) is decoded by one decoder on a
// thread of its own, ahead of the reader: its failure and its first
// warning reach the reader, as one decoder on the reader's thread tells
// them.
TEST_F(JpegStrips, TheDecoderAheadTellsWhatOneDecoderTells) {
  const Bytes file = encoded("203x149", "-quality 90 -sample 2x2");
  ASSERT_FALSE(file.empty()) << "cjpeg (./setup.sh --tests)";
  Bytes early(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(file.size() * 2 / 3));
  early.insert(early.end(), {0xff, 0xd9});
  // Restarts every 7 MCUs, 4 of them a row: too far apart to cut 5 rows.
  // Stray bytes before the last restart marker, more than the decoder
  // reads ahead of its bits: decoded past, with a warning.
  const Bytes restarts = encoded("64x80", "-quality 90 -sample 2x2 -restart 7B");
  const std::vector<std::size_t> markers = restartMarkers(restarts);
  ASSERT_GT(markers.size(), 1u);
  Bytes stray = restarts;
  stray.insert(stray.begin() + static_cast<std::ptrdiff_t>(markers.back()), 120, 0x12);
  for (const int threads : {1, 3}) {
    SCOPED_TRACE(std::to_string(threads) + " threads");
    const Decoded cut = decode(early, threads);
    EXPECT_EQ(cut.error, "cannot read input 'in': Corrupt JPEG data: premature end of data segment");
    // The threads of the scan, then the decoder's.
    EXPECT_EQ(cut.threads > 1, threads > 1);
    const Decoded warned = decode(stray, threads);
    EXPECT_EQ(warned.error, "");
    EXPECT_EQ(warned.threads, threads == 1 ? 0 : 1);
    EXPECT_EQ(warned.pixels, imageMagickPixels(restarts));
    ASSERT_EQ(warned.warnings.size(), 1u);
    EXPECT_EQ(warned.warnings[0], "input 'in': Corrupt JPEG data: 120 extraneous bytes before marker 0xd" +
                                      std::to_string(markers.size() - 1));
  }
  // Where the system refuses the thread, the reader's decodes and tells.
  const Decoded refused = decode(stray, 3, 1, 0);
  EXPECT_EQ(refused.threads, 0);
  EXPECT_EQ(refused.pixels, imageMagickPixels(restarts));
  EXPECT_EQ(refused.warnings, decode(stray, 1).warnings);
  EXPECT_EQ(decode(early, 3, 1, 0).error, "cannot read input 'in': Corrupt JPEG data: premature end of data segment");
}

// Where the system allows fewer threads than asked, the strips are shared
// by those it allows, or decoded by one decoder on the reader's thread.
TEST_F(JpegStrips, FewerThreadsThanAskedGiveTheSamePixels) {
  const Bytes file = encoded("203x149", "-quality 90 -sample 2x2 -restart 1");
  ASSERT_FALSE(file.empty()) << "cjpeg (./setup.sh --tests)";
  const Bytes pixels = imageMagickPixels(file);
  for (const int allowed : {0, 1, 2}) {
    const Decoded decoded = decode(file, 8, 1, allowed);
    EXPECT_EQ(decoded.error, "") << allowed;
    EXPECT_EQ(decoded.threads, allowed) << allowed;
    EXPECT_EQ(decoded.pixels, pixels) << allowed;
  }
}

// The program on a JPEG large enough to match on threads, with restarts
// and without: from the file, cut into strips, and through a pipe, its
// data held, the indices of ImageMagick's pixels; cut short, refused with
// one line either way, and nothing made.
TEST_F(JpegStrips, TheProgramDecodesALargeJpegFromAFileAndAPipe) {
  testing::writeFile(dir / "RGB.PAL", testing::toBytes(testing::wellFormedPalette()));
  for (const char* restart : {"-restart 1", ""}) {
    SCOPED_TRACE(restart);
    const Bytes file = encoded("1500x1000", "-quality 90 -sample 2x2 " + std::string(restart));
    ASSERT_FALSE(file.empty()) << "cjpeg (./setup.sh --tests)";
    const Bytes expected = testing::referenceConversion(imageMagickPixels(file), testing::wellFormedPalette());
    testing::writeFile(dir / "photo.jpg", file);
    ASSERT_EQ(testing::runOmbrett(dir.path(), "", {"-q", "photo.jpg", "file.idx"}).status, 0);
    EXPECT_EQ(readFile(dir / "file.idx"), expected);
    const testing::RunResult piped = testing::runShell(dir.path(), "cat photo.jpg | \"$OMBRETT\" -q - piped.idx");
    ASSERT_EQ(piped.status, 0) << piped.err;
    EXPECT_EQ(readFile(dir / "piped.idx"), expected);
    testing::writeFile(dir / "cut.jpg",
                       Bytes(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(file.size() / 2)));
    const testing::RunResult cut = testing::runOmbrett(dir.path(), "", {"-q", "cut.jpg", "cut.idx"});
    EXPECT_EQ(cut.status, 1);
    EXPECT_EQ(cut.err, "ombrett: cannot read input 'cut.jpg': Premature end of input file\n");
    const testing::RunResult cutPiped = testing::runShell(dir.path(), "cat cut.jpg | \"$OMBRETT\" -q - cut.idx");
    EXPECT_EQ(cutPiped.status, 1);
    EXPECT_EQ(cutPiped.err, "ombrett: cannot read input standard input: Premature end of input file\n");
    EXPECT_FALSE(std::filesystem::exists(dir / "cut.idx"));
  }
}

// A whole run from a JPEG into an indexed PNG, in blocks and strips, with
// restarts and without: the same bytes on one thread, on two and on
// fifteen.
TEST_F(JpegStrips, AConversionGivesTheSameBytesOnAnyThreads) {
  for (const char* restart : {"-restart 1", ""}) {
    SCOPED_TRACE(restart);
    const Bytes file = encoded("301x257", "-quality 90 -sample 2x2 " + std::string(restart));
    ASSERT_FALSE(file.empty()) << "cjpeg (./setup.sh --tests)";
    std::vector<Bytes> outputs;
    for (const int threads : {1, 2, 15}) {
      MemoryServices services;
      services.files["in.jpg"] = file;
      services.files["RGB.PAL"] = testing::toBytes(testing::wellFormedPalette());
      services.positionalReads = true;
      ConversionRequest request;
      request.input = Endpoint{"in.jpg"};
      request.output = Endpoint{"out.png"};
      request.tuning = Tuning{threads, 0, 1, 1, 4096};
      request.tuning.jpegStripBytes = 1;
      runOnConsole(services.all(), request);
      outputs.push_back(services.files.at("out.png"));
    }
    EXPECT_EQ(outputs[1], outputs[0]);
    EXPECT_EQ(outputs[2], outputs[0]);
    testing::writeFile(dir / "out.png", outputs[0]);
    testing::writeFile(dir / "in.jpg", file);
    // Decoded by ImageMagick, the PNG's colours are those of its indices,
    // each the level of ImageMagick's own pixels.
    ASSERT_EQ(testing::imageMagick(dir.path(), "out.png -depth 8 rgb:out.rgb"), 0);
    const Bytes pixels = imageMagickPixels(file);
    const Bytes expected = testing::referenceConversion(pixels, testing::wellFormedPalette());
    const Bytes colours = readFile(dir / "out.rgb");
    ASSERT_EQ(colours.size(), pixels.size());
    const PaletteTable palette = testing::wellFormedPalette();
    for (std::size_t pixel = 0; pixel < expected.size(); ++pixel) {
      for (std::size_t c = 0; c < 3; ++c) {
        ASSERT_EQ(colours[3 * pixel + c], palette[3 * std::size_t{expected[pixel]} + c]) << "pixel " << pixel;
      }
    }
  }
}

}  // namespace
}  // namespace ombrett
