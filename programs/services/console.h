// The console, in the three parts that its users take: the warnings that a
// run tells, the prompts that the dialogue asks at, and the screen that the
// counters are painted on. Real on a terminal, in memory for the tests.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace ombrett {

using Clock = std::chrono::steady_clock;

struct ConsoleSize {
  int rows;
  int columns;
};

// What a run tells on standard error as it goes.
class Warnings {
 public:
  virtual ~Warnings() = default;
  // One line on standard error: "ombrett: warning: " and the text.
  virtual void warn(const std::string& text) = 0;
  // One line on standard error, "ombrett: " and the text: a failure that the
  // run goes on after, as a batch does after a picture that failed.
  virtual void tellFailure(const std::string& text) { warn(text); }
  // One line on standard error, "ombrett: " and the text: what a run made,
  // where it tells it there.
  virtual void tellResult(const std::string& text) { tellFailure(text); }
};

// The dialogue's side: lines shown, and names typed after a prompt.
class Prompts {
 public:
  virtual ~Prompts() = default;
  // The text at the cursor, then a line end to column 1 of the next row.
  virtual void printLine(std::string_view text) = 0;
  // Shows the prompt unchanged and returns the line typed after it, without
  // its line end; nothing at the end of input.
  virtual std::optional<std::string> readLineAfterPrompt(std::string_view prompt) = 0;
};

// The counters' side: rows written and rewritten in place, paced by the clock.
class Screen {
 public:
  virtual ~Screen() = default;
  // True where the cursor can be moved to rewrite text in place (a real
  // terminal); elsewhere the console is a plain transcript and the cursor
  // operations are never needed.
  virtual bool canRewriteInPlace() const = 0;
  // The text at the cursor, then a line end to column 1 of the next row.
  virtual void printLine(std::string_view text) = 0;
  // The console's size where it is a terminal that can tell it.
  virtual std::optional<ConsoleSize> consoleSize() = 0;
  // True once after something else may have written to the terminal or
  // moved its rows (the program was stopped and continued, or resized).
  virtual bool rowsMayHaveMoved() = 0;
  // Rows and columns count from 1. The row numbering is the console's own;
  // only differences between rows mean anything to the caller.
  virtual int cursorRow() = 0;
  // Places the cursor; a row left out keeps the cursor's row.
  virtual void placeCursor(std::optional<int> row, int column) = 0;
  // Sends what the console holds back to the screen.
  virtual void flushConsole() = 0;
  virtual Clock::time_point now() = 0;
};

// The whole console, as the program holds it; the prompts and the screen
// print their lines in the same place.
class Console : public Warnings, public Prompts, public Screen {
 public:
  void printLine(std::string_view text) override = 0;
};

}  // namespace ombrett
