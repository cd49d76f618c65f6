// One deflate stream compressed on several threads, a block at a time, by
// the deflater of the level (block_deflaters.h). A block that is not the
// last ends on a whole byte, so that the blocks' bytes joined in order make
// one stream; each is given the 32 KiB of the stream before it as its
// dictionary, so that the cut costs next to nothing where the deflater takes
// one. A block's bytes depend on the block alone, never on the thread that
// compressed it or on how many there are.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

#include "block_deflaters.h"
#include "threads.h"

namespace ombrett {

class DeflatePool {
 public:
  // Starts up to `count` threads through `threads`; where the system
  // refuses every one, or `count` is below 2, blocks are compressed by the
  // caller, in submit.
  DeflatePool(Threads& threads, int count, int level);

  std::size_t size() const { return queue_.size(); }
  // Queues `block` for compression.
  void submit(DeflateBlock& block);
  // True once `block` is compressed.
  bool isDone(const DeflateBlock& block);
  // Waits until `block` is compressed; throws what its compression threw.
  void wait(DeflateBlock& block);

 private:
  void compress(DeflateBlock& block, std::size_t thread);

  const int level_;
  std::vector<std::unique_ptr<BlockDeflater>> deflaters_;  // each thread's, made on it
  std::mutex mutex_;
  std::condition_variable done_;
  WorkQueue queue_;  // last, so its threads stop before the rest goes
};

}  // namespace ombrett
