#include "terminal.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "errors.h"
#include "interruption.h"
#include "line_editor.h"

namespace ombrett {
namespace {

// TERM names a terminal that understands cursor controls.
bool cursorControls() {
  const char* term = std::getenv("TERM");  // NOLINT(concurrency-mt-unsafe): nothing sets the environment
  return term != nullptr && *term != '\0' && std::strcmp(term, "dumb") != 0;
}

// The bytes of an escape sequence begun in `sent` and not ended there,
// taken from `rest`: what the terminal still needs to make sense of it. A
// sequence is ESC, '[', parameters, then one final byte from '@' to '~'.
std::string_view unendedEscape(std::string_view sent, std::string_view rest) {
  const auto escape = sent.rfind('\x1b');
  if (escape == std::string_view::npos) return {};
  const std::size_t total = sent.size() + rest.size();
  auto byteAt = [&](std::size_t at) { return at < sent.size() ? sent[at] : rest[at - sent.size()]; };
  std::size_t at = escape + 2;
  while (at < total && !(byteAt(at) >= 0x40 && byteAt(at) <= 0x7e)) ++at;
  const std::size_t end = std::min(at + 1, total);
  if (end <= sent.size()) return {};
  return rest.substr(0, end - sent.size());
}

}  // namespace

TerminalDecision decideTerminal(ConsoleUse use) {
  TerminalDecision decision;
  switch (use) {
    case ConsoleUse::DIALOGUE: {
      decision.consoleFd = STDOUT_FILENO;
      decision.terminal = isatty(STDOUT_FILENO);
      decision.live = decision.terminal && cursorControls();
      const bool typedAtTerminal = decision.terminal && isatty(STDIN_FILENO);
      decision.editNames = typedAtTerminal && canEditLines();
      decision.echoNames = !typedAtTerminal;
      break;
    }
    case ConsoleUse::COUNTERS:
    case ConsoleUse::COUNTERS_STDERR: {
      // The counters are shown only where they can be live; elsewhere a
      // run from the command line prints nothing on success.
      const int fd = use == ConsoleUse::COUNTERS ? STDOUT_FILENO : STDERR_FILENO;
      if (isatty(fd) && cursorControls()) {
        decision.consoleFd = fd;
        decision.terminal = decision.live = true;
      }
      break;
    }
    case ConsoleUse::SILENT:
      break;
  }
  return decision;
}

std::optional<ConsoleSize> terminalSize(int fd) {
  winsize size{};
  if (fd < 0 || ioctl(fd, TIOCGWINSZ, &size) != 0 || size.ws_row == 0 || size.ws_col == 0) return std::nullopt;
  return ConsoleSize{size.ws_row, size.ws_col};
}

ConsoleWriter::ConsoleWriter(const TerminalDecision& decision) : fd_(decision.consoleFd) {
  if (!decision.terminal || fd_ < 0) return;
  // A description of the terminal of our own, so that making it
  // non-blocking changes nothing for the shell that shares the terminal.
  char name[4096];
  if (ttyname_r(fd_, name, sizeof name) == 0)
    nonBlocking_.reset(open(name, O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
}

void ConsoleWriter::write(std::string_view bytes) {
  if (fd_ < 0) return;
  if (nonBlocking_) {
    writeToTerminal(bytes);
    return;
  }
  const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
  if (const int error = writeAll(fd_, {data, bytes.size()}))
    throw Error("cannot write to the console: " + reason(error));
}

void ConsoleWriter::writeToTerminal(std::string_view bytes) {
  while (!bytes.empty()) {
    // The wait is where a signal gets through: nothing is held here.
    pollfd ready{nonBlocking_.get(), POLLOUT, 0};
    if (poll(&ready, 1, -1) < 0 && errno != EINTR) {
      throw Error("cannot write to the console: " + reason(errno));
    }
    const interruption::SignalsHeld held;
    const ssize_t written = ::write(nonBlocking_.get(), bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      throw Error("cannot write to the console: " + reason(errno));
    }
    const std::string_view sent = bytes.substr(0, static_cast<std::size_t>(written));
    bytes.remove_prefix(sent.size());
    interruption::setConsoleRemainder(unendedEscape(sent, bytes));
  }
}

}  // namespace ombrett
