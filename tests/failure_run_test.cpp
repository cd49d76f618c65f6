// The built program where its fast paths meet their edges: large inputs on
// threads whose output fails or whose reader goes, PNGs cut short or hostile
// in what they claim, closed standard descriptors, standard input read from
// where it stands. Each ends with its one message and status 1, or as a
// filter ends, with nothing left behind and memory bounded.
#include <gtest/gtest.h>
#include <zlib.h>

#include <filesystem>
#include <optional>
#include <random>

#include "test_support.h"

namespace ombrett {
namespace {

using testing::Bytes;
using testing::listFolder;
using testing::peakKib;
using testing::pngFile;
using testing::readFile;
using testing::runShell;
using testing::writeFile;

constexpr long MOST_PEAK_KIB = 256 * 1024;  // what no input may make the program take

class FailingRun : public ::testing::Test {
 protected:
  FailingRun() {
    std::mt19937 random(8);
    big = testing::randomBytes(3 * (6 << 20) / 3, random);  // 6 MiB: matched in blocks on threads
    writeFile(dir / "big.rgb", big);
    writeFile(dir / "RGB.PAL", testing::toBytes(testing::wellFormedPalette()));
    writeFile(dir / "old.idx", old);
  }
  // Runs `script` in the folder and expects its one message and status 1,
  // nothing left behind and the old output whole.
  void expectFailure(const std::string& script, const std::string& message) {
    const auto listing = listFolder(dir.path());
    const auto result = runShell(dir.path(), script);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, "ombrett: " + message + "\n");
    EXPECT_EQ(listFolder(dir.path()), listing);
    EXPECT_EQ(readFile(dir / "old.idx"), old);
  }

  testing::TempDir dir;
  Bytes big;
  const Bytes old{1, 2, 3};
};

// Whatever ends the output while the threads match the next block, the run
// ends with the write's message; each is run a few times, since the block
// in flight differs from run to run.
TEST_F(FailingRun, AnOutputFailingDuringABlockRunEndsWithItsMessage) {
  struct Case {
    std::string script, message;
  };
  const Case cases[] = {
      {"exec \"$OMBRETT\" big.rgb /dev/full", "cannot write output '/dev/full': No space left on device"},
      {"exec \"$OMBRETT\" big.rgb - > /dev/full", "cannot write output 'standard output': No space left on device"},
      {"ulimit -f 1024; exec \"$OMBRETT\" big.rgb old.idx", "cannot write output 'old.idx': File too large"},
      {"ulimit -f 1024; exec \"$OMBRETT\" big.rgb new.idx", "cannot write output 'new.idx': File too large"},
      {"mkfifo out.fifo && (head -c 10 out.fifo > /dev/null &) && \"$OMBRETT\" big.rgb out.fifo; s=$?; rm out.fifo; "
       "exit $s",
       "cannot write output 'out.fifo': Broken pipe"},
  };
  for (const Case& c : cases) {
    for (int round = 0; round < 4; ++round) {
      SCOPED_TRACE(c.script);
      expectFailure(c.script, c.message);
    }
  }
}

// Standard output whose reader has gone ends the run as it ends any filter:
// by SIGPIPE, quietly.
TEST_F(FailingRun, AClosedPipeEndsTheRunQuietly) {
  for (int round = 0; round < 5; ++round) {
    const auto listing = listFolder(dir.path());
    const auto result = runShell(dir.path(), "(\"$OMBRETT\" big.rgb -; echo $? > status) | head -c 10 > /dev/null");
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, "");
    const Bytes status = readFile(dir / "status");
    EXPECT_EQ(std::string(status.begin(), status.end()), std::to_string(128 + SIGPIPE) + "\n");
    std::filesystem::remove(dir / "status");
    EXPECT_EQ(listFolder(dir.path()), listing);
  }
}

