#include "real_files.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <utility>
#include <vector>

#include "errors.h"
#include "text.h"

namespace ombrett {
namespace {

// A conversion holds at most its input, its palette, and for each of its
// outputs a temporary file with the file that it replaces; a batch opens a
// few more for a moment now and then (the creation mask read, the folders
// synced, what the libraries it runs on open of their own).
constexpr int DESCRIPTORS_OF_INPUTS = 2;
constexpr int DESCRIPTORS_AN_OUTPUT = 2;
constexpr int DESCRIPTORS_SPARE = 4;

const char* roleOf(Channel channel) { return channel == PALETTE_CHANNEL ? "palette" : "input"; }

// What messages call a file written on the channel: the palette written
// back is no output of the conversion's.
const char* outputRoleOf(Channel channel) { return channel == PALETTE_CHANNEL ? "palette" : "output"; }

std::string cannotRead(Channel channel) { return std::string("cannot read ") + roleOf(channel); }

// Folders above one, at most: as many as a path can name.
constexpr int MOST_FOLDERS_UP = PATH_MAX / 2;

// The parts of `folder` that no entry stands at, the folder itself first:
// up to the longest part that exists, a link to nothing included, or that
// cannot be looked at.
std::vector<std::string> missingParts(const std::string& folder) {
  std::vector<std::string> missing;
  for (std::string part = folder;;) {
    struct stat status;
    if (lstat(part.c_str(), &status) == 0 || errno != ENOENT) return missing;
    missing.push_back(part);
    std::string above = folderPart(part);
    if (above == part) return missing;
    part = std::move(above);
  }
}

// The longest part of `folder` that exists.
std::string existingPart(const std::string& folder) {
  const std::vector<std::string> missing = missingParts(folder);
  return missing.empty() ? folder : folderPart(missing.back());
}

bool isFolder(const std::string& name) {
  struct stat status;
  return stat(name.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

}  // namespace

RealFiles::InputFile& RealFiles::input(Channel channel) { return inputs_.at(static_cast<std::size_t>(channel)); }

struct stat RealFiles::status(const InputFile& file, Channel channel) const {
  struct stat status;
  if (fstat(file.fd, &status) != 0) throw systemError(cannotRead(channel), file.name, errno);
  return status;
}

void RealFiles::refuseOutputOver(const FileIdentity& output, const std::string& outputName, const char* role) const {
  for (Channel channel : {INPUT_CHANNEL, PALETTE_CHANNEL}) {
    const InputFile& file = inputs_.at(channel);
    if (file.fd < 0 || file.identity != output) continue;
    throw Error(std::string("cannot write ") + role + " " + quoted(outputName) + ": it is the same file as the " +
                roleOf(channel) + " " + quoted(file.name));
  }
}

void RealFiles::refuseOtherOutputs(const OutputFile& opened, const std::string& name) const {
  for (const std::unique_ptr<OutputFile>& other : outputs_) {
    if (!other) continue;
    // Two new files, one a dangling link to the other's name, would take one name.
    const std::optional<FilePlace> place = ombrett::placeOf(name);
    if (other->identity() != opened.identity() && !(place && place == ombrett::placeOf(other->name()))) continue;
    throw Error(std::string("cannot write ") + opened.role() + " " + quoted(name) + ": it is the same file as the " +
                other->role() + " " + quoted(other->name()));
  }
}

std::unique_ptr<OutputFile>& RealFiles::output(Channel channel) {
  if (channel == OUTPUT_CHANNEL || channel == PALETTE_CHANNEL) return outputs_.back();
  return outputs_.at(channel == HEADER_CHANNEL ? 0 : static_cast<std::size_t>(channel - TILE_MAP_CHANNEL + 1));
}

std::string RealFiles::folderOf(const std::string& name) {
  std::string folder = folderPart(name);
  if (folder.front() == '/') return folder;
  std::vector<char> here(PATH_MAX + 1);
  if (getcwd(here.data(), here.size()) == nullptr) return folder;
  return folder == "." ? std::string(here.data()) : std::string(here.data()) + "/" + folder;
}

void RealFiles::openInput(const std::string& name, Channel channel) {
  InputFile& file = input(channel);
  file = InputFile{};  // nothing kept from a file the channel had before
  file.name = name;
  file.owned.reset(open(name.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file.owned) throw systemError(std::string("cannot open ") + roleOf(channel), name, errno);
  file.fd = file.owned.get();
  openedInput(file, channel);
}

void RealFiles::openStandardInput(Channel channel) {
  InputFile& file = input(channel);
  file = InputFile{};
  file.name = "standard input";
  file.fd = STDIN_FILENO;
  openedInput(file, channel);
  // A file on standard input may have been read before: the image starts
  // where it stands now.
  if (file.regular) file.start = std::max<off_t>(0, lseek(file.fd, 0, SEEK_CUR));
}

void RealFiles::openedInput(InputFile& file, Channel channel) {
  const std::string what = std::string("cannot open ") + roleOf(channel);
  struct stat status;
  if (fstat(file.fd, &status) != 0) throw systemError(what, file.name, errno);
  if (S_ISDIR(status.st_mode)) throw systemError(what, file.name, EISDIR);
  file.regular = S_ISREG(status.st_mode);
  file.identity = FileIdentity{status.st_dev, status.st_ino};
  for (const std::unique_ptr<OutputFile>& output : outputs_) {
    if (output) refuseOutputOver(output->identity(), output->name(), output->role());
  }
}

OutputKind RealFiles::openOutput(const std::string& name, Channel channel) {
  const char* role = outputRoleOf(channel);
  // Before the open: opening a named pipe that this program reads would
  // find its own reading end and never end.
  if (const auto before = identityOf(name)) refuseOutputOver(*before, name, role);
  // Only the output proper completes the run.
  const bool completes = channel == OUTPUT_CHANNEL || channel == PALETTE_CHANNEL;
  auto opened = std::make_unique<OutputFile>(name, later_, role, completes);
  refuseOutputOver(opened->identity(), name, role);
  refuseOtherOutputs(*opened, name);
  output(channel) = std::move(opened);
  return output(channel)->kind();
}

void RealFiles::openStandardOutput(Channel channel) {
  auto opened = std::make_unique<OutputFile>(OutputFile::StandardOutput{});
  refuseOutputOver(opened->identity(), opened->name(), outputRoleOf(channel));
  output(channel) = std::move(opened);
}

std::size_t RealFiles::read(Channel channel, std::span<std::uint8_t> into) {
  InputFile& file = input(channel);
  if (file.readAheadBegin == file.readAheadEnd && !file.atEnd && into.size() >= READ_AHEAD_BYTES) {
    // A large read goes straight into the caller's buffer: no copy.
    const std::size_t got = readFromFile(file, channel, into);
    file.position += static_cast<std::int64_t>(got);
    return got;
  }
  if (file.readAheadBegin == file.readAheadEnd && !file.atEnd) {
    if (!file.readAhead) {
      // A small file's buffer is its size: a batch of small pictures then
      // leaves no block of the largest size behind in each thread's heap.
      const std::int64_t left = file.regular ? status(file, channel).st_size - file.start - file.position : -1;
      file.readAheadBytes = left < 0
                                ? READ_AHEAD_BYTES
                                : std::clamp(static_cast<std::size_t>(left), PageBuffer::PAGE_BYTES, READ_AHEAD_BYTES);
      file.readAhead.emplace(file.readAheadBytes);
    }
    file.readAheadBegin = 0;
    file.readAheadEnd = readFromFile(file, channel, {file.readAhead->data(), file.readAheadBytes});
  }
  const std::size_t count = std::min(into.size(), file.readAheadEnd - file.readAheadBegin);
  if (count > 0) std::copy_n(file.readAhead->data() + file.readAheadBegin, count, into.data());
  file.readAheadBegin += count;
  file.position += static_cast<std::int64_t>(count);
  return count;
}

std::size_t RealFiles::readFromFile(InputFile& file, Channel channel, std::span<std::uint8_t> into) {
  ssize_t got;
  do {
    got = ::read(file.fd, into.data(), into.size());
  } while (got < 0 && errno == EINTR);
  if (got < 0) throw systemError(cannotRead(channel), file.name, errno);
  if (got == 0) file.atEnd = true;
  return static_cast<std::size_t>(got);
}

bool RealFiles::readsAtAnyOffset(Channel channel) {
  const InputFile& file = input(channel);
  // Standard input may have been read before, so its byte 0 is not the image's.
  return file.regular && file.owned;
}

std::size_t RealFiles::readAt(Channel channel, std::int64_t offset, std::span<std::uint8_t> into) {
  const InputFile& file = input(channel);
  std::size_t got = 0;
  while (got < into.size()) {
    const ssize_t more = pread(file.fd, into.data() + got, into.size() - got, offset + static_cast<std::int64_t>(got));
    if (more < 0 && errno == EINTR) continue;
    if (more < 0) throw systemError(cannotRead(channel), file.name, errno);
    if (more == 0) break;
    got += static_cast<std::size_t>(more);
  }
  return got;
}

bool RealFiles::endOfFile(Channel channel) {
  InputFile& file = input(channel);
  if (file.atEnd || !file.regular) return file.atEnd;
  if (file.readAheadBegin < file.readAheadEnd) return false;
  // A regular file's length is asked afresh, so one that grows while it is
  // read is read to its new end.
  return file.start + file.position >= status(file, channel).st_size;
}

std::optional<std::int64_t> RealFiles::inputLength(Channel channel) {
  const InputFile& file = input(channel);
  if (!file.regular) return std::nullopt;
  return std::max<std::int64_t>(0, status(file, channel).st_size - file.start);
}

bool RealFiles::inputReady(Channel channel) {
  const InputFile& file = input(channel);
  if (file.regular || file.atEnd || file.readAheadBegin < file.readAheadEnd) return true;
  pollfd ready{file.fd, POLLIN, 0};
  return poll(&ready, 1, 0) > 0;
}

void RealFiles::write(Channel channel, std::span<const std::uint8_t> bytes) { output(channel)->write(bytes); }

void RealFiles::closeChannels() {
  for (InputFile& file : inputs_) {
    file.owned.reset();
    file.fd = -1;
  }
  // Every output on the disk before any is put in place: a tiles run's
  // map with its tiles, a C source's header with it, or none of them.
  for (const std::unique_ptr<OutputFile>& output : outputs_) {
    if (output) output->prepare();
  }
  for (std::unique_ptr<OutputFile>& output : outputs_) {
    if (!output) continue;
    output->commit();
    output.reset();
  }
}

std::optional<FileIdentity> RealFiles::identityOf(const std::string& name) { return ombrett::identityOf(name); }

std::optional<FilePlace> RealFiles::placeOf(const std::string& name) { return ombrett::placeOf(name); }

int RealFiles::folderProblem(const std::string& folder) {
  struct stat status;
  if (stat(folder.c_str(), &status) != 0) return errno;
  if (!S_ISDIR(status.st_mode)) return ENOTDIR;
  // As the kernel will judge the outputs' creation: by the effective user.
  return faccessat(AT_FDCWD, folder.c_str(), W_OK | X_OK, AT_EACCESS) == 0 ? 0 : errno;
}

std::optional<int> RealFiles::conversionsOpenAtOnce(int outputsEach) {
  const std::optional<int> left = descriptorsLeft();
  if (!left) return std::nullopt;
  // One at least, which fails as a single run would where none is left.
  return std::max(1, (*left - DESCRIPTORS_SPARE) / (DESCRIPTORS_OF_INPUTS + DESCRIPTORS_AN_OUTPUT * outputsEach));
}

int RealFiles::foldersProblem(const std::string& folder) {
  const int problem = folderProblem(existingPart(folder));
  // An entry that is there yet leads nowhere: a link to nothing.
  return problem == ENOENT ? EEXIST : problem;
}

bool RealFiles::leadsWithin(const std::string& folder, const std::string& root) {
  const std::optional<FileIdentity> top = identityOf(root);
  UniqueFd at(open(existingPart(folder).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!top || !at) return false;
  // Up through the real parents: the ".." of a folder reached through a
  // link is the one above where the link leads.
  std::optional<FileIdentity> below;
  for (int hop = 0; hop < MOST_FOLDERS_UP && at; ++hop) {
    struct stat status;
    if (fstat(at.get(), &status) != 0) return false;
    const FileIdentity here{status.st_dev, status.st_ino};
    if (here == *top) return true;
    if (here == below) return false;  // the top of the file system
    below = here;
    at.reset(openat(at.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
  }
  return false;
}

std::optional<FilePlace> RealFiles::folderPlaceOf(const std::string& folder) {
  const std::vector<std::string> missing = missingParts(folder);
  const std::optional<FileIdentity> existing = identityOf(missing.empty() ? folder : folderPart(missing.back()));
  if (!existing) return std::nullopt;
  // The missing parts are leading parts of `folder`: the rest from the first of them on.
  return FilePlace{*existing, missing.empty() ? "" : folder.substr(missing.back().rfind('/') + 1)};
}

void RealFiles::makeFolders(const std::string& folder) {
  const std::vector<std::string> missing = missingParts(folder);
  const mode_t mode = 0777 & ~fileCreationMask();
  for (auto part = missing.rbegin(); part != missing.rend(); ++part) {
    if (mkdir(part->c_str(), 0777) != 0) {
      const int error = errno;
      if (error == EEXIST && isFolder(*part)) continue;  // made meanwhile
      throw systemError("cannot make folder", *part, error);
    }
    // As mkdir -p makes them: one on the way lets its owner make the next
    // whatever the umask.
    if (*part != folder && (mode & 0300) != 0300 && chmod(part->c_str(), mode | 0300) != 0)
      throw systemError("cannot make folder", *part, errno);
    const std::string above = folderPart(*part);
    if (later_ != nullptr) {
      later_->note(above);
    } else {
      syncFolder(above);
    }
  }
}

}  // namespace ombrett
