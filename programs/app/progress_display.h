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
#include "run_view.h"

namespace ombrett {

inline constexpr const char* IN_LABEL = " In Byte:";
inline constexpr const char* OUT_LABEL = "Out Byte:";
constexpr int COUNTER_COLUMN = 10;

// A counter as shown: a blank where a minus sign would stand, then the digits.
std::string counterText(std::int64_t value);

class ProgressDisplay final : public BatchProgress {
 public:
  explicit ProgressDisplay(Screen& console);

  void printLabels(Labels place = Labels::AFTER_PROMPTS) override;
  void updateCounters(std::int64_t bytesIn, std::int64_t bytesOut) override {
    bytesIn_ = bytesIn;
    bytesOut_ = bytesOut;
  }
  void setNote(std::string note) override { note_ = std::move(note); }
  void rowsPassed() override { labelsShown_ = false; }
  void paintIfDue(Paint when = Paint::WHEN_DUE) override;
  void finish() override;

 private:
  bool fits();
  void paint();
  void printLabelRows();

  Screen& console_;
  const bool live_;
  bool labelsShown_ = false;  // the label rows stand right above the cursor
  std::int64_t bytesIn_ = 0;
  std::int64_t bytesOut_ = 0;
  std::string note_;
  std::optional<Clock::time_point> lastPaint_;
};

}  // namespace ombrett
