#include "deflate_pool.h"

#include <algorithm>
#include <memory>
#include <utility>

namespace ombrett {

// The queue is bounded by the blocks the sink keeps in flight, its size
// and two more, so a submit never waits for room.
DeflatePool::DeflatePool(Threads& threads, int count, int level)
    : level_(level), queue_(threads, count >= 2 ? count : 0, static_cast<std::size_t>(std::max(count, 1)) + 2) {
  deflaters_.resize(std::max<std::size_t>(queue_.size(), 1));
}

void DeflatePool::submit(DeflateBlock& block) {
  block.done = false;
  block.failure = nullptr;
  queue_.push([this, &block](std::size_t thread) { compress(block, thread); });
}

bool DeflatePool::isDone(const DeflateBlock& block) {
  const std::lock_guard lock(mutex_);
  return block.done;
}

void DeflatePool::wait(DeflateBlock& block) {
  std::unique_lock lock(mutex_);
  done_.wait(lock, [&] { return block.done; });
  if (block.failure) std::rethrow_exception(std::exchange(block.failure, nullptr));
}

// A block's failure is its own, thrown by wait; a deflater that could not
// be made is tried again for the next block.
void DeflatePool::compress(DeflateBlock& block, std::size_t thread) {
  std::exception_ptr failure;
  try {
    std::unique_ptr<BlockDeflater>& deflater = deflaters_[thread];
    if (!deflater) deflater = makeBlockDeflater(level_);
    deflater->compress(block);
  } catch (...) {
    failure = std::current_exception();
  }
  const std::lock_guard lock(mutex_);
  block.failure = failure;
  block.done = true;
  done_.notify_all();
}

}  // namespace ombrett
