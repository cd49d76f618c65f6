#include "matching_pool.h"

#include <algorithm>
#include <exception>

#include "pixel_streams.h"

namespace ombrett {

// The queue holds a job a thread: each block is one job for each.
MatchingPool::MatchingPool(Threads& threads, MatchPixels match, std::size_t mostMatches, int count, PartReader reader)
    : match_(std::move(match)),
      most_(mostMatches),
      reader_(std::move(reader)),
      queue_(threads, count, static_cast<std::size_t>(std::max(count, 1))) {
  parts_.resize(queue_.size() * PARTS_A_THREAD);
  results_.resize(parts_.size());
}

void MatchingPool::start(std::uint8_t* in, std::size_t pixels, std::int64_t first, std::uint8_t* out) {
  begin(in, pixels, first, out, false);
}

void MatchingPool::startReading(std::uint8_t* in, std::size_t pixels, std::int64_t first, std::uint8_t* out) {
  begin(in, pixels, first, out, true);
}

// Each thread, and the caller once its writing is done, takes the next
// part not yet taken until none is left, so that one slowed by others on
// its core holds up the block little.
void MatchingPool::begin(std::uint8_t* in, std::size_t pixels, std::int64_t first, std::uint8_t* out, bool read) {
  const std::size_t count = parts_.size();
  for (std::size_t part = 0; part < count; ++part) {
    const std::size_t begin = pixels * part / count;
    const std::size_t end = pixels * (part + 1) / count;
    parts_[part] = Part{in + begin * PIXEL_BYTES, end - begin, first + static_cast<std::int64_t>(begin),
                        out + begin * most_, read};
  }
  next_ = 0;
  queue_.pushToEach([this](std::size_t) { takeParts(); });
}

// The caller, its writing done, takes parts too; what it threw waits for
// the threads to be done with the block.
const std::vector<MatchedPart>& MatchingPool::finish() {
  std::exception_ptr failure;
  try {
    takeParts();
  } catch (...) {
    failure = std::current_exception();
  }
  try {
    queue_.finish();
  } catch (...) {
    if (!failure) failure = std::current_exception();
  }
  if (failure) std::rethrow_exception(failure);
  return results_;
}

void MatchingPool::takeParts() {
  for (std::size_t part; (part = next_++) < parts_.size();) results_[part] = run(parts_[part]);
}

MatchedPart MatchingPool::run(const Part& part) {
  const std::size_t asked = part.pixels * PIXEL_BYTES;
  const std::size_t got = part.read ? reader_(part.first * PIXEL_BYTES, {part.in, asked}) : asked;
  const std::uint8_t* end = match_(part.in, completePixels(part.in, got), part.first, part.out);
  return {{part.out, static_cast<std::size_t>(end - part.out)}, got, got < asked};
}

}  // namespace ombrett
