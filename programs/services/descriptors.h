// File descriptors: one owner that closes them, one loop that writes all of
// a buffer, and the three standard ones made safe to use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>

namespace ombrett {

// Owns a descriptor and closes it when it goes; -1 owns nothing.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    reset(other.release());
    return *this;
  }
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1);
  // Closes it now; returns the close's errno, 0 when it went well.
  int close();

 private:
  int fd_ = -1;
};

// Writes every byte, at the current position or, from `offset` on where it
// is given, going on after interruptions; returns 0, or the errno that
// stopped it.
int writeAll(int fd, std::span<const std::uint8_t> bytes);
int writeAllAt(int fd, std::span<const std::uint8_t> bytes, std::int64_t offset);

// How many more descriptors the process may open now: its soft limit
// (RLIMIT_NOFILE) less those open. Nothing where it sets no limit or the
// open ones cannot be counted.
std::optional<int> descriptorsLeft();

// Opens /dev/null on any of descriptors 0, 1 and 2 that is closed, before
// anything else is opened: a file opened later then never takes their
// place, so no warning lands in it and no message blames the wrong file.
void openMissingStandardDescriptors();

}  // namespace ombrett
