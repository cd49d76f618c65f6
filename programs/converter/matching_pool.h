// A pool of threads that match a block of pixels: the block is cut into a
// few parts a thread, taken in turn, each part's indices land in a region
// of its own of the output, and the parts are handed back in input order,
// so the bytes are those of a walk on one thread. Either the caller reads
// the block and the threads only match it, or, where the input can be read
// at any offset, each thread reads its own part first: copying from the
// file system then runs on every core too.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <utility>
#include <vector>

#include "dither.h"
#include "threads.h"

namespace ombrett {

// Reads the input's bytes from `offset` on into `into`, all of them unless
// the input ends first; returns the count. Called on several threads at once.
using PartReader = std::function<std::size_t(std::int64_t offset, std::span<std::uint8_t> into)>;

// One part of a block, as matched.
struct MatchedPart {
  std::span<const std::uint8_t> indices;
  std::size_t bytesRead = 0;  // of the input, before blanks completed a pixel
  bool foundEnd = false;      // its read stopped at the input's end
};

class MatchingPool {
 public:
  // Starts up to `count` threads through `threads`: fewer where the system
  // refuses more (size() tells). A pixel gives at most `mostMatches`
  // indices. With a reader, the threads read their parts themselves
  // (startReading). Going, the pool waits for the block in flight.
  MatchingPool(Threads& threads, MatchPixels match, std::size_t mostMatches, int count, PartReader reader = {});
  MatchingPool(const MatchingPool&) = delete;
  MatchingPool& operator=(const MatchingPool&) = delete;

  std::size_t size() const { return queue_.size(); }

  // Begins matching `pixels` pixels at `in`, the first of them pixel `first`
  // of the picture, into `out`, which has room for pixels * mostMatches bytes.
  void start(std::uint8_t* in, std::size_t pixels, std::int64_t first, std::uint8_t* out);
  // The same for up to `pixels` pixels that the threads first read from the
  // input, from pixel `first` on, into `in`. A part that finds the input's
  // end matches what it read, its last partial pixel completed with blanks.
  void startReading(std::uint8_t* in, std::size_t pixels, std::int64_t first, std::uint8_t* out);
  // Takes parts of the block begun last with the threads until all are
  // done; returns them in input order. Throws what a read threw.
  const std::vector<MatchedPart>& finish();

 private:
  struct Part {
    std::uint8_t* in = nullptr;
    std::size_t pixels = 0;
    std::int64_t first = 0;
    std::uint8_t* out = nullptr;
    bool read = false;
  };
  void begin(std::uint8_t* in, std::size_t pixels, std::int64_t first, std::uint8_t* out, bool read);
  MatchedPart run(const Part& part);
  // Matches parts not yet taken until none is left; throws what a read threw.
  void takeParts();
  static constexpr std::size_t PARTS_A_THREAD = 4;

  const MatchPixels match_;
  const std::size_t most_;
  const PartReader reader_;
  std::vector<Part> parts_;
  std::vector<MatchedPart> results_;
  std::atomic<std::size_t> next_ = 0;  // the part to take next
  WorkQueue queue_;                    // last, so its threads stop before the rest goes
};

}  // namespace ombrett
