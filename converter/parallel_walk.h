// Matching a block of pixels on several threads: the block is cut into one
// part a thread, each part's indices land in a region of its own of the
// output, and the parts are handed back in input order, so the bytes are
// those of a walk on one thread. The threads only compute; every read and
// write stays with the caller, which reads the next block meanwhile.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <span>
#include <stop_token>
#include <thread>
#include <vector>

#include "converter/palette_matcher.h"

namespace ombrett {

// Matches `count` pixels at `pixels`, the first of them pixel `first` of the
// picture (counted from 0), writing their indices at `out`; returns where
// the indices end.
using PixelWalk = std::function<std::uint8_t*(const std::uint8_t* pixels, std::size_t count, std::int64_t first,
                                              std::uint8_t* out)>;

class ParallelWalk {
 public:
  // Starts `threads` threads, with every signal held off them: signals are
  // the main thread's to take. A pixel gives at most `mostMatches` indices.
  ParallelWalk(PixelWalk walk, std::size_t mostMatches, int threads);
  ParallelWalk(const ParallelWalk&) = delete;
  ParallelWalk& operator=(const ParallelWalk&) = delete;

  // Begins matching `pixels` pixels at `in`, the first of them pixel `first`
  // of the picture, into `out`, which has room for pixels * mostMatches bytes.
  void start(const std::uint8_t* in, std::size_t pixels, std::int64_t first, std::uint8_t* out);
  // Waits for the block begun last; returns its indices, part by part, in
  // input order.
  const std::vector<std::span<const std::uint8_t>>& finish();

 private:
  struct Part {
    const std::uint8_t* in = nullptr;
    std::size_t pixels = 0;
    std::int64_t first = 0;
    std::uint8_t* out = nullptr;
    std::uint8_t* end = nullptr;
  };
  void work(std::stop_token stop, std::size_t part);

  const PixelWalk walk_;
  const std::size_t most_;
  std::vector<Part> parts_;
  std::vector<std::span<const std::uint8_t>> results_;
  std::mutex mutex_;
  std::condition_variable_any wake_;
  std::condition_variable done_;
  std::uint64_t generation_ = 0;
  std::size_t busy_ = 0;
  std::vector<std::jthread> threads_;  // last, so they stop before the rest goes
};

}  // namespace ombrett