// A large PNG cut short fails on the main thread while the threads match:
// its one message, nothing left behind, the old output whole.
TEST_F(FailingRun, APngCutShortOnThreadsEndsWithItsMessage) {
  ASSERT_EQ(testing::imageMagick(dir.path(), "-size 1500x1500 xc:gray +noise Random -depth 8 noise.png"), 0);
  const Bytes png = readFile(dir / "noise.png");
  writeFile(dir / "cut.png", Bytes(png.begin(), png.begin() + static_cast<std::ptrdiff_t>(png.size() * 2 / 3)));
  std::filesystem::remove(dir / "noise.png");
  for (const std::string output : {"old.idx", "out.png"}) {
    for (int round = 0; round < 5; ++round) {
      SCOPED_TRACE(output);
      expectFailure("exec \"$OMBRETT\" cut.png " + output, "cannot read input 'cut.png': end of stream");
    }
  }
}

// A PNG claiming far more than it holds costs no more memory than a bound,
// whatever its header says: refused past the limits, or failing when its
// data ends, early. The limit on pixels is lifted, so that the limits on
// memory are what is tried.
TEST_F(FailingRun, HostilePngHeadersCostBoundedMemory) {
  struct Case {
    std::string name;
    Bytes file;
    std::string message;
  };
  const Bytes fewRows(4000, 0);
  const Case cases[] = {
      {"interlaced.png", pngFile(40000, 40000, 8, 2, true, fewRows),
       "cannot read input 'interlaced.png': an interlaced picture of 40000 x 40000 pixels takes 4578 MiB to decode, "
       "more than the limit of 192 MiB; convert it to a PNG that is not interlaced"},
      {"interlaced16.png", pngFile(6000, 6000, 16, 6, true, fewRows),
       "cannot read input 'interlaced16.png': an interlaced picture of 6000 x 6000 pixels takes 275 MiB to decode, "
       "more than the limit of 192 MiB; convert it to a PNG that is not interlaced"},
      {"under.png", pngFile(7000, 7000, 8, 2, true, fewRows), "cannot read input 'under.png': IDAT stream too short"},
      {"wide.png", pngFile(1u << 30, 2, 8, 2, false, fewRows),
       "cannot read input 'wide.png': image width exceeds user limit"},
      {"widest.png", pngFile(1u << 22, 40000, 16, 6, false, fewRows),
       "cannot read input 'widest.png': IDAT stream too short"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    writeFile(dir / c.name, c.file);
    const auto result = runShell(
        dir.path(), "exec /usr/bin/time -f 'peak %M' \"$OMBRETT\" --max-pixels=1000000000000 " + c.name + " old.idx");
    EXPECT_EQ(result.status, 1);
    EXPECT_TRUE(result.err.starts_with("ombrett: " + c.message + "\n")) << result.err;
    EXPECT_GT(peakKib(result.err), 0) << result.err;
    EXPECT_LT(peakKib(result.err), MOST_PEAK_KIB);
    EXPECT_EQ(readFile(dir / "old.idx"), old);
  }
  // A width no input this small can have, for dithering that holds a row.
  writeFile(dir / "small.rgb", Bytes(57'000, 90));
  const auto wide = runShell(dir.path(), "exec \"$OMBRETT\" --dither -w 300000000 - old.idx < small.rgb");
  EXPECT_EQ(wide.status, 1);
  EXPECT_EQ(wide.err,
            "ombrett: cannot convert standard input: the width 300000000 is more than the 4194304 pixels "
            "a row may have\n");
}

// `count` zero bytes as zlib compresses them, a piece at a time.
Bytes compressedZeros(std::size_t count) {
  z_stream stream{};
  EXPECT_EQ(deflateInit(&stream, 9), Z_OK);
  const Bytes zeros(1 << 20, 0);
  Bytes compressed;
  std::vector<std::uint8_t> out(1 << 16);
  for (int flush = Z_NO_FLUSH; flush != Z_FINISH;) {
    const std::size_t piece = std::min(count, zeros.size());
    count -= piece;
    flush = count == 0 ? Z_FINISH : Z_NO_FLUSH;
    stream.next_in = const_cast<std::uint8_t*>(zeros.data());
    stream.avail_in = static_cast<uInt>(piece);
    do {
      stream.next_out = out.data();
      stream.avail_out = static_cast<uInt>(out.size());
      deflate(&stream, flush);
      compressed.insert(compressed.end(), out.data(), stream.next_out);
    } while (stream.avail_out == 0);
  }
  deflateEnd(&stream);
  return compressed;
}

// A small PNG whose text or colour profile inflates to far more than the
// program may hold costs bounded memory, as a palette as well as a
// picture: refused past the codec's limits.
TEST_F(FailingRun, PngMetadataBombsCostBoundedMemory) {
  const Bytes bomb = compressedZeros(std::size_t{300} << 20);
  ASSERT_LT(bomb.size(), 1u << 20);
  const auto chunk = [&](const std::string& head) {
    Bytes data(head.begin(), head.end());
    data.insert(data.end(), bomb.begin(), bomb.end());
    return data;
  };
  using namespace std::string_literals;
  const Bytes pixel{0, 1, 2, 3};
  const std::pair<std::string, Bytes> files[] = {
      {"ztxt.png", pngFile(1, 1, 8, 2, false, pixel, {}, {{"zTXt", chunk("Comment\0\0"s)}})},
      {"itxt.png", pngFile(1, 1, 8, 2, false, pixel, {}, {{"iTXt", chunk("Comment\0\1\0\0\0"s)}})},
      {"iccp.png", pngFile(1, 1, 8, 2, false, pixel, {}, {{"iCCP", chunk("Profile\0\0"s)}})},
      {"mapped.png", pngFile(1, 1, 8, 3, false, {0, 0}, {1, 2, 3}, {{"zTXt", chunk("Comment\0\0"s)}})},
  };
  for (const auto& [name, file] : files) {
    writeFile(dir / name, file);
    for (const std::string& palette : {name, "RGB.PAL"s}) {
      const std::string input = palette == name ? "big.rgb" : name;
      SCOPED_TRACE(name + " as " + (palette == name ? "the palette" : "the input"));
      const auto result = runShell(dir.path(), "exec /usr/bin/time -f 'peak %M' \"$OMBRETT\" --match=rgb -p " +
                                                   palette + " " + input + " old.idx");
      EXPECT_EQ(result.status, 1);
      const std::string cannot = palette == name ? "cannot use palette '" : "cannot read input '";
      EXPECT_TRUE(result.err.starts_with("ombrett: " + cannot + name + "': reached chunk/cache limits\n"))
          << result.err;
      EXPECT_GT(peakKib(result.err), 0) << result.err;
      EXPECT_LT(peakKib(result.err), MOST_PEAK_KIB);
      EXPECT_EQ(readFile(dir / "old.idx"), old);
    }
  }
}

// A swatch as the palette, claiming far more pixels than it holds, and
// interlaced, is read a row at a time, not held whole: it fails early.
TEST_F(FailingRun, AHostileSwatchCostsBoundedMemory) {
  writeFile(dir / "swatch.png", pngFile(40000, 40000, 16, 2, true, Bytes(4000, 0)));
  const auto result =
      runShell(dir.path(), "exec /usr/bin/time -f 'peak %M' \"$OMBRETT\" --match=rgb -p swatch.png big.rgb old.idx");
  EXPECT_EQ(result.status, 1);
  EXPECT_TRUE(result.err.starts_with("ombrett: cannot use palette 'swatch.png': IDAT stream too short\n"))
      << result.err;
  EXPECT_LT(peakKib(result.err), MOST_PEAK_KIB);
}

#if !OMBRETT_SANITIZER_RESERVES_ADDRESS_SPACE
// Out of memory, whichever thread runs out (those making the nearest
// entry's cells, matching, compressing the PNG) or the main one, a run on
// threads ends with its one line and status 1, leaving nothing behind: run
// under ever larger limits on its memory, from the least it starts with to
// well past the first that lets it finish, where every thread starts. A run
// that finishes gives the output of a run without a limit. The limit is on
// the address space (ulimit -v), which AddressSanitizer and ThreadSanitizer
// fill with shadow memory first: not in their builds.
struct MemoryCase {
  std::string name;
  std::string options;
  std::string output;
};

void PrintTo(const MemoryCase& c, std::ostream* out) { *out << c.name; }

class OutOfMemoryRun : public FailingRun, public ::testing::WithParamInterface<MemoryCase> {};

TEST_P(OutOfMemoryRun, EndsWithItsOneLineAndNothingLeft) {
  std::mt19937 random(12);
  writeFile(dir / "random.raw", testing::randomBytes(768, random));
  const std::string& output = GetParam().output;
  const std::string command = "exec \"$OMBRETT\" " + GetParam().options + " big.rgb " + output;
  const auto plain = runShell(dir.path(), command);
  ASSERT_EQ(plain.status, 0) << plain.err;
  const Bytes expected = readFile(dir / output);
  std::filesystem::remove(dir / output);
  const auto listing = listFolder(dir.path());
  constexpr long MIB = 1024;  // in KiB, as ulimit counts
  // Below the least the program starts with, the loader fails; from there
  // on in small steps for the first few MiB, where its buffers are made.
  std::optional<long> started, finished;
  int failures = 0;
  for (long kib = 4 * MIB; kib <= std::max(128 * MIB, finished.value_or(0) + 16 * MIB);
       kib += started && kib >= *started + 4 * MIB ? MIB : MIB / 4) {
    SCOPED_TRACE(std::to_string(kib) + " KiB");
    const auto result = runShell(dir.path(), "ulimit -v " + std::to_string(kib) + "; " + command);
    if (!started && result.status != 0 && !result.err.starts_with("ombrett: ")) continue;
    if (!started) started = kib;
    if (result.status == 0) {
      if (!finished) finished = kib;
      EXPECT_EQ(readFile(dir / output), expected);
      std::filesystem::remove(dir / output);
      continue;
    }
    ++failures;
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, "ombrett: out of memory while converting 'big.rgb'\n");
    EXPECT_EQ(listFolder(dir.path()), listing);
    EXPECT_EQ(readFile(dir / "old.idx"), old);
  }
  EXPECT_GT(failures, 0);
  EXPECT_TRUE(finished);
}

INSTANTIATE_TEST_SUITE_P(
    EveryMatchWithAndWithoutDithering, OutOfMemoryRun,
    ::testing::Values(MemoryCase{"Levels", "", "out.idx"},
                      MemoryCase{"LevelsDitheredToPng", "--dither -w 1024", "out.png"},
                      MemoryCase{"RgbToPng", "--match=rgb -p random.raw -w 1024", "out.png"},
                      MemoryCase{"RgbToPngAtLevel1", "--match=rgb -p random.raw -w 1024 --png-level=1", "out.png"},
                      MemoryCase{"RgbToPngAtLevel2", "--match=rgb -p random.raw -w 1024 --png-level=2", "out.png"},
                      MemoryCase{"RgbToPngAtLevel3", "--match=rgb -p random.raw -w 1024 --png-level=3", "out.png"},
                      MemoryCase{"RgbOrdered", "--match=rgb -p random.raw --dither=ordered -w 1024", "out.idx"},
                      MemoryCase{"RgbPositionalToPngAtLevel6",
                                 "--match=rgb -p random.raw --dither=positional -w 1024 --png-level=6", "out.png"},
                      MemoryCase{"OklabPositional", "--match=oklab -p random.raw --dither=positional -w 1024",
                                 "out.idx"},
                      MemoryCase{"Oklab", "--match=oklab -p random.raw", "out.idx"},
                      MemoryCase{"OklabDitheredToPng", "--match=oklab -p random.raw --dither -w 1024", "out.png"}),
    [](const ::testing::TestParamInfo<MemoryCase>& info) { return info.param.name; });
#endif

// An interlaced picture of a camera's size still converts, to the indices
// of the pixels ImageMagick reads from it.
TEST_F(FailingRun, ALargeInterlacedPngStillConverts) {
  ASSERT_EQ(testing::imageMagick(dir.path(), "-size 4000x3000 gradient:red-blue -interlace PNG wide.png"), 0);
  ASSERT_EQ(testing::imageMagick(dir.path(), "wide.png -depth 8 rgb:wide.rgb"), 0);
  const auto result = runShell(dir.path(), "\"$OMBRETT\" wide.png wide.idx && \"$OMBRETT\" wide.rgb raw.idx");
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(readFile(dir / "wide.idx").size(), 4000u * 3000u);
  EXPECT_EQ(readFile(dir / "wide.idx"), readFile(dir / "raw.idx"));
}

// A colour index past a PNG's colour map: the first colour, with a warning,
// as ImageMagick reads it.
TEST_F(FailingRun, AColourIndexPastTheColourMapWarns) {
  const Bytes plte = {200, 10, 10, 10, 200, 10, 10, 10, 200};
  // Three rows, each its filter byte (none) and six indices.
  const Bytes rows = {0, 0, 1, 2, 7, 255, 1, 0, 0, 1, 2, 7, 255, 1, 0, 0, 1, 2, 7, 255, 1};
  writeFile(dir / "odd.png", pngFile(6, 3, 8, 3, false, rows, plte));
  // ImageMagick warns too, and so ends with status 1.
  testing::imageMagick(dir.path(), "odd.png -depth 8 rgb:odd.rgb 2>/dev/null");
  ASSERT_EQ(readFile(dir / "odd.rgb").size(), 3u * 6 * 3);
  const auto result = runShell(dir.path(), "\"$OMBRETT\" odd.png odd.idx && \"$OMBRETT\" odd.rgb raw.idx");
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.err,
            "ombrett: warning: input 'odd.png' has colour indices past its 3 colours; they are taken as "
            "its first\n");
  EXPECT_EQ(readFile(dir / "odd.idx"), readFile(dir / "raw.idx"));
}

// Started with a standard descriptor closed, the program opens nothing in
// its place: a warning never lands in the output file.
TEST_F(FailingRun, ClosedStandardDescriptorsTakeNoFile) {
  writeFile(dir / "small.rgb", Bytes(big.begin(), big.begin() + 30'000));
  const Bytes expected = testing::referenceConversion(readFile(dir / "small.rgb"), testing::wellFormedPalette());
  PaletteTable warned = testing::wellFormedPalette();
  warned[0] = 255;  // entry 0 moves to another colour: the palette warns
  writeFile(dir / "warned.pal", testing::toBytes(warned));
  const Bytes warnedExpected = testing::referenceConversion(readFile(dir / "small.rgb"), warned);
  struct Case {
    std::string redirections, palette;
    const Bytes& expected;
  };
  const Case cases[] = {
      {"0<&-", "RGB.PAL", expected},
      {"1>&-", "RGB.PAL", expected},
      {"2>&-", "warned.pal", warnedExpected},
      {"0<&- 1>&- 2>&-", "warned.pal", warnedExpected},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.redirections);
    const auto result = runShell(dir.path(), "\"$OMBRETT\" -p " + c.palette + " small.rgb out.idx " + c.redirections);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(readFile(dir / "out.idx"), c.expected);
  }
}

// Standard input that a file stands behind, already read past a header: the
// picture is what is left, and an indexed PNG of it is whole.
TEST_F(FailingRun, StandardInputIsReadFromWhereItStands) {
  Bytes file(300 + 3 * 100 * 50, 'H');
  std::copy_n(big.begin(), 3 * 100 * 50, file.begin() + 300);
  writeFile(dir / "headed.rgb", file);
  writeFile(dir / "picture.rgb", Bytes(big.begin(), big.begin() + 3 * 100 * 50));
  const auto result = runShell(dir.path(),
                               "(dd bs=300 count=1 of=/dev/null 2>/dev/null; exec \"$OMBRETT\" -w 100 - out.png) "
                               "< headed.rgb && \"$OMBRETT\" -w 100 picture.rgb whole.png");
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(readFile(dir / "out.png"), readFile(dir / "whole.png"));
}

}  // namespace
}  // namespace ombrett
