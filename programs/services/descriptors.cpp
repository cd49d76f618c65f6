/*
 * Closes descriptors, writes whole buffers, counts how many descriptors may still be opened, and
 * fills closed standard ones. Failures come back as errno values or as an empty result, not as
 * exceptions of its own.
 */
#include "descriptors.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <filesystem>
#include <system_error>

namespace ombrett {

// When an object is moved onto itself, release has already set fd_ to -1, so nothing is closed and
// the number is put back.
void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

int UniqueFd::close() {
  if (fd_ < 0) return 0;
  // Linux frees the descriptor even when close fails: it is never retried.
  const int result = ::close(release());
  return result == 0 ? 0 : errno;
}

int writeAll(int fd, std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0 && errno == EINTR) continue;
    if (written < 0) return errno;
    // A write may take only part of the buffer: after 4096 of 10000 bytes, the loop goes on with
    // the other 5904.
    bytes = bytes.subspan(static_cast<std::size_t>(written));
  }
  return 0;
}

int writeAllAt(int fd, std::span<const std::uint8_t> bytes, std::int64_t offset) {
  while (!bytes.empty()) {
    const ssize_t written = ::pwrite(fd, bytes.data(), bytes.size(), offset);
    if (written < 0 && errno == EINTR) continue;
    if (written < 0) return errno;
    bytes = bytes.subspan(static_cast<std::size_t>(written));
    offset += written;
  }
  return 0;
}

std::optional<int> descriptorsLeft() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return std::nullopt;
  std::error_code error;
  std::filesystem::directory_iterator listing("/proc/self/fd", error);
  if (error) return std::nullopt;
  // One of those listed is the listing's own.
  int open = -1;
  for (; listing != std::filesystem::directory_iterator(); listing.increment(error)) {
    if (error) return std::nullopt;
    // With only 0, 1 and 2 open, four entries are listed and the count goes from -1 to 3; a soft
    // limit of 1024 then leaves 1021.
    ++open;
  }
  const auto soft = static_cast<int>(std::min<rlim_t>(limit.rlim_cur, INT_MAX));
  return std::max(0, soft - std::max(open, 0));
}

void openMissingStandardDescriptors() {
  // The upward order matters: with 0 and 1 both closed, 0 is filled first, so the next open gets
  // 1.
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    // open takes the lowest free number, which is this one.
    const int opened = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (opened >= 0 && opened != fd) ::close(opened);
  }
}

}  // namespace ombrett
