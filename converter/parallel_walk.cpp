#include "converter/parallel_walk.h"

#include "services/interruption.h"

namespace ombrett {

ParallelWalk::ParallelWalk(PixelWalk walk, std::size_t mostMatches, int threads)
    : walk_(std::move(walk)), most_(mostMatches), parts_(static_cast<std::size_t>(threads)), results_(parts_.size()) {
  // A thread starts with the signal mask of the one that makes it.
  const interruption::Deferred deferred;
  for (std::size_t part = 0; part < parts_.size(); ++part) {
    threads_.emplace_back([this, part](std::stop_token stop) { work(stop, part); });
  }
}

void ParallelWalk::start(const std::uint8_t* in, std::size_t pixels, std::int64_t first, std::uint8_t* out) {
  const std::lock_guard lock(mutex_);
  const std::size_t count = parts_.size();
  for (std::size_t part = 0; part < count; ++part) {
    const std::size_t begin = pixels * part / count;
    const std::size_t end = pixels * (part + 1) / count;
    parts_[part] = Part{in + begin * PIXEL_BYTES, end - begin, first + static_cast<std::int64_t>(begin),
                        out + begin * most_, nullptr};
  }
  busy_ = count;
  ++generation_;
  wake_.notify_all();
}

const std::vector<std::span<const std::uint8_t>>& ParallelWalk::finish() {
  std::unique_lock lock(mutex_);
  done_.wait(lock, [&] { return busy_ == 0; });
  for (std::size_t part = 0; part < parts_.size(); ++part) {
    results_[part] = {parts_[part].out, static_cast<std::size_t>(parts_[part].end - parts_[part].out)};
  }
  return results_;
}

void ParallelWalk::work(std::stop_token stop, std::size_t part) {
  std::uint64_t seen = 0;
  for (;;) {
    Part task;
    {
      std::unique_lock lock(mutex_);
      if (!wake_.wait(lock, stop, [&] { return generation_ != seen; })) return;
      seen = generation_;
      task = parts_[part];
    }
    task.end = walk_(task.in, task.pixels, task.first, task.out);
    const std::lock_guard lock(mutex_);
    parts_[part].end = task.end;
    if (--busy_ == 0) done_.notify_one();
  }
}

}  // namespace ombrett
