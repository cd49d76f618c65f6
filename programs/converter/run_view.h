// What a run shows and asks on the console, as the program above the
// converter gives it: the dialogue that asks for the names, and the
// counters of bytes in and out. The converter only calls them.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace ombrett {

// Counters change far faster than anyone can read them; painting them more
// often than this would only slow the conversion down.
constexpr auto PAINT_INTERVAL = std::chrono::microseconds(1'000'000 / 30);

// Where the label rows stand: after the dialogue's prompts, an empty line
// between, or first.
enum class Labels { AFTER_PROMPTS, FIRST };
// When the counters are painted: once the last paint is old enough, or at
// once, as the run is about to wait for its input.
enum class Paint { WHEN_DUE, NOW };

// The counters of a run, or of a batch's pictures together.
class Progress {
 public:
  virtual ~Progress() = default;
  // The counters' place.
  virtual void printLabels(Labels place) = 0;
  // The counts so far: the next paint shows them.
  virtual void updateCounters(std::int64_t bytesIn, std::int64_t bytesOut) = 0;
  // Paints the latest counters unless the last paint was too recent.
  virtual void paintIfDue(Paint when) = 0;
  // Shows the final counters, whenever the last paint was.
  virtual void finish() = 0;
};

// The counters of a batch's pictures together, with a note beside them.
class BatchProgress : public Progress {
 public:
  // Text shown after the output's counter, such as "(3 of 40 pictures)".
  virtual void setNote(std::string note) = 0;
  // Text was written below the label rows: the next paint starts them afresh.
  virtual void rowsPassed() = 0;
};

// The names asked for where the command line gives none. Each throws Error
// at the end of input or for a name that no file can have.
class Dialogue {
 public:
  virtual ~Dialogue() = default;
  virtual void showBanner() = 0;
  // The input's name, asked for first so that a wrong input is told before
  // the output is asked for; then the output's.
  virtual std::string askInput() = 0;
  virtual std::string askOutput() = 0;
};

// What a conversion is given to show and ask: a dialogue only where the
// request names no files.
struct RunView {
  Progress& progress;
  Dialogue* dialogue = nullptr;
};

}  // namespace ombrett
