#include "services/output_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>

#include "services/console_file_services.h"
#include "services/interruption.h"

namespace ombrett {
namespace {

// The file a name leads to: a symbolic link is followed so that the new data
// replaces the file it points to and the link stays a link.
std::string resolveTarget(const std::string& name) {
  struct stat link;
  if (lstat(name.c_str(), &link) != 0 || !S_ISLNK(link.st_mode)) return name;
  char resolved[PATH_MAX];
  if (realpath(name.c_str(), resolved) == nullptr) return name;
  return resolved;
}

std::string folderOf(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string baseOf(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

mode_t permissionsForNewFile() {
  const mode_t mask = umask(0);
  umask(mask);
  return 0666 & ~mask;
}

}  // namespace

OutputFile::OutputFile(const std::string& name) : name_(name), targetPath_(resolveTarget(name)) {
  if (name.empty()) throw systemError("cannot create output", name_, ENOENT);
  struct stat existing;
  const bool exists = stat(targetPath_.c_str(), &existing) == 0;
  if (!exists && errno != ENOENT) throw systemError("cannot create output", name_, errno);
  if (exists && S_ISDIR(existing.st_mode)) throw systemError("cannot write output", name_, EISDIR);
  if (exists && !S_ISREG(existing.st_mode)) {
    // A pipe or a device has no old contents to keep: write to it directly.
    fd_ = open(targetPath_.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd_ < 0) throw systemError("cannot open output", name_, errno);
    return;
  }
  if (exists) replaces_ = FileIdentity{existing.st_dev, existing.st_ino};

  pending_.emplace(OUTPUT_BLOCK_BYTES);
  std::string pattern = folderOf(targetPath_) + "/." + baseOf(targetPath_) + ".ombrett-XXXXXX";
  {
    // An interruption between making the file and noting it would leave it.
    const interruption::Deferred deferred;
    fd_ = mkostemp(pattern.data(), O_CLOEXEC);
    if (fd_ < 0) throw systemError("cannot create output", name_, errno);
    tempPath_ = pattern;
    interruption::setUnfinishedFile(tempPath_);
  }
  const mode_t mode = exists ? (existing.st_mode & 07777) : permissionsForNewFile();
  if (fchmod(fd_, mode) != 0) {
    const int error = errno;
    abandon();
    throw systemError("cannot create output", name_, error);
  }
}

OutputFile::~OutputFile() { abandon(); }

void OutputFile::write(std::span<const std::uint8_t> bytes) {
  if (!pending_) {
    writeOut(bytes);
    return;
  }
  while (!bytes.empty()) {
    const std::size_t room = OUTPUT_BLOCK_BYTES - pendingLength_;
    const std::size_t taken = bytes.size() < room ? bytes.size() : room;
    std::copy_n(bytes.data(), taken, pending_->data() + pendingLength_);
    pendingLength_ += taken;
    bytes = bytes.subspan(taken);
    if (pendingLength_ == OUTPUT_BLOCK_BYTES) writePending();
  }
}

void OutputFile::writePending() {
  writeOut({pending_->data(), pendingLength_});
  pendingLength_ = 0;
}

void OutputFile::writeOut(std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd_, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      throw systemError("cannot write output", name_, errno);
    }
    bytes = bytes.subspan(static_cast<std::size_t>(written));
  }
}

void OutputFile::commit() {
  if (pending_) {
    try {
      writePending();
    } catch (const Error&) {
      abandon();
      throw;
    }
  }
  const int fd = fd_;
  fd_ = -1;
  if (close(fd) != 0) {
    const int error = errno;
    abandon();
    throw systemError("cannot write output", name_, error);
  }
  if (tempPath_.empty()) return;
  const interruption::Deferred deferred;
  if (rename(tempPath_.c_str(), targetPath_.c_str()) != 0) {
    const int error = errno;
    abandon();
    throw systemError("cannot replace output", name_, error);
  }
  tempPath_.clear();
  interruption::setUnfinishedFile("");
}

void OutputFile::abandon() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
  if (tempPath_.empty()) return;
  const interruption::Deferred deferred;
  unlink(tempPath_.c_str());
  tempPath_.clear();
  interruption::setUnfinishedFile("");
}

}  // namespace ombrett
