#include "converter/progress_display.h"

#include <gtest/gtest.h>

#include <chrono>

#include "converter/conversion.h"
#include "memory_services.h"
#include "test_support.h"

namespace ombrett {
namespace {

using std::chrono::milliseconds;
using testing::Bytes;

TEST(CounterText, BlankBeforeNonNegativeNumbers) {
  EXPECT_EQ(counterText(0), " 0");
  EXPECT_EQ(counterText(100002), " 100002");
  EXPECT_EQ(counterText(4294967299), " 4294967299");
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
  EXPECT_EQ(screen.rows(1, 6),
            (std::vector<std::string>{"Filename to load: in.rgb", "Filename to write: out.idx", "", " In Byte:",
                                      "Out Byte:", ""}));
  for (std::int64_t bytesIn = 3; bytesIn <= 300; bytesIn += 3) {
    screen.display.updateCounters(bytesIn, bytesIn / 3);
    screen.display.paintIfDue();
  }
  screen.display.finish();
  EXPECT_EQ(screen.rows(1, 6),
            (std::vector<std::string>{"Filename to load: in.rgb", "Filename to write: out.idx", "",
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
  screen.display.finish();  // the final values always appear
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
    runConversion(services.all());
  }
};

TEST(ProgressDisplay, CountersThroughAConversion) {
  const PaletteTable palette = testing::wellFormedPalette();
  {
    LiveConversion run(Bytes(3, 0), palette);
    EXPECT_EQ(run.paints.back(), std::make_pair(std::string(" In Byte: 3"), std::string("Out Byte: 1")));
  }
  {
    LiveConversion run(Bytes(100000, 7), palette);
    ASSERT_GE(run.paints.size(), 4u);
    EXPECT_EQ(run.paints.front(), std::make_pair(std::string(" In Byte: 32766"), std::string("Out Byte: 10922")));
    EXPECT_EQ(run.paints.back(), std::make_pair(std::string(" In Byte: 100002"), std::string("Out Byte: 33334")));
  }
  {
    LiveConversion run(Bytes{}, palette);  // nothing walked: 0 and 0
    EXPECT_EQ(run.paints.back(), std::make_pair(std::string(" In Byte: 0"), std::string("Out Byte: 0")));
  }
  {
    PaletteTable none = palette;
    none[0] = none[1] = none[2] = 255;  // (0, 0, 0) carried by no entry
    LiveConversion run(Bytes(3, 0), none);
    EXPECT_EQ(run.paints.back(), std::make_pair(std::string(" In Byte: 3"), std::string("Out Byte: 0")));
  }
}

// "Out Byte:" counts the bytes really produced, also when a pixel yields
// several: two entries carry (0, 0, 0) here.
TEST(ProgressDisplay, OutputCounterIsTheBytesProduced) {
  PaletteTable palette = testing::wellFormedPalette();
  palette[3] = palette[4] = palette[5] = 0;
  LiveConversion run(Bytes(32769, 0), palette);
  ASSERT_GE(run.paints.size(), 2u);
  EXPECT_EQ(run.paints.front(), std::make_pair(std::string(" In Byte: 32766"), std::string("Out Byte: 21844")));
  EXPECT_EQ(run.paints.back(), std::make_pair(std::string(" In Byte: 32769"), std::string("Out Byte: 21846")));
  EXPECT_EQ(run.services.files.at("out.idx").size(), 21846u);
}

}  // namespace
}  // namespace ombrett
