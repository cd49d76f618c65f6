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

namespace ombrett {

// Every failure of a console or file operation is thrown as an Error whose
// text says what failed, on which file and why; the program's entry prints
// it after "ombrett: " and exits with status 1.
struct Error : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The small numbers that name the open files.
enum Channel : int {
  INPUT_CHANNEL = 1,
  OUTPUT_CHANNEL = 2,
  PALETTE_CHANNEL = 3,
};

using Clock = std::chrono::steady_clock;

// A file name as messages show it: in single quotes, control bytes escaped.
std::string quoted(std::string_view name);
// "WHAT 'NAME': the system's reason for errorNumber".
Error systemError(std::string_view what, std::string_view name, int errorNumber);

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
  // Shows the prompt unchanged and returns the line typed after it, without
  // its line end. End of input before a name throws.
  virtual std::string readLineAfterPrompt(std::string_view prompt) = 0;
  // Rows and columns count from 1. The row numbering is the console's own;
  // only differences between rows mean anything to the caller.
  virtual int cursorRow() = 0;
  // Places the cursor; a row left out keeps the cursor's row.
  virtual void placeCursor(std::optional<int> row, int column) = 0;
  // Sends what the console holds back to the screen.
  virtual void flushConsole() = 0;
  virtual Clock::time_point now() = 0;

  // --- files -----------------------------------------------------------
  // Opens an existing file for reading; never creates one.
  virtual void openInput(const std::string& name, Channel channel) = 0;
  // Opens the file that the conversion writes. What is written there becomes
  // the file of that name only when the channels are closed without error.
  virtual void openOutput(const std::string& name, Channel channel) = 0;
  // Reads up to into.size() bytes at the channel's current position into the
  // front of `into` and moves the position past them. Returns the count; a
  // read may deliver fewer bytes than asked, and 0 only at the end of input.
  virtual std::size_t read(Channel channel, std::span<std::uint8_t> into) = 0;
  // True once the reads have reached the end of the file: after a read that
  // found nothing, and after one that ended at the last byte of a file whose
  // length is known.
  virtual bool endOfFile(Channel channel) = 0;
  // Writes all the bytes at the channel's current position.
  virtual void write(Channel channel, std::span<const std::uint8_t> bytes) = 0;
  // Closes every channel; the output file is complete when this returns.
  virtual void closeChannels() = 0;
};

}  // namespace ombrett
