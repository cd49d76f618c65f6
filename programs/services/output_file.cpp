#include "output_file.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <sys/vfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <utility>
#include <vector>

#include "errors.h"
#include "interruption.h"
#include "text.h"

namespace ombrett {
namespace {

constexpr int MOST_LINKS_FOLLOWED = 40;  // as the kernel's own limit

// The path that `open` ends at when it follows the name's symbolic links: a
// dangling link leads to the file it would create.
std::string followLinks(const std::string& name, const std::string& what) {
  std::string path = name;
  for (int hop = 0; hop < MOST_LINKS_FOLLOWED; ++hop) {
    struct stat status;
    if (lstat(path.c_str(), &status) != 0 || !S_ISLNK(status.st_mode)) return path;
    std::vector<char> target(PATH_MAX + 1);
    const ssize_t length = readlink(path.c_str(), target.data(), PATH_MAX);
    if (length < 0) return path;
    std::string next(target.data(), static_cast<std::size_t>(length));
    if (next.front() == '/') {
      path = next;
    } else {
      path = folderPart(path);
      path += '/';
      path += next;
    }
  }
  throw systemError(what, name, ELOOP);
}

}  // namespace

// Read from the system where it tells it, since reading it through umask()
// sets it meanwhile for every thread; that way only once otherwise.
mode_t fileCreationMask() {
  static const mode_t mask = [] {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
      if (line.starts_with("Umask:")) return static_cast<mode_t>(std::stoul(line.substr(6), nullptr, 8));
    }
    const mode_t before = umask(0);
    umask(before);
    return before;
  }();
  return mask;
}

namespace {

mode_t permissionsForNewFile() { return 0666 & ~fileCreationMask(); }

// The names of a file's extended attributes, its ACLs among them; nothing
// where they cannot be listed.
std::optional<std::vector<std::string>> attributeNames(int fd) {
  for (;;) {
    const ssize_t size = flistxattr(fd, nullptr, 0);
    if (size < 0) return errno == ENOTSUP ? std::optional(std::vector<std::string>{}) : std::nullopt;
    std::vector<char> list(static_cast<std::size_t>(size) + 1);
    const ssize_t got = flistxattr(fd, list.data(), list.size() - 1);
    if (got < 0 && errno == ERANGE) continue;  // it grew in between
    if (got < 0) return std::nullopt;
    std::vector<std::string> names;
    for (ssize_t at = 0; at < got; at += static_cast<ssize_t>(names.back().size()) + 1)
      names.emplace_back(list.data() + at);
    return names;
  }
}

std::optional<std::vector<char>> attributeValue(int fd, const std::string& name) {
  for (;;) {
    const ssize_t size = fgetxattr(fd, name.c_str(), nullptr, 0);
    if (size < 0) return std::nullopt;
    std::vector<char> value(static_cast<std::size_t>(size) + 1);
    const ssize_t got = fgetxattr(fd, name.c_str(), value.data(), value.size() - 1);
    if (got < 0 && errno == ERANGE) continue;
    if (got < 0) return std::nullopt;
    value.resize(static_cast<std::size_t>(got));
    return value;
  }
}

// Gives `to` exactly the extended attributes of `from`, and only those: a
// new file may have taken an ACL from its folder's default. False where any
// cannot be read or set (a security attribute without the privilege, a file
// system that refuses one).
bool copyAttributes(int from, int to) {
  const auto names = attributeNames(from);
  const auto present = attributeNames(to);
  if (!names || !present) return false;
  for (const std::string& name : *present) {
    if (std::find(names->begin(), names->end(), name) == names->end() && fremovexattr(to, name.c_str()) != 0) {
      return false;
    }
  }
  for (const std::string& name : *names) {
    const auto value = attributeValue(from, name);
    if (!value || fsetxattr(to, name.c_str(), value->data(), value->size(), 0) != 0) return false;
  }
  return true;
}

// Where an overwrite takes new room of its own, which posix_fallocate does
// not set aside for the blocks a file already has.
bool copiesOnWrite(int fd) {
  constexpr long BCACHEFS_MAGIC = 0xca451a4e, ZFS_MAGIC = 0x2fc12fc1;
  struct statfs status;
  if (fstatfs(fd, &status) != 0) return false;
  return status.f_type == BTRFS_SUPER_MAGIC || status.f_type == BCACHEFS_MAGIC || status.f_type == ZFS_MAGIC;
}

bool roomFor(int fd, std::int64_t bytes) {
  struct statfs status;
  if (fstatfs(fd, &status) != 0) return true;  // unknown: the writes themselves will tell
  return static_cast<std::int64_t>(status.f_bavail) * status.f_bsize >= bytes;
}

// A name a message can give for a file kept after the run.
std::string absolutePath(const std::string& path) {
  char* real = realpath(path.c_str(), nullptr);
  if (real == nullptr) return path;
  std::string result(real);
  std::free(real);
  return result;
}

}  // namespace

