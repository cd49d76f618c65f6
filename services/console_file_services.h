// The converter's only way to the console and to its files. The converter
// calls these operations and nothing of the operating system itself, so the
// same driver runs against the real terminal and disk or against the
// in-memory services of the tests.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

#include "services/output_file.h"
#include "services/terminal.h"

namespace ombrett {

// Every failure of a console or file operation is thrown as an Error whose
// text says what failed, on which file and why; the program's entry prints
// it after "ombrett: " and exits with status 1.
struct Error : std::runtime_error {
  using std::runtime_error::runtime_error;
};
// A failure the system reported, with its error number kept, so that a
// caller can say it again in words of its own.
struct SystemError : Error {
  SystemError(const std::string& text, int number) : Error(text), errorNumber(number) {}
  int errorNumber;
};

// The small numbers that name the open files.
enum Channel : int {
  INPUT_CHANNEL = 1,
  OUTPUT_CHANNEL = 2,
  PALETTE_CHANNEL = 3,
};

using Clock = std::chrono::steady_clock;

// Text as the console shows it: control bytes (C0, DEL, and C1 in UTF-8) and
// bytes that are not UTF-8 as \xNN, letters of every script as they are.
std::string shown(std::string_view text);
// A file name as messages show it: shown, in single quotes, and cut with a
// marker after a few hundred bytes.
std::string quoted(std::string_view name);
// "WHAT 'NAME': the system's reason for errorNumber".
SystemError systemError(std::string_view what, std::string_view name, int errorNumber);

class ConsoleFileServices {
 public:
  virtual ~ConsoleFileServices() = default;

  // --- console ---------------------------------------------------------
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
  virtual bool takeConsoleDisturbed() = 0;
  // Shows the prompt unchanged and returns the line typed after it, without
  // its line end; nothing at the end of input.
  virtual std::optional<std::string> readLineAfterPrompt(std::string_view prompt) = 0;
  // What an interruption says it interrupted, after "interrupted by
  // SIGINT": `whileRunning` until the output is complete, `onceComplete`
  // from then on.
  virtual void tellInterruption(const std::string& whileRunning, const std::string& onceComplete = "") = 0;
  // Rows and columns count from 1. The row numbering is the console's own;
  // only differences between rows mean anything to the caller.
  virtual int cursorRow() = 0;
  // Places the cursor; a row left out keeps the cursor's row.
  virtual void placeCursor(std::optional<int> row, int column) = 0;
  // One line on standard error: "ombrett: warning: " and the text.
  virtual void warn(const std::string& text) = 0;
  // Sends what the console holds back to the screen.
  virtual void flushConsole() = 0;
  virtual Clock::time_point now() = 0;

  // --- files -----------------------------------------------------------
  // The folder that a relative name is looked up in, for messages.
  virtual std::string folderOf(const std::string& name) = 0;
  // Opens an existing file for reading; never creates one. Refuses a file
  // that the output already open is.
  virtual void openInput(const std::string& name, Channel channel) = 0;
  virtual void openStandardInput(Channel channel) = 0;
  // Opens the file that the conversion writes. What is written there becomes
  // the file of that name only when the channels are closed without error.
  // Refuses a file that an open input is.
  virtual OutputKind openOutput(const std::string& name, Channel channel) = 0;
  virtual void openStandardOutput(Channel channel) = 0;
  // Reads up to into.size() bytes at the channel's current position into the
  // front of `into` and moves the position past them. Returns the count; a
  // read may deliver fewer bytes than asked, and 0 only at the end of input.
  virtual std::size_t read(Channel channel, std::span<std::uint8_t> into) = 0;
  // True where the input can also be read at any offset, by several threads
  // at once: a regular file opened by name, whose byte 0 is the image's.
  virtual bool canReadAt(Channel channel) = 0;
  // Reads the bytes from `offset` on into `into`, all of them unless the
  // file ends first; returns the count. The channel's position stays where
  // it is. Safe to call from several threads at once.
  virtual std::size_t readAt(Channel channel, std::int64_t offset, std::span<std::uint8_t> into) = 0;
  // True once the reads have reached the end of the file: after a read that
  // found nothing, and after one that ended at the last byte of a file whose
  // length is known.
  virtual bool endOfFile(Channel channel) = 0;
  // The input's length in bytes where it is a regular file.
  virtual std::optional<std::int64_t> inputLength(Channel channel) = 0;
  // True where a read would find bytes without waiting for them: always for
  // a regular file, for a pipe only while it holds some.
  virtual bool inputReady(Channel channel) = 0;
  // Writes all the bytes at the channel's current position.
  virtual void write(Channel channel, std::span<const std::uint8_t> bytes) = 0;
  // Closes every channel; the output file is complete when this returns.
  virtual void closeChannels() = 0;
};

}  // namespace ombrett
