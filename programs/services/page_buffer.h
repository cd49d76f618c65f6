// A block of bytes for moving file data in bulk. It starts on a page
// boundary, since the kernel copies to and from the page cache much faster
// into a page-aligned buffer, and it is left uninitialised, so pages that no
// data ever reaches are never touched.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>

namespace ombrett {

class PageBuffer {
 public:
  static constexpr std::size_t PAGE_BYTES = 4096;

  explicit PageBuffer(std::size_t bytes)
      : bytes_(static_cast<std::uint8_t*>(std::aligned_alloc(PAGE_BYTES, roundUp(bytes)))) {
    if (!bytes_) throw std::bad_alloc();
  }
  std::uint8_t* data() const { return bytes_.get(); }

 private:
  static std::size_t roundUp(std::size_t bytes) { return (bytes + PAGE_BYTES - 1) / PAGE_BYTES * PAGE_BYTES; }
  struct Free {
    void operator()(std::uint8_t* bytes) const { std::free(bytes); }
  };
  std::unique_ptr<std::uint8_t, Free> bytes_;
};

}  // namespace ombrett