void syncFolder(const std::string& folder) {
  const UniqueFd fd(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd) fsync(fd.get());  // some file systems cannot sync a folder; the file itself is synced
}

void FolderSyncs::note(const std::string& folder) {
  const std::lock_guard lock(mutex_);
  folders_.insert(folder);
}

void FolderSyncs::syncAll() {
  const std::lock_guard lock(mutex_);
  for (const std::string& folder : folders_) syncFolder(folder);
  folders_.clear();
}

namespace {

// syncfs reports a file's failed writeback from Linux 5.8 on; before, it
// tells nothing.
bool syncfsTellsFailures() {
  static const bool tells = [] {
    struct utsname system;
    if (uname(&system) != 0) return false;
    int major = 0, minor = 0;
    if (std::sscanf(system.release, "%d.%d", &major, &minor) != 2) return false;  // NOLINT(cert-err34-c)
    return major > 5 || (major == 5 && minor >= 8);
  }();
  return tells;
}

}  // namespace

// How long a sync waits for more files to cover, and for how many at most.
constexpr auto GATHERING = std::chrono::milliseconds(1);
constexpr std::size_t MOST_SYNCED_TOGETHER = 64;

bool FolderSyncs::syncWithOthers(int fd) {
  struct stat status;
  if (!syncfsTellsFailures() || fstat(fd, &status) != 0) return false;
  Waiting mine{fd, status.st_dev};
  std::unique_lock lock(syncMutex_);
  const std::uint64_t ticket = ++arrived_;
  waiting_.push_back(&mine);
  if (waiting_.size() == MOST_SYNCED_TOGETHER) gathered_.notify_one();
  while (syncedUpTo_ < ticket) {
    if (syncing_) {
      synced_.wait(lock);
      continue;
    }
    // A sync takes less than a picture's conversion: left to the files
    // waiting at once, each would cover two or three. Those that come a
    // little later go with it.
    syncing_ = true;
    gathered_.wait_for(lock, GATHERING, [&] { return waiting_.size() >= MOST_SYNCED_TOGETHER; });
    // Every file waiting by now was written before this sync begins.
    const std::uint64_t covered = arrived_;
    std::vector<Waiting*> group;
    group.swap(waiting_);
    lock.unlock();
    syncGroup(group);
    lock.lock();
    syncing_ = false;
    syncedUpTo_ = covered;
    synced_.notify_all();
  }
  return mine.synced;
}

// Each file system once, through the first of its files; a group is no
// larger than the threads writing.
void FolderSyncs::syncGroup(const std::vector<Waiting*>& group) {
  for (auto at = group.begin(); at != group.end(); ++at) {
    const dev_t device = (*at)->device;
    if (std::any_of(group.begin(), at, [&](const Waiting* before) { return before->device == device; })) continue;
    const bool synced = syncfs((*at)->fd) == 0;
    for (Waiting* each : group) {
      if (each->device == device) each->synced = synced;
    }
  }
}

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

