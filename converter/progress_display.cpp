#include "converter/progress_display.h"

namespace ombrett {

std::string counterText(std::int64_t value) {
  std::string text = value < 0 ? "" : " ";
  text += std::to_string(value);
  return text;
}

ProgressDisplay::ProgressDisplay(ConsoleFileServices& console)
    : console_(console), live_(console.canRewriteInPlace()) {}

void ProgressDisplay::printLabels() {
  console_.printLine("");
  if (live_) {
    console_.printLine(IN_LABEL);
    console_.printLine(OUT_LABEL);
  }
  console_.flushConsole();
}

void ProgressDisplay::paintIfDue() {
  if (!live_) return;
  const auto now = console_.now();
  if (lastPaint_ && now - *lastPaint_ < PAINT_INTERVAL) return;
  lastPaint_ = now;
  paint();
}

void ProgressDisplay::finish() {
  if (live_) {
    paint();
    return;
  }
  console_.printLine(IN_LABEL + counterText(bytesIn_));
  console_.printLine(OUT_LABEL + counterText(bytesOut_));
  console_.flushConsole();
}

void ProgressDisplay::paint() {
  // The cursor rests on the row below "Out Byte:", so the label rows are the
  // two above it, wherever scrolling has moved them.
  const int row = console_.cursorRow();
  console_.placeCursor(row - 2, COUNTER_COLUMN);
  console_.printLine(counterText(bytesIn_));
  console_.placeCursor(std::nullopt, COUNTER_COLUMN);
  console_.printLine(counterText(bytesOut_));
  console_.flushConsole();
}

}  // namespace ombrett
