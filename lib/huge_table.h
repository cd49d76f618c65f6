// A table of values read at random, left uninitialised, on memory the
// kernel is asked to back with huge pages: a look-up then seldom misses the
// processor's cache of page addresses, and filling the table takes a few
// page faults where it would take hundreds.
#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <cstdlib>
#include <memory>
#include <new>
#include <type_traits>

namespace ombrett {

template <typename Value>
class HugeTable {
  static_assert(std::is_trivially_copyable_v<Value> && std::is_trivially_destructible_v<Value>);

 public:
  static constexpr std::size_t HUGE_PAGE_BYTES = std::size_t{2} << 20;

  // Room for `count` values; none for none.
  explicit HugeTable(std::size_t count) {
    if (count == 0) return;
    const std::size_t bytes = (count * sizeof(Value) + HUGE_PAGE_BYTES - 1) / HUGE_PAGE_BYTES * HUGE_PAGE_BYTES;
    values_.reset(static_cast<Value*>(std::aligned_alloc(HUGE_PAGE_BYTES, bytes)));
    if (!values_) throw std::bad_alloc();
    // Only advice: where the kernel keeps huge pages for none, small ones serve.
    madvise(values_.get(), bytes, MADV_HUGEPAGE);
  }
  Value* data() const { return values_.get(); }
  Value& operator[](std::size_t at) const { return values_.get()[at]; }

 private:
  struct Free {
    void operator()(Value* values) const { std::free(values); }
  };
  std::unique_ptr<Value, Free> values_;
};

}  // namespace ombrett