std::optional<FilePlace> placeOf(const std::string& name) {
  std::string path;
  try {
    path = followLinks(name, "");
  } catch (const Error&) {
    return std::nullopt;  // a loop of links leads nowhere
  }
  const std::optional<FileIdentity> folder = identityOf(folderPart(path));
  if (!folder) return std::nullopt;
  return FilePlace{*folder, path.substr(path.rfind('/') + 1)};
}

OutputFile::OutputFile(const std::string& name, FolderSyncs* later, const char* role, bool completesRun)
    : name_(name), role_(role), later_(later), completesRun_(completesRun) {
  if (name.empty()) throw systemError(doing("cannot create"), name_, ENOENT);
  // A constructor that throws runs no destructor: what it made goes here.
  try {
    struct stat existing;
    if (stat(name.c_str(), &existing) == 0) {
      if (S_ISDIR(existing.st_mode)) throw systemError(doing("cannot write"), name_, EISDIR);
      openExisting();
    } else if (errno == ENOENT) {
      openNew();
    } else {
      throw systemError(doing("cannot create"), name_, errno);
    }
    if (path_ != Path::DIRECT) pending_.emplace(OUTPUT_BLOCK_BYTES);
  } catch (...) {
    abandon();
    throw;
  }
}

OutputFile::OutputFile(StandardOutput) : name_("standard output"), kind_(OutputKind::STREAM), path_(Path::DIRECT) {
  standardOutput_ = true;
  struct stat status;
  if (fstat(STDOUT_FILENO, &status) != 0) throw systemError("cannot write", name_, errno);
  identity_ = FileIdentity{status.st_dev, status.st_ino};
  // Redirected to a regular file, it is written in large blocks too.
  if (S_ISREG(status.st_mode)) pending_.emplace(OUTPUT_BLOCK_BYTES);
}

OutputFile::~OutputFile() { abandon(); }

