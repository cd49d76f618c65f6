// A fuzz target's settings, taken byte by byte from the front of its input.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace ombrett::fuzz {

// Takes the settings from the front of the input; zeros once it is used up.
class Settings {
 public:
  Settings(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  std::uint8_t byte() { return at_ < size_ ? data_[at_++] : 0; }
  unsigned word() { return unsigned{byte()} << 8 | byte(); }
  std::vector<std::uint8_t> take(std::size_t count) {
    const std::size_t taken = std::min(count, size_ - at_);
    std::vector<std::uint8_t> bytes(data_ + at_, data_ + at_ + taken);
    at_ += taken;
    return bytes;
  }
  // What is left of the input, all of it taken.
  std::vector<std::uint8_t> rest() { return take(size_ - at_); }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t at_ = 0;
};

}  // namespace ombrett::fuzz
