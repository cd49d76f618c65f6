// The two progress counters beside " In Byte:" and "Out Byte:". On a
// terminal they are rewritten in place from column 10 of the label rows,
// found from the cursor's row at every paint; elsewhere, or while the
// terminal is too small to hold them, the label rows are written once, at
// the end, with the final counts.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "console.h"

namespace ombrett {

inline constexpr const char* IN_LABEL = " In Byte:";
inline constexpr const char* OUT_LABEL = "Out Byte:";
constexpr int COUNTER_COLUMN = 10;
// Counters change far faster than anyone can read them; painting them more
// often than this would only slow the conversion down.
constexpr auto PAINT_INTERVAL = std::chrono::microseconds(1'000'000 / 30);

// A counter as shown: a blank where a minus sign would stand, then the digits.
std::string counterText(std::int64_t value);

class ProgressDisplay {
 public:
  explicit ProgressDisplay(Console& console);

  // The label rows, after an empty line that parts them from the prompts.
  void printLabels(bool afterPrompts = true);
  // The counts so far: the next paint shows them.
  void updateCounters(std::int64_t bytesIn, std::int64_t bytesOut) {
    bytesIn_ = bytesIn;
    bytesOut_ = bytesOut;
    console_.countsUpdated(bytesIn, bytesOut);
  }
  // Text shown after the output's counter, such as "(3 of 40 pictures)".
  void setNote(std::string note) { note_ = std::move(note); }
  // Text was written below the label rows: the next paint starts them afresh.
  void rowsPassed() { labelsShown_ = false; }
  // Paints the latest counters unless the last paint was too recent, or at
  // once when the run is about to wait for its input.
  void paintIfDue(bool aboutToWait = false);
  // Shows the final counters, whenever the last paint was.
  void finish();

 private:
  bool fits();
  void paint();
  void printLabelRows();

  Console& console_;
  const bool live_;
  bool labelsShown_ = false;  // the label rows stand right above the cursor
  std::int64_t bytesIn_ = 0;
  std::int64_t bytesOut_ = 0;
  std::string note_;
  std::optional<Clock::time_point> lastPaint_;
};

}  // namespace ombrett
