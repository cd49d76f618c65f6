// Every failure ends cleanly: a read or write that fails anywhere in a run
// on threads, a system that refuses threads, an input that gives fewer or
// more rows than its picture promised, a width the input cannot have. The
// run throws its one Error and the output is never put in place.
#include <gtest/gtest.h>

#include <random>

#include "console_runs.h"
#include "formats.h"
#include "memory_services.h"
#include "test_support.h"

namespace ombrett {
namespace {

using testing::Bytes;

struct Trial {
  MemoryServices services;
  ConversionRequest request;
  explicit Trial(const Bytes& input, const std::string& output = "out.idx") {
    services.files["in.rgb"] = input;
    services.files["RGB.PAL"] = testing::toBytes(testing::wellFormedPalette());
    request.input = Endpoint{"in.rgb"};
    request.output = Endpoint{output};
  }
  // Blocks of one unit (4096 pixels) on `threads` threads, from the first byte.
  Trial& inBlocks(int threads) {
    request.tuning = Tuning{threads, 0, 1, std::size_t{1} << 30};
    return *this;
  }
  // The message of the Error the run ended with; "" when it succeeded.
  std::string failure() {
    try {
      runOnConsole(services.all(), request);
    } catch (const Error& error) {
      return error.what();
    }
    return "";
  }
};

const Bytes& sampleInput() {
  static const Bytes input = [] {
    std::mt19937 random(41);
    return testing::randomBytes(3 * 4096 * 7 + 5, random);
  }();
  return input;
}

// A write that fails at any byte, raw, PNG, GIF or BMP, with the blocks read by the
// main thread or by the matching threads, ends the run with the write's own
// message while the threads are busy; the buffers they use outlive them (the
// sanitizer build sees any use after free).
TEST(FailureOnThreads, AWriteFailingAnywhereEndsTheRunWithItsMessage) {
  for (const std::string output : {"out.idx", "out.png", "out.gif", "out.bmp"}) {
    Trial whole(sampleInput(), output);
    whole.request.width = 7 * 4096 + 2;
    ASSERT_EQ(whole.failure(), "");
    const auto length = static_cast<std::int64_t>(whole.services.files.at(output).size());
    // The first bytes, each block's edges, and the last.
    const std::int64_t places[] = {0, 1, 4095, 4096, 4097, length / 3, length / 2, length - 1};
    for (const bool readInThreads : {false, true}) {
      for (const std::int64_t place : places) {
        SCOPED_TRACE(output + (readInThreads ? ", read in threads" : ", read in order") + ", failing at byte " +
                     std::to_string(place));
        Trial run(sampleInput(), output);
        run.inBlocks(3).request.width = 7 * 4096 + 2;
        run.services.positionalReads = readInThreads;
        run.services.writeFailsFrom = place;
        EXPECT_EQ(run.failure(), "cannot write output '" + output + "': No space left on device");
        EXPECT_FALSE(run.services.closed);
        EXPECT_FALSE(run.services.files.contains(output));
      }
    }
  }
}

// The same for a read that fails on the main thread while the threads match
// the block before.
TEST(FailureOnThreads, AReadFailingAnywhereEndsTheRunWithItsMessage) {
  for (const std::int64_t place : {1, 8, 3 * 4096 - 1, 3 * 4096 * 3 + 2, 3 * 4096 * 7}) {
    SCOPED_TRACE(place);
    Trial run(sampleInput());
    run.inBlocks(4);
    run.services.readFailsFrom = place;
    EXPECT_EQ(run.failure(), "cannot read input 'in.rgb': Input/output error");
    EXPECT_FALSE(run.services.files.contains("out.idx"));
  }
}

// Where the system refuses threads, the run goes on with those it got, or on
// the main thread alone, to the same bytes.
TEST(FailureOnThreads, ThreadsRefusedTheRunGoesOnWithFewer) {
  Trial plain(sampleInput());
  ASSERT_EQ(plain.failure(), "");
  for (const int allowed : {0, 1, 2}) {
    for (const bool readInThreads : {false, true}) {
      SCOPED_TRACE(std::to_string(allowed) + " threads allowed");
      Trial run(sampleInput());
      run.inBlocks(4);
      run.services.threadsAllowed = allowed;
      run.services.positionalReads = readInThreads;
      ASSERT_EQ(run.failure(), "");
      EXPECT_EQ(run.services.threadsStarted, allowed);
      EXPECT_EQ(run.services.files.at("out.idx"), plain.services.files.at("out.idx"));
    }
  }
}

// An indexed PNG is begun with the height that the input's length gives; an
// input that then gives fewer or more bytes (cut short or grown during the
// run) makes no picture, on one thread or several.
TEST(PngRows, FewerOrMoreRowsThanBegunWithIsAnError) {
  struct Case {
    std::int64_t claimed;  // the length the file system tells
    std::string message;
  };
  const std::int64_t real = 3 * 100 * 60;  // 60 rows of 100 pixels
  const Case cases[] = {
      {real + 300,
       "cannot write output 'out.png': the input ended after 60 rows and 0 pixels of the 61 rows of 100 "
       "pixels that the picture was begun with"},
      {real - 600,
       "cannot write output 'out.png': the input gives more than the 58 rows of 100 pixels that the "
       "picture was begun with"},
  };
  std::mt19937 random(5);
  const Bytes input = testing::randomBytes(real, random);
  for (const Case& c : cases) {
    for (const int threads : {1, 3}) {
      SCOPED_TRACE(std::to_string(c.claimed) + " bytes claimed, " + std::to_string(threads) + " threads");
      Trial run(input, "out.png");
      run.inBlocks(threads).request.width = 100;
      run.services.claimedLength = c.claimed;
      EXPECT_EQ(run.failure(), c.message);
      EXPECT_FALSE(run.services.files.contains("out.png"));
    }
  }
}

// Widths and heights the input cannot have are refused before anything is
// read past the first bytes or written.
TEST(PictureSize, ImpossibleWidthsAndHeightsAreRefused) {
  struct Case {
    std::string output;
    std::optional<int> width;
    Dither dither;
    std::optional<std::int64_t> claimed;
    std::string message;
  };
  const std::int64_t tall = 3 * ((std::int64_t{1} << 32) + 5);
  const Case cases[] = {
      {"out.png", 1, Dither::NONE, tall,
       "cannot write the indexed PNG 'out.png': its 4294967301 rows are more than the 2147483647 a PNG picture may "
       "have"},
      {"out.idx", 300'000'000, Dither::FLOYD_STEINBERG, std::nullopt,
       "cannot convert 'in.rgb': the width 300000000 is more than the 4194304 pixels a row may have"},
      {"out.idx", 2'000'000, Dither::FLOYD_STEINBERG, std::nullopt,
       "cannot convert 'in.rgb': the width 2000000 is more than the picture's 19200 pixels"},
      {"out.png", 19'201, Dither::NONE, std::nullopt,
       "cannot convert 'in.rgb': the width 19201 is more than the picture's 19200 pixels"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    Trial run(Bytes(3 * 19'200, 7), c.output);
    run.request.width = c.width;
    run.request.dither = c.dither;
    run.services.claimedLength = c.claimed;
    EXPECT_EQ(run.failure(), c.message);
    EXPECT_TRUE(run.services.writeSizes.empty());
    EXPECT_FALSE(run.services.files.contains(c.output));
  }
}

}  // namespace
}  // namespace ombrett
