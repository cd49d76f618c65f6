// The services on the real terminal and disk.
#pragma once

#include <array>
#include <memory>
#include <optional>
#include <string>

#include "services/console_file_services.h"
#include "services/output_file.h"
#include "services/page_buffer.h"
#include "services/terminal.h"

namespace ombrett {

// Reads go to the file system in blocks of this size, whatever the caller
// asks for: far fewer system calls for the same bytes.
constexpr std::size_t READ_AHEAD_BYTES = 256 << 10;

class RealConsoleFileServices final : public ConsoleFileServices {
 public:
  explicit RealConsoleFileServices(const TerminalDecision& terminal);
  ~RealConsoleFileServices() override;

  bool canRewriteInPlace() const override { return terminal_.live; }
  void printLine(std::string_view text) override;
  std::optional<ConsoleSize> consoleSize() override;
  bool takeConsoleDisturbed() override;
  std::optional<std::string> readLineAfterPrompt(std::string_view prompt) override;
  void tellInterruption(const std::string& whileRunning, const std::string& onceComplete) override;
  int cursorRow() override { return row_; }
  void placeCursor(std::optional<int> row, int column) override;
  void flushConsole() override;
  Clock::time_point now() override { return Clock::now(); }

  std::string folderOf(const std::string& name) override;
  void openInput(const std::string& name, Channel channel) override;
  void openStandardInput(Channel channel) override;
  OutputKind openOutput(const std::string& name, Channel channel) override;
  void openStandardOutput(Channel channel) override;
  std::size_t read(Channel channel, std::span<std::uint8_t> into) override;
  bool canReadAt(Channel channel) override;
  std::size_t readAt(Channel channel, std::int64_t offset, std::span<std::uint8_t> into) override;
  bool endOfFile(Channel channel) override;
  bool inputReady(Channel channel) override;
  std::optional<std::int64_t> inputLength(Channel channel) override;
  void warn(const std::string& text) override;
  void write(Channel channel, std::span<const std::uint8_t> bytes) override;
  void closeChannels() override;

 private:
  struct InputFile {
    std::string name;
    int fd = -1;
    bool ownsFd = true;
    bool regular = false;
    bool atEnd = false;
    FileIdentity identity{};
    std::int64_t position = 0;  // bytes delivered to the caller
    std::optional<PageBuffer> readAhead;
    std::size_t readAheadBegin = 0;
    std::size_t readAheadEnd = 0;
  };

  std::optional<std::string> readEditedName(std::string_view prompt);
  std::optional<std::string> readPlainLine();
  void openedInput(InputFile& file, Channel channel);
  InputFile& input(Channel channel);
  const char* roleOf(Channel channel) const;
  // Throws where the output is the same file as an open input.
  void refuseOutputOver(const FileIdentity& output, const std::string& outputName) const;
  // One read of the file, into `into`; notes the end of the file.
  std::size_t readFromFile(InputFile& file, Channel channel, std::span<std::uint8_t> into);
  void closeInputs();

  const TerminalDecision terminal_;
  ConsoleWriter writer_;
  int row_ = 1;  // rows counted since start; only differences matter
  std::string pending_;
  std::array<InputFile, 4> inputs_;  // indexed by channel
  std::unique_ptr<OutputFile> output_;
};

}  // namespace ombrett
