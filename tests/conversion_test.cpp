#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <utility>

#include "console_runs.h"
#include "interruption.h"
#include "memory_services.h"
#include "progress_display.h"
#include "test_support.h"

namespace ombrett {
namespace {

using testing::Bytes;

struct Conversion {
  MemoryServices services;
  explicit Conversion(const Bytes& input, const PaletteTable& palette = testing::wellFormedPalette()) {
    services.files["in.rgb"] = input;
    services.files["RGB.PAL"] = testing::toBytes(palette);
    services.typedNames = {"in.rgb", "out.idx"};
  }
  const Bytes& output() { return services.files.at("out.idx"); }
};

TEST(Conversion, DialogueAndOpenOrder) {
  Conversion run(Bytes(9, 0));
  runOnConsole(run.services.all());
  EXPECT_EQ(run.services.transcript,
            "Ombrett 1.00\nFilename to load: in.rgb\nFilename to write: out.idx\n\n"
            " In Byte: 9\nOut Byte: 3\n");
  // The input is opened before the second prompt, the output before the
  // palette, and the output becomes a file only at the close.
  EXPECT_EQ(run.services.events,
            (std::vector<std::string>{"prompt Filename to load: ", "open in.rgb",
                                      "prompt Filename to write: ", "create out.idx", "open RGB.PAL", "close"}));
}

// Input sizes around the chunk's edges, against the reference conversion,
// with the final counters and the writes made: one per pass.
TEST(Conversion, InputSizesAroundChunkEdges) {
  struct Case {
    std::size_t length;
    std::size_t passes;
    std::int64_t lastBytesIn;
  };
  const Case cases[] = {
      {0, 1, 0},         {1, 1, 3},         {2, 1, 3},         {9, 1, 9},           {10, 1, 12},
      {32766, 1, 32766}, {32767, 2, 32769}, {65532, 2, 65532}, {100000, 4, 100002},
  };
  std::mt19937 random(7);
  for (const Case& c : cases) {
    SCOPED_TRACE("length " + std::to_string(c.length));
    const PaletteTable palette = testing::shuffledWellFormedPalette(random);
    const Bytes input = testing::randomBytes(c.length, random);
    Conversion run(input, palette);
    runOnConsole(run.services.all());
    EXPECT_EQ(run.output(), testing::referenceConversion(input, palette));
    EXPECT_EQ(run.output().size(), (c.length + 2) / 3);
    EXPECT_EQ(run.services.writeSizes.size(), c.passes);
    EXPECT_EQ(run.services.rowText(5), IN_LABEL + counterText(c.lastBytesIn));
    EXPECT_EQ(run.services.rowText(6), OUT_LABEL + counterText(static_cast<std::int64_t>(run.output().size())));
  }
}

// A trailing partial pixel is completed with blanks, never with what the
// chunk before left in the buffer.
TEST(Conversion, PartialLastPixelIsCompletedWithBlanks) {
  Bytes input(32767, 255);
  input[32766] = 100;  // the second pass reads this one byte
  Conversion run(input);
  runOnConsole(run.services.all());
  ASSERT_EQ(run.output().size(), 10923u);
  EXPECT_EQ(run.output().back(), testing::onlyMatchingEntry(100, 32, 32, testing::wellFormedPalette()));
  EXPECT_EQ(run.output().front(), 255);
}

TEST(Conversion, PassesWithNoMatchWriteNothing) {
  PaletteTable palette = testing::wellFormedPalette();
  palette[0] = palette[1] = palette[2] = 255;  // nothing carries (0, 0, 0) now
  Conversion run(Bytes(40000, 0), palette);
  runOnConsole(run.services.all());
  EXPECT_EQ(run.output(), Bytes{});
  EXPECT_EQ(run.services.writeSizes, (std::vector<std::size_t>{0, 0}));
  EXPECT_EQ(run.services.rowText(5), " In Byte: 40002");
  EXPECT_EQ(run.services.rowText(6), "Out Byte: 0");
}

// Random sizes, random short reads and random palettes of every kind: the
// output is always that of the plain reference conversion.
TEST(Conversion, PropertyAnyInputAnyReadsAnyPalette) {
  std::mt19937 random(11);
  auto somePalette = [&](int kind) {
    PaletteTable palette{};
    switch (kind) {
      case 0:
        return testing::shuffledWellFormedPalette(random);
      case 1: {  // a few colours, each many times
        const Bytes few = testing::randomBytes(3 * (1 + random() % 5), random);
        for (int j = 0; j < 768; j += 3) {
          const std::size_t pick = 3 * (random() % (few.size() / 3));
          for (int k = 0; k < 3; ++k) palette[j + k] = few[pick + k];
        }
        return palette;
      }
      default:  // anything at all
        for (auto& byte : palette) byte = static_cast<std::uint8_t>(random());
        return palette;
    }
  };
  const std::size_t edges[] = {0, 1, 2, 3, 32765, 32766, 32767, 65532, 65533};
  for (int trial = 0; trial < 60; ++trial) {
    const PaletteTable palette = somePalette(trial % 3);
    const std::size_t length = trial < 18 ? edges[trial % 9] + 32766 * (trial / 9) : random() % 150000;
    const Bytes input = testing::randomBytes(length, random);
    Conversion run(input, palette);
    const int readKind = trial % 4;
    run.services.readSize = [&random, readKind](std::size_t asked) -> std::size_t {
      switch (readKind) {
        case 0:
          return asked;
        case 1:
          return 1 + random() % asked;
        case 2:
          return 1 + random() % 7;
        default:
          return random() % 2 ? asked : 1 + random() % 3000;
      }
    };
    runOnConsole(run.services.all());
    const Bytes expected = testing::referenceConversion(input, palette);
    ASSERT_EQ(run.output(), expected) << "length " << length << ", palette kind " << trial % 3 << ", reads "
                                      << readKind;

    // The same in blocks on several threads, small enough that block and
    // thread boundaries fall everywhere, pixels giving several indices
    // included; the final counters as well. The blocks are read in order by
    // the main thread, or part by part at their offsets by the threads.
    for (const bool readInThreads : {false, true}) {
      ConversionRequest inBlocks;
      // Blocks of one to three units, or cut to one by the room for indices.
      const std::size_t outputRoom = trial % 2 ? 1 : std::size_t{1} << 30;
      inBlocks.tuning = Tuning{2 + trial % 5, 0, 1 + static_cast<std::size_t>(trial % 3), outputRoom};
      Conversion blocks(input, palette);
      blocks.services.readSize = run.services.readSize;
      blocks.services.positionalReads = readInThreads;
      runOnConsole(blocks.services.all(), inBlocks);
      ASSERT_EQ(blocks.output(), expected) << "in blocks: length " << length << ", threads " << 2 + trial % 5
                                           << (readInThreads ? ", read in threads" : ", read in order");
      EXPECT_EQ(blocks.services.transcript, run.services.transcript);
    }
  }
}

// Dithering gives the same bytes on one thread or many: ordered dithering
// takes each pixel's place from its number in the picture, whatever block
// and thread it is matched in; error diffusion runs behind the reading
// thread, in raster order as a wavefront over the matching threads.
TEST(Conversion, DitheringInBlocksAsOnOneThread) {
  std::mt19937 random(13);
  for (const Dither dither :
       {Dither::ORDERED, Dither::FLOYD_STEINBERG, Dither::JARVIS, Dither::STUCKI, Dither::BURKES, Dither::SIERRA,
        Dither::SIERRA2, Dither::SIERRA_LITE, Dither::ATKINSON, Dither::RIEMERSMA}) {
    for (const auto& [width, scan] :
         {std::pair{1, Scan::SERPENTINE}, std::pair{7, Scan::SERPENTINE}, std::pair{333, Scan::SERPENTINE},
          std::pair{4096, Scan::SERPENTINE}, std::pair{1, Scan::RASTER}, std::pair{1027, Scan::RASTER},
          std::pair{4096, Scan::RASTER}}) {
      const Bytes input = testing::randomBytes(3 * 20000 + width % 3, random);
      ConversionRequest plain;
      plain.dither = dither;
      plain.width = width;
      plain.diffusion.scan = scan;
      Conversion one(input);
      runOnConsole(one.services.all(), plain);
      ConversionRequest inBlocks = plain;
      inBlocks.tuning = Tuning{3, 0, 1, 1};
      Conversion many(input);
      many.services.positionalReads = true;  // taken where the source allows
      runOnConsole(many.services.all(), inBlocks);
      ASSERT_EQ(many.output(), one.output()) << "width " << width << ", dithering " << static_cast<int>(dither)
                                             << (scan == Scan::RASTER ? ", raster" : "");
      ASSERT_EQ(one.output().size(), (input.size() + 2) / 3);
    }
  }
}

// Direct binary search gives the same bytes on three and eight threads, in
// blocks of one unit, as on one, by every match: it goes band after band,
// and in each pass over strips of columns in a fixed schedule (a picture
// 700 wide has eleven), before the matching.
TEST(Conversion, SearchOnThreadsAsOnOne) {
  std::mt19937 random(31);
  for (const MatchKind match : {MatchKind::LEVELS, MatchKind::RGB, MatchKind::OKLAB}) {
    for (const int width : {1, 61, 700}) {
      const Bytes input = testing::randomBytes(3 * 5000 + width % 3, random);
      ConversionRequest plain;
      plain.dither = Dither::SEARCH;
      plain.match = match;
      plain.width = width;
      Conversion one(input);
      runOnConsole(one.services.all(), plain);
      ASSERT_EQ(one.output().size(), (input.size() + 2) / 3);
      for (const int threads : {3, 8}) {
        ConversionRequest inBlocks = plain;
        inBlocks.tuning = Tuning{threads, 0, 1, 1};
        Conversion many(input);
        runOnConsole(many.services.all(), inBlocks);
        ASSERT_EQ(many.output(), one.output()) << "width " << width << ", " << threads << " threads";
      }
    }
  }
}

// Positional dithering gives the same bytes on eight threads, in blocks of
// one unit, as on one: a pixel's entry depends on its colour and place
// alone, whichever run's cache holds its plan, of two entries or of four.
// The picture repeats a few colours among random ones, so plans are found
// again in other runs.
TEST(Conversion, PositionalDitheringOnEightThreadsAsOnOne) {
  std::mt19937 random(29);
  const Bytes few = testing::randomBytes(3 * 40, random);
  Bytes input = testing::randomBytes(3 * 60000, random);
  for (std::size_t pixel = 0; pixel < input.size() / 3; pixel += 1 + random() % 3) {
    std::copy_n(few.begin() + 3 * static_cast<std::ptrdiff_t>(random() % 40), 3, input.begin() + 3 * pixel);
  }
  PaletteTable palette{};
  const Bytes colours = testing::randomBytes(palette.size(), random);
  std::copy(colours.begin(), colours.end(), palette.begin());
  for (const MatchKind match : {MatchKind::LEVELS, MatchKind::RGB, MatchKind::OKLAB}) {
    for (const auto& [matrix, planSize] :
         {std::pair{DitherMatrix::BAYER2, 2}, std::pair{DitherMatrix::BAYER16, 2},
          std::pair{DitherMatrix::BLUE_NOISE, 2}, std::pair{DitherMatrix::BAYER2, 4},
          std::pair{DitherMatrix::BAYER8, 3}, std::pair{DitherMatrix::BLUE_NOISE, 4}}) {
      ConversionRequest plain;
      plain.dither = Dither::POSITIONAL;
      plain.ditherMatrix = matrix;
      plain.planSize = planSize;
      plain.match = match;
      plain.width = 333;
      const PaletteTable used = match == MatchKind::LEVELS ? testing::wellFormedPalette() : palette;
      Conversion one(input, used);
      runOnConsole(one.services.all(), plain);
      ConversionRequest inBlocks = plain;
      inBlocks.tuning = Tuning{8, 0, 1, 1};
      Conversion many(input, used);
      runOnConsole(many.services.all(), inBlocks);
      EXPECT_GE(many.services.threadsStarted, 8);
      ASSERT_EQ(many.output(), one.output())
          << static_cast<int>(match) << ", matrix " << static_cast<int>(matrix) << ", plan of " << planSize;
      ASSERT_EQ(one.output().size(), input.size() / 3);
    }
  }
}

// Matching by the nearest entry costs enough a pixel that smaller pictures
// are matched on threads than by levels: a picture of 300 KB is, one of
// 200 KB is not (the cells are made on threads for any), by levels neither;
// the bytes are those of one thread.
TEST(Conversion, NearestEntryOnThreadsFromSmallerPictures) {
  std::mt19937 random(19);
  const auto threadsFor = [&random](MatchKind match, std::size_t length) {
    const Bytes input = testing::randomBytes(length, random);
    ConversionRequest request;
    request.match = match;
    request.tuning.threads = 3;
    Conversion many(input);
    runOnConsole(many.services.all(), request);
    request.tuning.threads = 1;
    Conversion one(input);
    runOnConsole(one.services.all(), request);
    EXPECT_EQ(many.output(), one.output());
    return many.services.threadsStarted;
  };
  EXPECT_EQ(threadsFor(MatchKind::RGB, 300'000), threadsFor(MatchKind::RGB, 200'000) + 3);
  EXPECT_EQ(threadsFor(MatchKind::OKLAB, 300'000), threadsFor(MatchKind::OKLAB, 200'000) + 3);
  EXPECT_EQ(threadsFor(MatchKind::LEVELS, 300'000), 0);
}

// A read that fails on one of the threads ends the run with its own
// message, once, and the output is never put in place.
TEST(Conversion, AReadFailingOnAThreadEndsTheRun) {
  std::mt19937 random(17);
  Conversion run(testing::randomBytes(200'000, random));
  run.services.positionalReads = true;
  run.services.readAtFailsFrom = 150'000;
  ConversionRequest inBlocks;
  inBlocks.tuning = Tuning{4, 0, 2, 1};
  try {
    runOnConsole(run.services.all(), inBlocks);
    FAIL() << "the failed read went unnoticed";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "cannot read input 'in.rgb': Input/output error");
  }
  EXPECT_FALSE(run.services.closed);
  EXPECT_FALSE(run.services.files.contains("out.idx"));
}

// What an interruption would say, told to the interruption as the run goes:
// the first message while converting (or where the run stopped), the second
// once the output is complete.
TEST(Conversion, TellsWhatAnInterruptionWouldInterrupt) {
  struct Case {
    const char* what;
    std::function<void(MemoryServices&)> arrange;
    std::string whileConverting, afterConverting, failure;
  };
  const Case cases[] = {
      {"a new output", [](MemoryServices&) {}, "while converting 'in.rgb'; no file 'out.idx' was made",
       "after converting 'in.rgb'; 'out.idx' is complete", ""},
      {"an existing output", [](MemoryServices& s) { s.files["out.idx"] = Bytes{1}; },
       "while converting 'in.rgb'; 'out.idx' is left as it was", "after converting 'in.rgb'; 'out.idx' is complete",
       ""},
      {"no names", [](MemoryServices& s) { s.typedNames = {}; }, "at the prompt 'Filename to load'", "",
       "end of input at the prompt 'Filename to load'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Conversion run(Bytes(9, 0));
    c.arrange(run.services);
    std::string failure;
    try {
      runOnConsole(run.services.all());
    } catch (const Error& e) {
      failure = e.what();
    }
    EXPECT_EQ(failure, c.failure);
    EXPECT_EQ(interruption::messages().first, c.whileConverting);
    EXPECT_EQ(interruption::messages().second, c.afterConverting);
  }
}

TEST(Conversion, PaletteLongerThanTheTableIsReadByItsFirstBytes) {
  Bytes palette = testing::toBytes(testing::wellFormedPalette());
  palette.resize(2000, 0);
  Conversion run(Bytes{200, 100, 30});
  run.services.files["RGB.PAL"] = palette;
  runOnConsole(run.services.all());
  EXPECT_EQ(run.output(), Bytes{168});
}

// A failure before the conversion ends the run with its message where the
// dialogue stands, before anything is written; no output file is made.
TEST(Conversion, FailuresBeforeTheConversionLeaveNoOutput) {
  const std::vector<std::string> bothNames{"prompt Filename to load: ", "open in.rgb",
                                           "prompt Filename to write: ", "create out.idx", "open RGB.PAL"};
  struct Case {
    const char* what;
    std::function<void(MemoryServices&)> arrange;
    std::string message;
    std::vector<std::string> events;
  };
  const Case cases[] = {
      {"no input",
       [](MemoryServices& s) { s.files.erase("in.rgb"); },
       "cannot open input 'in.rgb': No such file or directory",
       {"prompt Filename to load: ", "open in.rgb"}},  // no second prompt
      {"no palette", [](MemoryServices& s) { s.files.erase("RGB.PAL"); },
       "cannot open palette 'RGB.PAL' in /memory: No such file or directory (name one with --palette)", bothNames},
      {"a short palette", [](MemoryServices& s) { s.files["RGB.PAL"] = Bytes(100, 0); },
       "cannot use palette 'RGB.PAL': it holds 100 bytes, 768 are needed", bothNames},
      {"one name only",
       [](MemoryServices& s) { s.typedNames = {"in.rgb"}; },
       "end of input at the prompt 'Filename to write'",
       {"prompt Filename to load: ", "open in.rgb", "prompt Filename to write: "}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Conversion run(Bytes(9, 0));
    c.arrange(run.services);
    try {
      runOnConsole(run.services.all());
      ADD_FAILURE() << "the run went on";
    } catch (const Error& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
    EXPECT_EQ(run.services.events, c.events);
    EXPECT_FALSE(run.services.closed);
    EXPECT_FALSE(run.services.files.contains("out.idx"));
  }
}

}  // namespace
}  // namespace ombrett
