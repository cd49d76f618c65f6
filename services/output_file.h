// The file that a conversion writes. A regular file is written to a new
// temporary file beside it and renamed over the name only once everything
// was written and closed without error, so the name shows either the old
// file, untouched, or the whole new one. Anything else (a named pipe, a
// device) is written directly.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "services/page_buffer.h"

namespace ombrett {

constexpr std::size_t OUTPUT_BLOCK_BYTES = 256 << 10;

// A file as the file system knows it, whatever name reached it.
struct FileIdentity {
  dev_t device;
  ino_t inode;
  bool operator==(const FileIdentity&) const = default;
};

class OutputFile {
 public:
  // Throws Error when the file cannot be written there.
  explicit OutputFile(const std::string& name);
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;
  // An output never committed is removed; the file of its name stays as it
  // was.
  ~OutputFile();

  // The regular file that the output replaces, if there is one.
  const std::optional<FileIdentity>& replaces() const { return replaces_; }
  // True for a pipe or device, which is written as the conversion goes.
  bool isDirect() const { return !pending_; }
  // A regular file collects the bytes in large blocks before they go to the
  // disk; a pipe or device gets them at once, so its reader sees every pass.
  void write(std::span<const std::uint8_t> bytes);
  // Closes the file and, for a regular file, puts it in place of the name.
  void commit();

 private:
  void abandon();
  void writeOut(std::span<const std::uint8_t> bytes);
  void writePending();

  std::string name_;        // as typed, for messages
  std::string targetPath_;  // the file replaced: a link's target, or the name
  std::string tempPath_;    // empty when written directly
  std::optional<FileIdentity> replaces_;
  int fd_ = -1;
  std::optional<PageBuffer> pending_;  // only for a regular file, never a direct one
  std::size_t pendingLength_ = 0;
};

}  // namespace ombrett
