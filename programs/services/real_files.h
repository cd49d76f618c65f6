// The files on the real disk: inputs read through a read-ahead buffer or at
// any offset, the output replaced as output_file describes.
#pragma once

#include <array>
#include <memory>
#include <optional>
#include <string>

#include "descriptors.h"
#include "files.h"
#include "output_file.h"
#include "page_buffer.h"

namespace ombrett {

// Reads go to the file system in blocks of this size, whatever the caller
// asks for: far fewer system calls for the same bytes.
constexpr std::size_t READ_AHEAD_BYTES = 256 << 10;

class RealFiles final : public Files {
 public:
  // With `later`, an output's folder is synced by whoever holds it, once
  // for many outputs.
  explicit RealFiles(FolderSyncs* later = nullptr) : later_(later) {}
  // Reached with channels still open only when the run failed: the output
  // removes its unfinished file.
  ~RealFiles() override = default;

  std::string folderOf(const std::string& name) override;
  void openInput(const std::string& name, Channel channel) override;
  void openStandardInput(Channel channel) override;
  OutputKind openOutput(const std::string& name, Channel channel) override;
  void openStandardOutput(Channel channel) override;
  std::size_t read(Channel channel, std::span<std::uint8_t> into) override;
  bool readsAtAnyOffset(Channel channel) override;
  std::size_t readAt(Channel channel, std::int64_t offset, std::span<std::uint8_t> into) override;
  bool endOfFile(Channel channel) override;
  bool inputReady(Channel channel) override;
  std::optional<std::int64_t> inputLength(Channel channel) override;
  void write(Channel channel, std::span<const std::uint8_t> bytes) override;
  void closeChannels() override;
  std::optional<FileIdentity> identityOf(const std::string& name) override;
  std::optional<FilePlace> placeOf(const std::string& name) override;
  int folderProblem(const std::string& folder) override;
  std::optional<int> conversionsOpenAtOnce(int outputsEach) override;
  int foldersProblem(const std::string& folder) override;
  bool leadsWithin(const std::string& folder, const std::string& root) override;
  std::optional<FilePlace> folderPlaceOf(const std::string& folder) override;
  void makeFolders(const std::string& folder) override;

 private:
  struct InputFile {
    std::string name;
    UniqueFd owned;  // empty for standard input, which is not ours to close
    int fd = -1;
    bool regular = false;
    bool atEnd = false;
    FileIdentity identity{};
    std::int64_t start = 0;     // where the file stood when opened
    std::int64_t position = 0;  // bytes delivered to the caller
    std::optional<PageBuffer> readAhead;
    std::size_t readAheadBytes = 0;  // its size
    std::size_t readAheadBegin = 0;
    std::size_t readAheadEnd = 0;
  };

  void openedInput(InputFile& file, Channel channel);
  InputFile& input(Channel channel);
  // The file's status now; throws with the channel's role where it fails.
  struct stat status(const InputFile& file, Channel channel) const;
  // Throws where the output is the same file as an open input.
  void refuseOutputOver(const FileIdentity& output, const std::string& outputName, const char* role) const;
  // Throws where an output just opened is, or will be, the file of one open before.
  void refuseOtherOutputs(const OutputFile& opened, const std::string& name) const;
  // OUTPUT_CHANNEL's (or PALETTE_CHANNEL's) output, or a second output's.
  std::unique_ptr<OutputFile>& output(Channel channel);
  // One read of the file, into `into`; notes the end of the file.
  std::size_t readFromFile(InputFile& file, Channel channel, std::span<std::uint8_t> into);

  std::array<InputFile, 4> inputs_;  // indexed by channel
  // The second outputs' (the header's, the tiles'), then the output's:
  // committed in turn.
  std::array<std::unique_ptr<OutputFile>, 6> outputs_;
  FolderSyncs* const later_;
};

}  // namespace ombrett
