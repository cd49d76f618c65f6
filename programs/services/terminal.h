// The one decision about the console: where its text goes, whether that is a
// live terminal whose cursor can be moved, and whether names are typed at a
// terminal with line editing. Made once at start and handed to the console,
// the interruption handler and the line editor alike.
#pragma once

#include <optional>
#include <string_view>

#include "console.h"
#include "descriptors.h"

namespace ombrett {

enum class ConsoleUse {
  DIALOGUE,         // banner, prompts and counters on standard output
  COUNTERS,         // the counters alone, on standard output
  COUNTERS_STDERR,  // the counters alone, on standard error (the output is standard output)
  SILENT,           // nothing at all
};

struct TerminalDecision {
  int consoleFd = -1;      // where the console's text goes; -1 for nowhere
  bool terminal = false;   // that is a terminal
  bool live = false;       // and the cursor can be moved to rewrite counters in place
  bool editNames = false;  // names are typed at a terminal, with line editing
  bool echoNames = false;  // the typed name is not echoed by a terminal: write it
};

TerminalDecision decideTerminal(ConsoleUse use);

// The terminal's size as it is now; nothing where it cannot be told.
std::optional<ConsoleSize> terminalSize(int fd);

// Writes to the console. On a terminal the writes never block with the
// signals held, so an interruption always gets through, and an escape
// sequence cut by a slow terminal is left for the handler to finish.
class ConsoleWriter {
 public:
  explicit ConsoleWriter(const TerminalDecision& decision);
  ConsoleWriter(const ConsoleWriter&) = delete;
  ConsoleWriter& operator=(const ConsoleWriter&) = delete;
  // Throws Error when the console cannot be written.
  void write(std::string_view bytes);

 private:
  void writeToTerminal(std::string_view bytes);
  int fd_;
  UniqueFd nonBlocking_;  // a description of the terminal of our own, never blocking
};

}  // namespace ombrett
