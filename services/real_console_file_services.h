// The services on the real terminal and disk.
#pragma once

#include <array>
#include <memory>
#include <optional>
#include <string>

#include "services/console_file_services.h"
#include "services/output_file.h"
#include "services/page_buffer.h"

namespace ombrett {

// Reads go to the file system in blocks of this size, whatever the caller
// asks for: far fewer system calls for the same bytes.
constexpr std::size_t READ_AHEAD_BYTES = 256 << 10;

class RealConsoleFileServices final : public ConsoleFileServices {
 public:
  RealConsoleFileServices();
  ~RealConsoleFileServices() override;

  bool canRewriteInPlace() const override { return live_; }
  void printLine(std::string_view text) override;
  std::string readLineAfterPrompt(std::string_view prompt) override;
  int cursorRow() override { return row_; }
  void placeCursor(std::optional<int> row, int column) override;
  void flushConsole() override;
  Clock::time_point now() override { return Clock::now(); }

  void openInput(const std::string& name, Channel channel) override;
  void openOutput(const std::string& name, Channel channel) override;
  std::size_t read(Channel channel, std::span<std::uint8_t> into) override;
  bool endOfFile(Channel channel) override;
  void write(Channel channel, std::span<const std::uint8_t> bytes) override;
  void closeChannels() override;

 private:
  struct InputFile {
    std::string name;
    int fd = -1;
    bool regular = false;
    bool atEnd = false;
    FileIdentity identity{};
    std::int64_t position = 0;  // bytes delivered to the caller
    std::optional<PageBuffer> readAhead;
    std::size_t readAheadBegin = 0;
    std::size_t readAheadEnd = 0;
  };

  std::string readEditedName(std::string_view prompt);
  InputFile& input(Channel channel);
  const char* roleOf(Channel channel) const;
  void refuseOutputOverInput(const InputFile& file, Channel channel) const;
  void closeInputs();

  bool live_;       // the cursor can be moved: counters are rewritten in place
  bool echoNames_;  // the typed name is not echoed by a terminal: write it
  bool editNames_;  // names are typed at a terminal, with line editing
  int row_ = 1;     // rows counted since start; only differences matter
  std::string pending_;
  std::string typed_;  // standard input read ahead of the current line
  std::array<InputFile, 4> inputs_;  // indexed by channel
  std::string outputName_;
  std::unique_ptr<OutputFile> output_;
};

}  // namespace ombrett
