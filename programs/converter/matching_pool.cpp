#include "matching_pool.h"

#include <system_error>

#include "pixel_streams.h"

namespace ombrett {

MatchingPool::MatchingPool(Threads& threads, MatchPixels match, std::size_t mostMatches, int count, PartReader reader)
    : match_(std::move(match)), most_(mostMatches), reader_(std::move(reader)) {
  threads_.reserve(static_cast<std::size_t>(count));
  for (int started = 0; started < count; ++started) {
    try {
      threads_.push_back(threads.start([this](const std::stop_token& stop) { work(stop); }));
    } catch (const std::system_error&) {
      break;  // the system allows no more: the parts are shared by those started
    }
  }
  const std::lock_guard lock(mutex_);
  parts_.resize(threads_.size() * PARTS_A_THREAD);
  results_.resize(parts_.size());
}

void MatchingPool::start(std::uint8_t* in, std::size_t pixels, std::int64_t first, std::uint8_t* out) {
  begin(in, pixels, first, out, false);
}

void MatchingPool::startReading(std::uint8_t* in, std::size_t pixels, std::int64_t first, std::uint8_t* out) {
  begin(in, pixels, first, out, true);
}

void MatchingPool::begin(std::uint8_t* in, std::size_t pixels, std::int64_t first, std::uint8_t* out, bool read) {
  const std::lock_guard lock(mutex_);
  const std::size_t count = parts_.size();
  for (std::size_t part = 0; part < count; ++part) {
    const std::size_t begin = pixels * part / count;
    const std::size_t end = pixels * (part + 1) / count;
    parts_[part] = Part{in + begin * PIXEL_BYTES, end - begin, first + static_cast<std::int64_t>(begin),
                        out + begin * most_, read};
  }
  next_ = 0;
  busy_ = threads_.size();
  ++generation_;
  wake_.notify_all();
}

const std::vector<MatchedPart>& MatchingPool::finish() {
  // The caller, its writing done, takes parts too.
  const std::exception_ptr failure = takeParts();
  std::unique_lock lock(mutex_);
  if (failure && !failure_) failure_ = failure;
  done_.wait(lock, [&] { return busy_ == 0; });
  if (failure_) std::rethrow_exception(std::exchange(failure_, nullptr));
  return results_;
}

std::exception_ptr MatchingPool::takeParts() {
  for (std::size_t part; (part = next_++) < parts_.size();) {
    try {
      results_[part] = run(parts_[part]);
    } catch (...) {
      return std::current_exception();
    }
  }
  return nullptr;
}

MatchedPart MatchingPool::run(const Part& part) {
  const std::size_t asked = part.pixels * PIXEL_BYTES;
  const std::size_t got = part.read ? reader_(part.first * PIXEL_BYTES, {part.in, asked}) : asked;
  const std::uint8_t* end = match_(part.in, completePixels(part.in, got), part.first, part.out);
  return {{part.out, static_cast<std::size_t>(end - part.out)}, got, got < asked};
}

// Each thread, and the caller once its writing is done, takes the next
// part not yet taken until none is left, so that one slowed by others on
// its core holds up the block little.
void MatchingPool::work(const std::stop_token& stop) {
  std::uint64_t seen = 0;
  for (;;) {
    {
      std::unique_lock lock(mutex_);
      if (!wake_.wait(lock, stop, [&] { return generation_ != seen; })) return;
      seen = generation_;
    }
    const std::exception_ptr failure = takeParts();
    const std::lock_guard lock(mutex_);
    if (failure && !failure_) failure_ = failure;
    if (--busy_ == 0) done_.notify_one();
  }
}

}  // namespace ombrett