void OutputFile::openExisting() {
  kind_ = OutputKind::REPLACED_FILE;
  // Opened as `>` opens it, less the truncation: the same permission checks
  // and link protections, and nothing of the old content touched yet.
  UniqueFd fd(open(name_.c_str(), O_WRONLY | O_CREAT | O_NOCTTY | O_CLOEXEC, 0666));
  if (!fd) throw systemError(doing("cannot open"), name_, errno);
  struct stat opened;
  if (fstat(fd.get(), &opened) != 0) throw systemError(doing("cannot open"), name_, errno);
  identity_ = FileIdentity{opened.st_dev, opened.st_ino};
  if (!S_ISREG(opened.st_mode)) {
    kind_ = OutputKind::STREAM;
    path_ = Path::DIRECT;
    file_ = std::move(fd);
    return;
  }
  target_ = std::move(fd);
  targetPath_ = followLinks(name_, doing("cannot create"));
  // A new file can take the old one's place only where it can be the same
  // to every other name and user: one link, the same owner, group, mode,
  // ACLs and other extended attributes.
  if (opened.st_nlink == 1 && makeTemporary(folderPart(targetPath_))) {
    if (takesMetadataOf(opened)) {
      path_ = Path::RENAME;
      return;
    }
    dropTemporary();
  }
  // Otherwise the old file is written in place once the conversion is
  // complete in a temporary file: beside it where possible, else in $TMPDIR.
  path_ = Path::IN_PLACE;
  const char* tmp = std::getenv("TMPDIR");  // NOLINT(concurrency-mt-unsafe): nothing sets the environment
  if (makeTemporary(folderPart(targetPath_))) return;
  if (makeTemporary(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp")) return;
  fail("cannot make a temporary file for", errno);
}

bool OutputFile::takesMetadataOf(const struct stat& old) {
  if (fchown(file_.get(), old.st_uid, old.st_gid) != 0 || !copyAttributes(target_.get(), file_.get())) return false;
  // After the access ACL, which sets the group bits, and after the owner,
  // whose change clears the set-ID bits.
  if (fchmod(file_.get(), old.st_mode & 07777) != 0) return false;
  struct stat now;
  return fstat(file_.get(), &now) == 0 && now.st_uid == old.st_uid && now.st_gid == old.st_gid &&
         (now.st_mode & 07777) == (old.st_mode & 07777);
}

void OutputFile::openNew() {
  kind_ = OutputKind::NEW_FILE;
  path_ = Path::RENAME;
  targetPath_ = followLinks(name_, doing("cannot create"));
  if (!makeTemporary(folderPart(targetPath_))) {
    const int error = errno;
    if (targetPath_ == name_) throw systemError(doing("cannot create"), name_, error);
    throw Error(doing("cannot create") + " " + quoted(name_) + ", a link to " + quoted(targetPath_) + ": " +
                reason(error));
  }
  if (fchmod(file_.get(), permissionsForNewFile()) != 0) fail("cannot create", errno);
  struct stat status;
  if (fstat(file_.get(), &status) != 0) fail("cannot create", errno);
  identity_ = FileIdentity{status.st_dev, status.st_ino};
}

bool OutputFile::makeTemporary(const std::string& folder) {
  // A short fixed pattern, so that it fits beside any name the folder holds.
  std::string pattern = folder + "/.ombrett-XXXXXX";
  // An interruption between making the file and noting it would leave it.
  const interruption::FilesChanging changing;
  const int fd = mkostemp(pattern.data(), O_CLOEXEC);
  if (fd < 0) return false;
  file_.reset(fd);
  tempPath_ = std::move(pattern);  // no allocation that could fail and lose the file's name
  unfinished_.set(tempPath_);
  return true;
}

void OutputFile::write(std::span<const std::uint8_t> bytes) {
  length_ += static_cast<std::int64_t>(bytes.size());
  if (!pending_) {
    writeOut(bytes);
    return;
  }
  // A large piece goes out as it is, after what is pending: copying it
  // would cost more than the write it saves.
  if (bytes.size() >= OUTPUT_DIRECT_BYTES) {
    if (pendingLength_ > 0) writeOut({pending_->data(), std::exchange(pendingLength_, 0)});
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
  const int error = writeAll(standardOutput_ ? STDOUT_FILENO : file_.get(), bytes);
  if (error == 0) return;
  // The reader of standard output has gone: the run ends as any filter
  // ends then, quietly, by SIGPIPE.
  if (error == EPIPE && standardOutput_) interruption::endByBrokenPipe();
  fail("cannot write", error);
}

void OutputFile::prepare() {
  if (pending_ && pendingLength_ > 0) {
    writeOut({pending_->data(), pendingLength_});
    pendingLength_ = 0;
  }
  if (path_ == Path::DIRECT || synced_) return;
  const bool synced = later_ != nullptr && later_->syncWithOthers(file_.get());
  if (!synced && fsync(file_.get()) != 0) fail("cannot write", errno);
  synced_ = true;
}

void OutputFile::commit() {
  if (pending_) {
    writeOut({pending_->data(), pendingLength_});
    pendingLength_ = 0;
  }
  switch (path_) {
    case Path::DIRECT: {
      if (const int error = file_.close()) fail("cannot write", error);
      const interruption::FilesChanging changing;
      if (completesRun_) interruption::markOutputComplete();
      return;
    }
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
  // the old file or the whole new one, never an empty one. In a batch,
  // with the other files waiting meanwhile.
  prepare();
  if (const int error = file_.close()) fail("cannot write", error);
  if (!renamed()) {
    file_.reset(open(tempPath_.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file_) fail("cannot read the temporary file for", errno);
    copyIntoPlace();
    return;
  }
  target_.reset();
  if (later_ != nullptr) {
    later_->note(folderPart(targetPath_));
  } else {
    syncFolder(folderPart(targetPath_));
  }
}

bool OutputFile::renamed() {
  const interruption::FilesChanging changing;
  if (rename(tempPath_.c_str(), targetPath_.c_str()) == 0) {
    tempPath_.clear();
    unfinished_.set("");
    if (completesRun_) interruption::markOutputComplete();
    return true;
  }
  // A file mounted over the name (EBUSY), or a name that another mount
  // holds (EXDEV), keeps its place only when written in place.
  const int error = errno;
  if ((error == EBUSY || error == EXDEV) && target_) return false;
  fail("cannot replace", error);
}

void OutputFile::copyIntoPlace() {
  // On the disk before the old content is touched: from then on it can be
  // the only whole copy of the new content.
  prepare();
  lockTarget();
  struct stat old;
  if (fstat(target_.get(), &old) != 0) fail("cannot write", errno);
  reserveRoom(old.st_size);
  overwriteTarget();
  if (ftruncate(target_.get(), length_) != 0) failInPlace("cannot write", errno);
  if (fsync(target_.get()) != 0) failInPlace("cannot write", errno);
  {
    // The name holds the new content: the temporary file is spare again.
    const interruption::FilesChanging changing;
    unfinished_.set(tempPath_);
    unfinished_.tellKept("");
    if (completesRun_) interruption::markOutputComplete();
  }
  if (const int error = target_.close()) fail("cannot write", error);
  abandon();  // the temporary file has done its work
}

// Runs that write one file in place take turns, so that the last one's
// whole output stands. The wait holds no signal back.
void OutputFile::lockTarget() {
  while (flock(target_.get(), LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    if (errno == ENOLCK || errno == EOPNOTSUPP) return;  // a file system without locks
    fail("cannot lock", errno);
  }
}

// The space is reserved first, so that a full disk or quota fails while the
// old content is still whole, at its old length.
void OutputFile::reserveRoom(std::int64_t oldLength) {
  int error = posix_fallocate(target_.get(), 0, std::max<std::int64_t>(length_, 1));
  if (error == EOPNOTSUPP || error == EINVAL) error = 0;
  // Copy on write: an overwrite takes as much new room as it overwrites.
  if (error == 0 && copiesOnWrite(target_.get()) && !roomFor(target_.get(), std::min(oldLength, length_)))
    error = ENOSPC;
  if (error == 0) return;
  // A failed reservation can leave the file longer (ext4 does).
  struct stat now;
  if (fstat(target_.get(), &now) == 0 && now.st_size > oldLength && ftruncate(target_.get(), oldLength) != 0) {
    fail("cannot restore the length of", errno);
  }
  fail("cannot write", error);
}

// Block by block, the signals held for one block at a time. From the first
// block on, the temporary file holds the only whole copy of the new
// content: an interruption or a failure keeps it and says where it is.
void OutputFile::overwriteTarget() {
  const std::string kept = absolutePath(tempPath_);
  const std::string keptMessage =
      "while writing " + quoted(name_) + " in place; its new content is kept in " + quoted(kept);
  std::vector<std::uint8_t> block(OUTPUT_BLOCK_BYTES);
  for (std::int64_t at = 0; at < length_;) {
    const ssize_t got = pread(file_.get(), block.data(), block.size(), at);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) failInPlace("cannot read the temporary file for", got < 0 ? errno : EIO);
    const interruption::SignalsHeld held;
    if (keptName_.empty()) {
      const interruption::FilesChanging changing;
      keptName_ = kept;
      unfinished_.set("");
      unfinished_.tellKept(keptMessage);
    }
    if (const int error = writeAllAt(target_.get(), {block.data(), static_cast<std::size_t>(got)}, at)) {
      failInPlace("cannot write", error);
    }
    at += got;
  }
}

void OutputFile::failInPlace(const char* what, int error) {
  if (keptName_.empty()) fail(what, error);
  const SystemError reason = systemError(doing(what), name_, error);
  tempPath_.clear();  // kept: the interruption handler was told at the first block
  abandon();
  throw SystemError(std::string(reason.what()) + "; its new content is kept in " + quoted(keptName_), error);
}

void OutputFile::abandon() {
  target_.reset();
  dropTemporary();
}

void OutputFile::dropTemporary() {
  file_.reset();
  if (tempPath_.empty()) return;
  const interruption::FilesChanging changing;
  unlink(tempPath_.c_str());
  tempPath_.clear();
  unfinished_.set("");
}

void OutputFile::fail(const char* what, int error) {
  abandon();
  throw systemError(doing(what), name_, error);
}

}  // namespace ombrett
