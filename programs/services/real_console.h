// The console on the real terminal, or wherever the terminal decision sends
// its text.
#pragma once

#include <string>

#include "console.h"
#include "terminal.h"

namespace ombrett {

class RealConsole final : public Console {
 public:
  // Installs the interruption handlers, which write to the same console.
  explicit RealConsole(const TerminalDecision& terminal);
  // What the console still holds goes out, so that the transcript stands
  // complete above an error message.
  ~RealConsole() override;

  bool canRewriteInPlace() const override { return terminal_.live; }
  void printLine(std::string_view text) override;
  std::optional<ConsoleSize> consoleSize() override;
  bool rowsMayHaveMoved() override;
  std::optional<std::string> readLineAfterPrompt(std::string_view prompt) override;
  int cursorRow() override { return row_; }
  void placeCursor(std::optional<int> row, int column) override;
  void warn(const std::string& text) override;
  void tellFailure(const std::string& text) override;
  void flushConsole() override;
  Clock::time_point now() override { return Clock::now(); }

 private:
  std::optional<std::string> readEditedName(std::string_view prompt);
  std::optional<std::string> readPlainLine();

  const TerminalDecision terminal_;
  ConsoleWriter writer_;
  int row_ = 1;  // rows counted since start; only differences matter
  std::string pending_;
};

}  // namespace ombrett
