#include "services/real_console_file_services.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <vector>

#include "services/interruption.h"
#include "services/line_editor.h"

namespace ombrett {

RealConsoleFileServices::RealConsoleFileServices(const TerminalDecision& terminal)
    : terminal_(terminal), writer_(terminal) {
  interruption::install(terminal.consoleFd, terminal.terminal);
}

RealConsoleFileServices::~RealConsoleFileServices() {
  // Reached with channels still open only when the run failed: the output
  // object removes its unfinished file. What the console still holds goes
  // out first, so the transcript stands complete above the error message.
  closeInputs();
  try {
    flushConsole();
  } catch (const Error&) {
    // The console is gone; the message still reaches standard error.
  }
}

void RealConsoleFileServices::printLine(std::string_view text) {
  pending_.append(text);
  pending_ += '\n';
  ++row_;
}

std::optional<ConsoleSize> RealConsoleFileServices::consoleSize() {
  return terminal_.live ? terminalSize(terminal_.consoleFd) : std::nullopt;
}

bool RealConsoleFileServices::takeConsoleDisturbed() { return interruption::takeDisturbed(); }

std::optional<std::string> RealConsoleFileServices::readLineAfterPrompt(std::string_view prompt) {
  if (terminal_.editNames) return readEditedName(prompt);
  pending_.append(prompt);
  flushConsole();
  const std::optional<std::string> line = readPlainLine();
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

std::optional<std::string> RealConsoleFileServices::readEditedName(std::string_view prompt) {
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

std::optional<std::string> RealConsoleFileServices::readPlainLine() {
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
      throw Error(std::string("cannot read standard input: ") + std::strerror(errno));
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

void RealConsoleFileServices::tellInterruption(const std::string& whileRunning, const std::string& onceComplete) {
  interruption::setMessages(whileRunning, onceComplete);
}

void RealConsoleFileServices::placeCursor(std::optional<int> row, int column) {
  if (!terminal_.live) return;  // a transcript never carries escape sequences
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
  writer_.write(bytes);
  interruption::setLineOpen(bytes.back() != '\n');
}

RealConsoleFileServices::InputFile& RealConsoleFileServices::input(Channel channel) {
  return inputs_.at(static_cast<std::size_t>(channel));
}

const char* RealConsoleFileServices::roleOf(Channel channel) const {
  return channel == PALETTE_CHANNEL ? "palette" : "input";
}

void RealConsoleFileServices::refuseOutputOver(const FileIdentity& output, const std::string& outputName) const {
  for (Channel channel : {INPUT_CHANNEL, PALETTE_CHANNEL}) {
    const InputFile& file = inputs_.at(channel);
    if (file.fd < 0 || file.identity != output) continue;
    throw Error("cannot write output " + quoted(outputName) + ": it is the same file as the " + roleOf(channel) + " " +
                quoted(file.name));
  }
}

std::string RealConsoleFileServices::folderOf(const std::string& name) {
  const std::string folder = folderPart(name);
  if (folder.front() == '/') return folder;
  std::vector<char> here(PATH_MAX + 1);
  if (getcwd(here.data(), here.size()) == nullptr) return folder;
  return folder == "." ? std::string(here.data()) : std::string(here.data()) + "/" + folder;
}

void RealConsoleFileServices::openInput(const std::string& name, Channel channel) {
  InputFile& file = input(channel);
  file.name = name;
  file.fd = open(name.c_str(), O_RDONLY | O_CLOEXEC);
  if (file.fd < 0) throw systemError(std::string("cannot open ") + roleOf(channel), name, errno);
  openedInput(file, channel);
}

void RealConsoleFileServices::openStandardInput(Channel channel) {
  InputFile& file = input(channel);
  file.name = "standard input";
  file.fd = STDIN_FILENO;
  file.ownsFd = false;
  openedInput(file, channel);
}

void RealConsoleFileServices::openedInput(InputFile& file, Channel channel) {
  const std::string what = std::string("cannot open ") + roleOf(channel);
  struct stat status;
  if (fstat(file.fd, &status) != 0) throw systemError(what, file.name, errno);
  if (S_ISDIR(status.st_mode)) throw systemError(what, file.name, EISDIR);
  file.regular = S_ISREG(status.st_mode);
  file.identity = FileIdentity{status.st_dev, status.st_ino};
  if (output_) refuseOutputOver(output_->identity(), output_->name());
}

OutputKind RealConsoleFileServices::openOutput(const std::string& name, Channel) {
  // Before the open: opening a named pipe that this program reads would
  // find its own reading end and never end.
  if (const auto before = identityOf(name)) refuseOutputOver(*before, name);
  output_ = std::make_unique<OutputFile>(name);
  refuseOutputOver(output_->identity(), name);
  return output_->kind();
}

void RealConsoleFileServices::openStandardOutput(Channel) {
  output_ = std::make_unique<OutputFile>(OutputFile::StandardOutput{});
  refuseOutputOver(output_->identity(), output_->name());
}

std::size_t RealConsoleFileServices::read(Channel channel, std::span<std::uint8_t> into) {
  InputFile& file = input(channel);
  if (file.readAheadBegin == file.readAheadEnd && !file.atEnd && into.size() >= READ_AHEAD_BYTES) {
    // A large read goes straight into the caller's buffer: no copy.
    const std::size_t got = readFromFile(file, channel, into);
    file.position += static_cast<std::int64_t>(got);
    return got;
  }
  if (file.readAheadBegin == file.readAheadEnd && !file.atEnd) {
    if (!file.readAhead) file.readAhead.emplace(READ_AHEAD_BYTES);
    file.readAheadBegin = 0;
    file.readAheadEnd = readFromFile(file, channel, {file.readAhead->data(), READ_AHEAD_BYTES});
  }
  const std::size_t count = std::min(into.size(), file.readAheadEnd - file.readAheadBegin);
  std::copy_n(file.readAhead->data() + file.readAheadBegin, count, into.data());
  file.readAheadBegin += count;
  file.position += static_cast<std::int64_t>(count);
  return count;
}

std::size_t RealConsoleFileServices::readFromFile(InputFile& file, Channel channel, std::span<std::uint8_t> into) {
  ssize_t got;
  do {
    got = ::read(file.fd, into.data(), into.size());
  } while (got < 0 && errno == EINTR);
  if (got < 0) throw systemError(std::string("cannot read ") + roleOf(channel), file.name, errno);
  if (got == 0) file.atEnd = true;
  return static_cast<std::size_t>(got);
}

bool RealConsoleFileServices::canReadAt(Channel channel) {
  const InputFile& file = input(channel);
  // Standard input may have been read before, so its byte 0 is not the image's.
  return file.regular && file.ownsFd;
}

std::size_t RealConsoleFileServices::readAt(Channel channel, std::int64_t offset, std::span<std::uint8_t> into) {
  const InputFile& file = input(channel);
  std::size_t got = 0;
  while (got < into.size()) {
    const ssize_t more = pread(file.fd, into.data() + got, into.size() - got, offset + static_cast<std::int64_t>(got));
    if (more < 0 && errno == EINTR) continue;
    if (more < 0) throw systemError(std::string("cannot read ") + roleOf(channel), file.name, errno);
    if (more == 0) break;
    got += static_cast<std::size_t>(more);
  }
  return got;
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

std::optional<std::int64_t> RealConsoleFileServices::inputLength(Channel channel) {
  const InputFile& file = input(channel);
  struct stat status;
  if (!file.regular || fstat(file.fd, &status) != 0) return std::nullopt;
  return status.st_size;
}

void RealConsoleFileServices::warn(const std::string& text) {
  flushConsole();  // the warning stands below what the console showed
  std::fprintf(stderr, "ombrett: warning: %s\n", text.c_str());
  std::fflush(stderr);
}

bool RealConsoleFileServices::inputReady(Channel channel) {
  const InputFile& file = input(channel);
  if (file.regular || file.atEnd || file.readAheadBegin < file.readAheadEnd) return true;
  pollfd ready{file.fd, POLLIN, 0};
  return poll(&ready, 1, 0) > 0;
}

void RealConsoleFileServices::write(Channel, std::span<const std::uint8_t> bytes) { output_->write(bytes); }

void RealConsoleFileServices::closeChannels() {
  closeInputs();
  output_->commit();
  output_.reset();
}

void RealConsoleFileServices::closeInputs() {
  for (InputFile& file : inputs_) {
    if (file.fd >= 0 && file.ownsFd) close(file.fd);
    file.fd = -1;
  }
}

}  // namespace ombrett
