#include "progress_display.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>

#include "console_runs.h"
#include "memory_services.h"
#include "test_support.h"

namespace ombrett {
namespace {

using std::chrono::milliseconds;
using testing::Bytes;

TEST(CounterText, BlankBeforeNonNegativeNumbers) {
  const std::pair<std::int64_t, const char*> cases[] = {{0, " 0"}, {100002, " 100002"}, {4294967299, " 4294967299"}};
  for (const auto& [count, text] : cases) EXPECT_EQ(counterText(count), text) << count;
}

// A live console of `height` rows on which the banner and prompts have been
// printed, the labels next.
struct Screen {
  MemoryServices console;
  ProgressDisplay display;
  explicit Screen(int height = 24, int startRow = 1) : console(true, height, 80, startRow), display(console) {
    console.clockStep = milliseconds(50);  // every paint is due
    console.printLine("Ombrett 1.00");
    console.printLine("Filename to load: in.rgb");
    console.printLine("Filename to write: out.idx");
    display.printLabels();
  }
  std::vector<std::string> rows(int from, int to) const {
    std::vector<std::string> texts;
    for (int row = from; row <= to; ++row) texts.push_back(console.rowText(row));
    return texts;
  }
};

TEST(ProgressDisplay, LabelsAloneUntilTheFirstPaintThenCountersBesideThem) {
  Screen screen;
  EXPECT_EQ(screen.rows(4, 7), (std::vector<std::string>{"", " In Byte:", "Out Byte:", ""}));
  EXPECT_EQ(screen.console.cursorRow(), 7);

  screen.display.updateCounters(3, 1);
  screen.display.paintIfDue();
  EXPECT_EQ(screen.rows(5, 6), (std::vector<std::string>{" In Byte: 3", "Out Byte: 1"}));
  EXPECT_EQ(screen.console.cursorRow(), 7);  // back below the labels

  screen.display.updateCounters(32766, 10922);
  screen.display.paintIfDue();
  screen.display.updateCounters(32769, 10923);
  screen.display.finish();
  EXPECT_EQ(screen.rows(5, 7), (std::vector<std::string>{" In Byte: 32769", "Out Byte: 10923", ""}));
  EXPECT_EQ(screen.console.cursorRow(), 7);
}

TEST(ProgressDisplay, LabelsPrintedOnTheBottomRowScrollOnceAndTheCountersStillLandBesideThem) {
  Screen screen(6);  // "Out Byte:" ends on the bottom row and scrolls the text up
  EXPECT_EQ(screen.rows(1, 6), (std::vector<std::string>{"Filename to load: in.rgb", "Filename to write: out.idx", "",
                                                         " In Byte:", "Out Byte:", ""}));
  for (std::int64_t bytesIn = 3; bytesIn <= 300; bytesIn += 3) {
    screen.display.updateCounters(bytesIn, bytesIn / 3);
    screen.display.paintIfDue();
  }
  screen.display.finish();
  EXPECT_EQ(screen.rows(1, 6), (std::vector<std::string>{"Filename to load: in.rgb", "Filename to write: out.idx", "",
                                                         " In Byte: 300", "Out Byte: 100", ""}));
}

TEST(ProgressDisplay, PaintsNoMoreOftenThanThirtyTimesASecond) {
  Screen screen;
  screen.console.clockStep = milliseconds(1);
  const int movesBefore = screen.console.cursorMoves;
  for (int i = 1; i <= 1000; ++i) {  // one second of questions to the clock
    screen.display.updateCounters(3 * i, i);
    screen.display.paintIfDue();
  }
  const int paints = (screen.console.cursorMoves - movesBefore) / 2;
  EXPECT_GE(paints, 29);
  EXPECT_LE(paints, 31);
  EXPECT_NE(screen.console.rowText(5), " In Byte: 3000");  // the last values fell between paints
  screen.display.finish();                                 // the final values always appear
  EXPECT_EQ(screen.rows(5, 6), (std::vector<std::string>{" In Byte: 3000", "Out Byte: 1000"}));
}

TEST(ProgressDisplay, TranscriptHasTheLabelRowsOnceAtTheEnd) {
  MemoryServices console;  // not a terminal
  ProgressDisplay display(console);
  display.printLabels();
  display.updateCounters(9, 3);
  display.paintIfDue();
  display.finish();
  EXPECT_EQ(console.transcript, "\n In Byte: 9\nOut Byte: 3\n");
  EXPECT_EQ(console.cursorMoves, 0);
}

// The counters as the driver feeds them, one paint after every pass.
struct LiveConversion {
  MemoryServices services{true, 24, 80};
  std::vector<std::pair<std::string, std::string>> paints;
  LiveConversion(const Bytes& input, const PaletteTable& palette) {
    services.files["in.rgb"] = input;
    services.files["RGB.PAL"] = testing::toBytes(palette);
    services.typedNames = {"in.rgb", "out.idx"};
    services.clockStep = milliseconds(50);
    services.onFlush = [this] {
      if (services.cursorMoves > 0) paints.emplace_back(services.rowText(5), services.rowText(6));
    };
    runOnConsole(services.all());
  }
};

// The first paint after the first pass and the last one with the final
// counters; "Out Byte:" counts the bytes really produced, also when a pixel
// yields several or none.
TEST(ProgressDisplay, CountersThroughAConversion) {
  using Paint = std::pair<std::string, std::string>;
  const PaletteTable wellFormed = testing::wellFormedPalette();
  PaletteTable noBlack = wellFormed;
  noBlack[0] = noBlack[1] = noBlack[2] = 255;  // (0, 0, 0) carried by no entry
  PaletteTable twoBlacks = wellFormed;
  twoBlacks[3] = twoBlacks[4] = twoBlacks[5] = 0;  // entries 0 and 1 carry (0, 0, 0)
  struct Case {
    const char* what;
    Bytes input;
    const PaletteTable& palette;
    std::size_t paints;          // at least
    std::optional<Paint> first;  // where there are several passes
    Paint last;
    std::size_t outputBytes;
  };
  const Case cases[] = {
      {"one pixel", Bytes(3, 0), wellFormed, 1, std::nullopt, {" In Byte: 3", "Out Byte: 1"}, 1},
      {"four passes",
       Bytes(100000, 7),
       wellFormed,
       4,
       Paint{" In Byte: 32766", "Out Byte: 10922"},
       {" In Byte: 100002", "Out Byte: 33334"},
       33334},
      {"nothing walked", Bytes{}, wellFormed, 1, std::nullopt, {" In Byte: 0", "Out Byte: 0"}, 0},
      {"a pixel that no entry carries", Bytes(3, 0), noBlack, 1, std::nullopt, {" In Byte: 3", "Out Byte: 0"}, 0},
      {"pixels that two entries carry",
       Bytes(32769, 0),
       twoBlacks,
       2,
       Paint{" In Byte: 32766", "Out Byte: 21844"},
       {" In Byte: 32769", "Out Byte: 21846"},
       21846},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LiveConversion run(c.input, c.palette);
    ASSERT_GE(run.paints.size(), c.paints);
    if (c.first) {
      EXPECT_EQ(run.paints.front(), *c.first);
    }
    EXPECT_EQ(run.paints.back(), c.last);
    EXPECT_EQ(run.services.files.at("out.idx").size(), c.outputBytes);
  }
}

}  // namespace
}  // namespace ombrett
