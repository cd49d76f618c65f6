#include "services/output_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "services/errors.h"
#include "services/interruption.h"
#include "services/text.h"

namespace ombrett {
namespace {

constexpr int MOST_LINKS_FOLLOWED = 40;  // as the kernel's own limit

// The path that `open` ends at when it follows the name's symbolic links: a
// dangling link leads to the file it would create.
std::string followLinks(const std::string& name) {
  std::string path = name;
  for (int hop = 0; hop < MOST_LINKS_FOLLOWED; ++hop) {
    struct stat status;
    if (lstat(path.c_str(), &status) != 0 || !S_ISLNK(status.st_mode)) return path;
    std::vector<char> target(PATH_MAX + 1);
    const ssize_t length = readlink(path.c_str(), target.data(), PATH_MAX);
    if (length < 0) return path;
    std::string next(target.data(), static_cast<std::size_t>(length));
    path = next.front() == '/' ? next : folderPart(path) + "/" + next;
  }
  throw systemError("cannot create output", name, ELOOP);
}

mode_t permissionsForNewFile() {
  const mode_t mask = umask(0);
  umask(mask);
  return 0666 & ~mask;
}

void syncFolder(const std::string& folder) {
  const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  fsync(fd);  // some file systems cannot sync a folder; the file itself is synced
  close(fd);
}

}  // namespace

std::string folderPart(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::optional<FileIdentity> identityOf(const std::string& name) {
  struct stat status;
  if (stat(name.c_str(), &status) != 0) return std::nullopt;
  return FileIdentity{status.st_dev, status.st_ino};
}

OutputFile::OutputFile(const std::string& name) : name_(name) {
  if (name.empty()) throw systemError("cannot create output", name_, ENOENT);
  struct stat existing;
  if (stat(name.c_str(), &existing) == 0) {
    if (S_ISDIR(existing.st_mode)) throw systemError("cannot write output", name_, EISDIR);
    openExisting(existing);
  } else if (errno == ENOENT) {
    openNew();
  } else {
    throw systemError("cannot create output", name_, errno);
  }
  if (path_ != Path::DIRECT) pending_.emplace(OUTPUT_BLOCK_BYTES);
}

OutputFile::OutputFile(StandardOutput) : name_("standard output"), kind_(OutputKind::STREAM), path_(Path::DIRECT) {
  fd_ = STDOUT_FILENO;
  ownsFd_ = false;
  struct stat status;
  if (fstat(fd_, &status) != 0) throw systemError("cannot write", name_, errno);
  identity_ = FileIdentity{status.st_dev, status.st_ino};
}

OutputFile::~OutputFile() { abandon(); }

void OutputFile::openExisting(const struct stat& existing) {
  kind_ = OutputKind::REPLACED_FILE;
  // Opened as `>` opens it, less the truncation: the same permission checks
  // and link protections, and nothing of the old content touched yet.
  const int fd = open(name_.c_str(), O_WRONLY | O_CREAT | O_NOCTTY | O_CLOEXEC, 0666);
  if (fd < 0) throw systemError("cannot open output", name_, errno);
  struct stat opened;
  fstat(fd, &opened);
  identity_ = FileIdentity{opened.st_dev, opened.st_ino};
  if (!S_ISREG(opened.st_mode)) {
    kind_ = OutputKind::STREAM;
    path_ = Path::DIRECT;
    fd_ = fd;
    return;
  }
  targetFd_ = fd;
  targetPath_ = followLinks(name_);
  // A new file can take the old one's place only where it can be the same
  // to every other name and user: one link, the same owner, group and mode.
  if (existing.st_nlink == 1 && makeTemporary(folderPart(targetPath_))) {
    const bool sameOwner = fchown(fd_, existing.st_uid, existing.st_gid) == 0;
    if (sameOwner && fchmod(fd_, existing.st_mode & 07777) == 0) {
      path_ = Path::RENAME;
      return;
    }
    dropTemporary();
  }
  // Otherwise the old file is written in place once the conversion is
  // complete in a temporary file: beside it where possible, else in $TMPDIR.
  path_ = Path::IN_PLACE;
  const char* tmp = std::getenv("TMPDIR");
  if (makeTemporary(folderPart(targetPath_))) return;
  if (makeTemporary(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp")) return;
  fail("cannot make a temporary file for output", errno);
}

void OutputFile::openNew() {
  kind_ = OutputKind::NEW_FILE;
  path_ = Path::RENAME;
  targetPath_ = followLinks(name_);
  if (!makeTemporary(folderPart(targetPath_))) {
    const int error = errno;
    if (targetPath_ == name_) throw systemError("cannot create output", name_, error);
    throw Error("cannot create output " + quoted(name_) + ", a link to " + quoted(targetPath_) + ": " + reason(error));
  }
  if (fchmod(fd_, permissionsForNewFile()) != 0) fail("cannot create output", errno);
  struct stat status;
  fstat(fd_, &status);
  identity_ = FileIdentity{status.st_dev, status.st_ino};
}

bool OutputFile::makeTemporary(const std::string& folder) {
  // A short fixed pattern, so that it fits beside any name the folder holds.
  std::string pattern = folder + "/.ombrett-XXXXXX";
  // An interruption between making the file and noting it would leave it.
  const interruption::SignalsHeld held;
  const int fd = mkostemp(pattern.data(), O_CLOEXEC);
  if (fd < 0) return false;
  fd_ = fd;
  tempPath_ = pattern;
  interruption::setUnfinishedFile(tempPath_);
  return true;
}

void OutputFile::write(std::span<const std::uint8_t> bytes) {
  length_ += static_cast<std::int64_t>(bytes.size());
  if (!pending_) {
    writeOut(bytes);
    return;
  }
  while (!bytes.empty()) {
    const std::size_t taken = std::min(bytes.size(), OUTPUT_BLOCK_BYTES - pendingLength_);
    std::copy_n(bytes.data(), taken, pending_->data() + pendingLength_);
    pendingLength_ += taken;
    bytes = bytes.subspan(taken);
    if (pendingLength_ == OUTPUT_BLOCK_BYTES) {
      writeOut({pending_->data(), pendingLength_});
      pendingLength_ = 0;
    }
  }
}

void OutputFile::writeOut(std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd_, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      // The reader of standard output has gone: the run ends as any filter
      // ends then, quietly, by SIGPIPE.
      if (errno == EPIPE && !ownsFd_) interruption::endByBrokenPipe();
      fail("cannot write output", errno);
    }
    bytes = bytes.subspan(static_cast<std::size_t>(written));
  }
}

void OutputFile::commit() {
  if (pending_) {
    writeOut({pending_->data(), pendingLength_});
    pendingLength_ = 0;
  }
  switch (path_) {
    case Path::DIRECT:
      if (ownsFd_ && close(fd_) != 0) {
        fd_ = -1;
        fail("cannot write output", errno);
      }
      fd_ = -1;
      interruption::markOutputComplete();
      return;
    case Path::RENAME:
      renameIntoPlace();
      return;
    case Path::IN_PLACE:
      copyIntoPlace();
      return;
  }
}

void OutputFile::renameIntoPlace() {
  // Synced before the rename, so that after a crash the name holds either
  // the old file or the whole new one, never an empty one.
  if (fsync(fd_) != 0) fail("cannot write output", errno);
  const int fd = fd_;
  fd_ = -1;
  if (close(fd) != 0) fail("cannot write output", errno);
  {
    const interruption::SignalsHeld held;
    if (rename(tempPath_.c_str(), targetPath_.c_str()) != 0) fail("cannot replace output", errno);
    tempPath_.clear();
    interruption::setUnfinishedFile("");
    interruption::markOutputComplete();
  }
  if (targetFd_ >= 0) close(targetFd_);
  targetFd_ = -1;
  syncFolder(folderPart(targetPath_));
}

void OutputFile::copyIntoPlace() {
  // The space is reserved first, so that a full disk or quota fails while
  // the old content is still whole.
  const int reserved = posix_fallocate(targetFd_, 0, std::max<std::int64_t>(length_, 1));
  if (reserved != 0 && reserved != EOPNOTSUPP && reserved != EINVAL) fail("cannot write output", reserved);
  {
    // Held while the old content is overwritten: it is either left whole or
    // replaced whole; a regular file's writes do not block for long.
    const interruption::SignalsHeld held;
    std::vector<std::uint8_t> block(OUTPUT_BLOCK_BYTES);
    for (std::int64_t at = 0; at < length_;) {
      const ssize_t got = pread(fd_, block.data(), block.size(), at);
      if (got <= 0) fail("cannot read the temporary file for output", got < 0 ? errno : EIO);
      for (ssize_t put = 0; put < got;) {
        const ssize_t written = pwrite(targetFd_, block.data() + put, static_cast<std::size_t>(got - put), at + put);
        if (written < 0 && errno != EINTR) fail("cannot write output", errno);
        if (written > 0) put += written;
      }
      at += got;
    }
    if (ftruncate(targetFd_, length_) != 0) fail("cannot write output", errno);
    if (fsync(targetFd_) != 0) fail("cannot write output", errno);
    interruption::markOutputComplete();
  }
  const int target = targetFd_;
  targetFd_ = -1;
  if (close(target) != 0) fail("cannot write output", errno);
  abandon();  // the temporary file has done its work
}

void OutputFile::abandon() {
  if (targetFd_ >= 0) close(targetFd_);
  targetFd_ = -1;
  dropTemporary();
}

void OutputFile::dropTemporary() {
  if (fd_ >= 0 && ownsFd_) close(fd_);
  fd_ = -1;
  if (tempPath_.empty()) return;
  const interruption::SignalsHeld held;
  unlink(tempPath_.c_str());
  tempPath_.clear();
  interruption::setUnfinishedFile("");
}

void OutputFile::fail(const char* what, int error) {
  abandon();
  throw systemError(what, name_, error);
}

}  // namespace ombrett
