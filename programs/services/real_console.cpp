#include "real_console.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "errors.h"
#include "interruption.h"
#include "line_editor.h"
#include "text.h"

namespace ombrett {

RealConsole::RealConsole(const TerminalDecision& terminal) : terminal_(terminal), writer_(terminal) {
  interruption::install(terminal.consoleFd, terminal.terminal);
}

RealConsole::~RealConsole() {
  try {
    flushConsole();
  } catch (const Error&) {
    // The console is gone; the message still reaches standard error.
  }
}

void RealConsole::printLine(std::string_view text) {
  pending_.append(text);
  pending_ += '\n';
  ++row_;
}

std::optional<ConsoleSize> RealConsole::consoleSize() {
  return terminal_.live ? terminalSize(terminal_.consoleFd) : std::nullopt;
}

bool RealConsole::rowsMayHaveMoved() { return interruption::takeDisturbed(); }

std::optional<std::string> RealConsole::readLineAfterPrompt(std::string_view prompt) {
  if (terminal_.editNames) return readEditedName(prompt);
  pending_.append(prompt);
  flushConsole();
  std::optional<std::string> line = readPlainLine();
  if (terminal_.echoNames) {
    // Escaped, so that a piped name cannot move the cursor or clear the screen.
    if (line) pending_ += shown(*line);
    pending_ += '\n';
  } else {
    interruption::setLineOpen(false);  // the terminal echoed the line end
  }
  ++row_;  // the line end, whether the terminal echoed it or we wrote it
  flushConsole();
  return line;
}

std::optional<std::string> RealConsole::readEditedName(std::string_view prompt) {
  flushConsole();
  interruption::setLineOpen(true);
  const std::optional<std::string> line = readEditedLine(std::string(prompt));
  if (!line) {
    printLine("");  // end the prompt's line before the message
    flushConsole();
    return std::nullopt;
  }
  interruption::setLineOpen(false);
  ++row_;  // the line end that the editor echoed
  return expandHome(*line);
}

std::optional<std::string> RealConsole::readPlainLine() {
  // One byte at a time, so that not a byte past the line end is taken from
  // standard input: the next reader (another run, or the image itself on
  // the same pipe) finds everything after it.
  std::string line;
  bool any = false;
  for (;;) {
    char byte;
    const ssize_t got = ::read(STDIN_FILENO, &byte, 1);
    if (got < 0) {
      if (errno == EINTR) continue;
      throw Error("cannot read standard input: " + reason(errno));
    }
    if (got == 0) break;  // a last line without a line end still counts
    any = true;
    if (byte == '\n') break;
    line += byte;
  }
  if (!any) return std::nullopt;
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

void RealConsole::placeCursor(std::optional<int> row, int column) {
  if (!terminal_.live) return;  // a transcript never carries escape sequences
  if (row && *row != row_) {
    const int distance = *row - row_;
    pending_ += "\x1b[" + std::to_string(distance < 0 ? -distance : distance) + (distance < 0 ? 'A' : 'B');
    row_ = *row;
  }
  pending_ += "\x1b[" + std::to_string(column) + 'G';
}

void RealConsole::flushConsole() {
  std::string bytes;
  bytes.swap(pending_);
  if (bytes.empty()) return;
  writer_.write(bytes);
  interruption::setLineOpen(bytes.back() != '\n');
}

void RealConsole::warn(const std::string& text) {
  flushConsole();  // the warning stands below what the console showed
  std::fprintf(stderr, "ombrett: warning: %s\n", text.c_str());
  std::fflush(stderr);
}

void RealConsole::tellFailure(const std::string& text) {
  flushConsole();
  std::fprintf(stderr, "ombrett: %s\n", text.c_str());
  std::fflush(stderr);
}

}  // namespace ombrett
