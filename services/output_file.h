// The file that a conversion writes. A regular file is written to a new
// temporary file beside it and renamed over the name only once everything
// was written and closed without error, so the name shows either the old
// file, untouched, or the whole new one. Anything else (a named pipe, a
// device) is written directly.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace ombrett {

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
  void write(std::span<const std::uint8_t> bytes);
  // Closes the file and, for a regular file, puts it in place of the name.
  void commit();

 private:
  void abandon();

  std::string name_;        // as typed, for messages
  std::string targetPath_;  // the file replaced: a link's target, or the name
  std::string tempPath_;    // empty when written directly
  std::optional<FileIdentity> replaces_;
  int fd_ = -1;
};

}  // namespace ombrett
