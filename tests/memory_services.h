// Console, files and threads in memory: a screen of rows with a cursor,
// typed names queued in advance, files in a map, and failures at a chosen
// byte. The output becomes a file only when the channels are closed, as on
// disk.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "errors.h"
#include "palette_files.h"
#include "services.h"

namespace ombrett {

using Bytes = std::vector<std::uint8_t>;

class MemoryServices final : public Console, public Files, public Threads {
 public:
  // A screen of `height` rows of `width` columns, the cursor on `startRow`.
  explicit MemoryServices(bool live = false, int height = 24, int width = 80, int startRow = 1);

  // --- what the test sets up -------------------------------------------
  std::deque<std::string> typedNames;
  std::map<std::string, Bytes> files;
  // The folders that makeFolders was asked for; a name holds no folders.
  std::set<std::string> folders;
  // How many bytes a read delivers when asked for `asked`; all by default.
  std::function<std::size_t(std::size_t asked)> readSize;
  // Whether a named input can be read at any offset (a regular file on disk),
  // and where such reads start to fail as a failing disk's would (EIO).
  bool positionalReads = false;
  std::optional<std::int64_t> readAtFailsFrom;
  // Where ordered reads of the input and writes of the output fail, as a
  // failing disk's (EIO) or a full one's (ENOSPC) would: at that byte.
  std::optional<std::int64_t> readFailsFrom;
  std::optional<std::int64_t> writeFailsFrom;
  // The input's length as the file system tells it, where that is not the
  // bytes it gives (a file cut short or grown while it is read).
  std::optional<std::int64_t> claimedLength;
  // How many more threads the system lets the run start.
  int threadsAllowed = 1 << 20;
  // How many threads the run started. Both are read once the run is over;
  // while it runs, threads may start others (a batch's pictures, each
  // making its cells on threads), so start() takes them under a lock.
  int threadsStarted = 0;
  // Called first on every thread the run starts, before its work.
  std::function<void()> onThreadStart;
  // Called whenever the console is flushed, as a real one sends its text.
  std::function<void()> onFlush;
  // How far the clock moves at every question.
  Clock::duration clockStep{};
  // Set to say that the rows may have moved (a stop and continue, a resize).
  bool disturbed = false;
  // What the standard streams hold: the input's bytes, the output's.
  Bytes standardInput, standardOutput;

  // --- what the test reads back ----------------------------------------
  std::vector<std::string> screen;  // screen[0] is row 1
  std::string transcript;           // every text shown, in order
  std::vector<std::string> events;  // prompts, opens, writes and the close
  std::vector<std::size_t> writeSizes;
  std::vector<std::string> warnings;
  std::vector<std::string> failures;  // told as the run went on
  int cursorMoves = 0;
  bool closed = false;
  // The row as printed, without the blanks behind its text.
  std::string rowText(int row) const;

  bool canRewriteInPlace() const override { return live_; }
  void printLine(std::string_view text) override;
  std::optional<ConsoleSize> consoleSize() override;
  bool rowsMayHaveMoved() override { return std::exchange(disturbed, false); }
  std::optional<std::string> readLineAfterPrompt(std::string_view prompt) override;
  int cursorRow() override { return row_; }
  void placeCursor(std::optional<int> row, int column) override;
  void flushConsole() override {
    if (onFlush) onFlush();
  }
  Clock::time_point now() override;

  void openInput(const std::string& name, Channel channel) override;
  std::string folderOf(const std::string&) override { return "/memory"; }
  void openStandardInput(Channel channel) override;
  OutputKind openOutput(const std::string& name, Channel channel) override;
  void openStandardOutput(Channel channel) override;
  std::size_t read(Channel channel, std::span<std::uint8_t> into) override;
  bool readsAtAnyOffset(Channel channel) override { return positionalReads && inputs_.at(channel).name != "-"; }
  std::size_t readAt(Channel channel, std::int64_t offset, std::span<std::uint8_t> into) override;
  bool endOfFile(Channel channel) override;
  bool inputReady(Channel) override { return true; }
  std::optional<std::int64_t> inputLength(Channel channel) override {
    if (channel == INPUT_CHANNEL && claimedLength) return claimedLength;
    return static_cast<std::int64_t>(contents(inputs_.at(channel).name).size());
  }
  void warn(const std::string& text) override { warnings.push_back(text); }
  void tellFailure(const std::string& text) override { failures.push_back(text); }
  void write(Channel channel, std::span<const std::uint8_t> bytes) override;
  void closeChannels() override;
  void makeFolders(const std::string& folder) override {
    events.push_back("make " + folder);
    folders.insert(folder);
  }
  std::jthread start(std::function<void(std::stop_token)> work) override;

  // All three, as the program holds them.
  ConsoleServices all() { return {*this, *this, *this}; }

 private:
  void put(std::string_view text);
  void lineEnd();

  const Bytes& contents(const std::string& name) const;

  bool live_;
  int height_;
  int width_;
  int row_;
  int column_ = 1;
  Clock::time_point clock_{};
  struct OpenInput {
    std::string name;
    std::size_t position = 0;
    bool sawEnd = false;
  };
  std::map<int, OpenInput> inputs_;
  std::optional<std::string> outputName_;
  std::string outputRole_ = "output";
  Bytes output_;
  std::optional<std::pair<std::string, Bytes>> header_;  // HEADER_CHANNEL's name and bytes
  std::mutex threadsLock_;                               // guards threadsAllowed and threadsStarted in start()
};

// The palette that the readers find in a file's bytes, the file named `name`,
// each read of it giving `piece` bytes at most.
Palette readPaletteFile(const Bytes& file, const std::string& name, std::size_t piece = SIZE_MAX);

}  // namespace ombrett
