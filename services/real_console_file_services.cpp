#include "services/real_console_file_services.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "services/interruption.h"
#include "services/line_editor.h"

namespace ombrett {
namespace {

// A terminal where the cursor can be moved: standard output is a terminal
// and TERM names one that understands cursor controls.
bool isCapableTerminal() {
  const char* term = std::getenv("TERM");
  return isatty(STDOUT_FILENO) && term != nullptr && *term != '\0' && std::strcmp(term, "dumb") != 0;
}

void writeAll(int fd, std::string_view bytes, const char* what) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      throw Error(std::string("cannot write ") + what + ": " + std::strerror(errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
}

// Where a message places the reader: "at the prompt 'Filename to load'",
// the prompt without its colon and blank.
std::string atPrompt(std::string_view prompt) {
  std::string name(prompt);
  while (!name.empty() && (name.back() == ' ' || name.back() == ':')) name.pop_back();
  return "at the prompt " + quoted(name);
}

}  // namespace

RealConsoleFileServices::RealConsoleFileServices()
    : live_(isCapableTerminal()),
      echoNames_(!(isatty(STDIN_FILENO) && isatty(STDOUT_FILENO))),
      editNames_(!echoNames_ && lineEditingAvailable()) {
  interruption::install();
}

RealConsoleFileServices::~RealConsoleFileServices() {
  // Reached with channels still open only when the run failed: the output
  // object removes its unfinished file. What the console still holds goes
  // out first, so the transcript stands complete above the error message.
  closeInputs();
  try {
    flushConsole();
  } catch (const Error&) {
    // Standard output is gone; the message still reaches standard error.
  }
}

void RealConsoleFileServices::printLine(std::string_view text) {
  pending_.append(text);
  pending_ += '\n';
  ++row_;
}

std::string RealConsoleFileServices::readLineAfterPrompt(std::string_view prompt) {
  if (editNames_) return readEditedName(prompt);
  pending_.append(prompt);
  flushConsole();
  interruption::setActivity(atPrompt(prompt));
  for (;;) {
    const auto lineEnd = typed_.find('\n');
    if (lineEnd != std::string::npos) {
      std::string line = typed_.substr(0, lineEnd);
      typed_.erase(0, lineEnd + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      // No file name holds a NUL byte; cut there, it would name another file.
      if (line.find('\0') != std::string::npos) {
        throw Error("the name " + atPrompt(prompt) + " holds a NUL byte");
      }
      if (echoNames_) {
        pending_ += line + '\n';
      } else {
        interruption::setLineOpen(false);  // the terminal echoed the line end
      }
      ++row_;  // the line end, whether the terminal echoed it or we wrote it
      interruption::setActivity("");
      return line;
    }
    char block[4096];
    const ssize_t got = ::read(STDIN_FILENO, block, sizeof block);
    if (got < 0) {
      if (errno == EINTR) continue;
      throw Error(std::string("cannot read standard input: ") + std::strerror(errno));
    }
    if (got == 0) {
      // A last line without a line end still counts; nothing at all does not.
      if (typed_.empty()) {
        if (echoNames_) pending_ += '\n';
        flushConsole();
        throw Error("end of input " + atPrompt(prompt));
      }
      typed_ += '\n';
      continue;
    }
    typed_.append(block, static_cast<std::size_t>(got));
  }
}

std::string RealConsoleFileServices::readEditedName(std::string_view prompt) {
  flushConsole();
  interruption::setActivity(atPrompt(prompt));
  interruption::setLineOpen(true);
  const std::optional<std::string> line = readEditedLine(std::string(prompt));
  interruption::setActivity("");
  if (!line) {
    printLine("");  // end the prompt's line before the message
    flushConsole();
    throw Error("end of input " + atPrompt(prompt));
  }
  interruption::setLineOpen(false);
  ++row_;  // the line end that the editor echoed
  return *line;
}

void RealConsoleFileServices::placeCursor(std::optional<int> row, int column) {
  if (!live_) return;  // a transcript never carries escape sequences
  if (row && *row != row_) {
    const int distance = *row - row_;
    pending_ += "\x1b[" + std::to_string(distance < 0 ? -distance : distance) + (distance < 0 ? 'A' : 'B');
    row_ = *row;
  }
  pending_ += "\x1b[" + std::to_string(column) + 'G';
}

void RealConsoleFileServices::flushConsole() {
  std::string bytes;
  bytes.swap(pending_);
  if (bytes.empty()) return;
  // Whole or not at all: an interruption never cuts an escape sequence.
  const interruption::Deferred deferred;
  writeAll(STDOUT_FILENO, bytes, "standard output");
  interruption::setLineOpen(bytes.back() != '\n');
}

RealConsoleFileServices::InputFile& RealConsoleFileServices::input(Channel channel) {
  return inputs_.at(static_cast<std::size_t>(channel));
}

const char* RealConsoleFileServices::roleOf(Channel channel) const {
  return channel == PALETTE_CHANNEL ? "palette" : "input";
}

void RealConsoleFileServices::refuseOutputOverInput(const InputFile& file, Channel channel) const {
  if (!output_ || !file.regular || output_->replaces() != file.identity) return;
  throw Error("cannot write output " + quoted(outputName_) + ": it is the same file as the " + roleOf(channel) + " " +
              quoted(file.name));
}

void RealConsoleFileServices::openInput(const std::string& name, Channel channel) {
  InputFile& file = input(channel);
  const std::string what = std::string("cannot open ") + roleOf(channel);
  file.name = name;
  file.fd = open(name.c_str(), O_RDONLY | O_CLOEXEC);
  if (file.fd < 0) throw systemError(what, name, errno);
  struct stat status;
  if (fstat(file.fd, &status) != 0) throw systemError(what, name, errno);
  if (S_ISDIR(status.st_mode)) throw systemError(what, name, EISDIR);
  file.regular = S_ISREG(status.st_mode);
  file.identity = FileIdentity{status.st_dev, status.st_ino};
  refuseOutputOverInput(file, channel);
}

void RealConsoleFileServices::openOutput(const std::string& name, Channel) {
  outputName_ = name;
  output_ = std::make_unique<OutputFile>(name);
  for (Channel channel : {INPUT_CHANNEL, PALETTE_CHANNEL}) {
    if (input(channel).fd >= 0) refuseOutputOverInput(input(channel), channel);
  }
  const std::string outcome = output_->isDirect() ? " into " + quoted(name) : "; " + quoted(name) + " is left as it was";
  interruption::setActivity("while converting " + quoted(input(INPUT_CHANNEL).name) + outcome);
}

std::size_t RealConsoleFileServices::read(Channel channel, std::span<std::uint8_t> into) {
  InputFile& file = input(channel);
  if (file.readAheadBegin == file.readAheadEnd && !file.atEnd) {
    if (!file.readAhead) file.readAhead.emplace(READ_AHEAD_BYTES);
    ssize_t got;
    do {
      got = ::read(file.fd, file.readAhead->data(), READ_AHEAD_BYTES);
    } while (got < 0 && errno == EINTR);
    if (got < 0) throw systemError(std::string("cannot read ") + roleOf(channel), file.name, errno);
    file.readAheadBegin = 0;
    file.readAheadEnd = static_cast<std::size_t>(got);
    if (got == 0) file.atEnd = true;
  }
  const std::size_t count = std::min(into.size(), file.readAheadEnd - file.readAheadBegin);
  std::copy_n(file.readAhead->data() + file.readAheadBegin, count, into.data());
  file.readAheadBegin += count;
  file.position += static_cast<std::int64_t>(count);
  return count;
}

bool RealConsoleFileServices::endOfFile(Channel channel) {
  InputFile& file = input(channel);
  if (file.atEnd || !file.regular) return file.atEnd;
  if (file.readAheadBegin < file.readAheadEnd) return false;
  // A regular file's length is asked afresh, so one that grows while it is
  // read is read to its new end.
  struct stat status;
  if (fstat(file.fd, &status) != 0) throw systemError(std::string("cannot read ") + roleOf(channel), file.name, errno);
  return file.position >= status.st_size;
}

void RealConsoleFileServices::write(Channel, std::span<const std::uint8_t> bytes) { output_->write(bytes); }

void RealConsoleFileServices::closeChannels() {
  closeInputs();
  output_->commit();
  output_.reset();
  interruption::setActivity("");
}

void RealConsoleFileServices::closeInputs() {
  for (InputFile& file : inputs_) {
    if (file.fd >= 0) close(file.fd);
    file.fd = -1;
  }
}

}  // namespace ombrett
