#include "progress_display.h"

#include <algorithm>

namespace ombrett {

std::string counterText(std::int64_t value) {
  std::string text = " ";
  text += std::to_string(value);
  return text;
}

ProgressDisplay::ProgressDisplay(Screen& console) : console_(console), live_(console.canRewriteInPlace()) {}

void ProgressDisplay::printLabels(Labels place) {
  if (place == Labels::AFTER_PROMPTS) console_.printLine("");
  console_.rowsMayHaveMoved();  // whatever came before, the rows start here
  if (live_ && fits()) printLabelRows();
  console_.flushConsole();
}

void ProgressDisplay::printLabelRows() {
  console_.printLine(IN_LABEL);
  console_.printLine(OUT_LABEL);
  labelsShown_ = true;
}

// Rewriting in place needs a label and its counter on one row, and room
// for both label rows above the cursor's.
bool ProgressDisplay::fits() {
  const auto size = console_.consoleSize();
  if (!size) return true;
  const std::size_t counter = std::max(counterText(bytesIn_).size(), counterText(bytesOut_).size() + note_.size());
  return size->rows >= 3 && static_cast<std::size_t>(size->columns) >= COUNTER_COLUMN - 1 + counter + 1;
}

void ProgressDisplay::paintIfDue(Paint when) {
  if (!live_) return;
  const auto now = console_.now();
  if (when == Paint::WHEN_DUE && lastPaint_ && now - *lastPaint_ < PAINT_INTERVAL) return;
  lastPaint_ = now;
  paint();
}

void ProgressDisplay::finish() {
  if (live_) paint();
  if (labelsShown_) return;
  console_.printLine(IN_LABEL + counterText(bytesIn_));
  console_.printLine(OUT_LABEL + counterText(bytesOut_) + note_);
  console_.flushConsole();
}

void ProgressDisplay::paint() {
  // After a stop or a resize the rows painted before may have moved, or the
  // shell may have written below them: the labels start again on fresh rows.
  if (console_.rowsMayHaveMoved()) labelsShown_ = false;
  if (!fits()) {
    labelsShown_ = false;
    return;
  }
  if (!labelsShown_) printLabelRows();
  // The cursor rests on the row below "Out Byte:", so the label rows are the
  // two above it, wherever scrolling has moved them.
  const int row = console_.cursorRow();
  console_.placeCursor(row - 2, COUNTER_COLUMN);
  console_.printLine(counterText(bytesIn_));
  console_.placeCursor(std::nullopt, COUNTER_COLUMN);
  console_.printLine(counterText(bytesOut_) + note_);
  console_.flushConsole();
}

}  // namespace ombrett
