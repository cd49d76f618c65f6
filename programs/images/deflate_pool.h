// One deflate stream compressed on several threads, a block at a time. A
// block that is not the last ends with a sync flush, on a whole byte, so
// that the blocks' bytes joined in order make one stream; each is
// compressed with the 32 KiB of the stream before it as its dictionary, so
// that the cut costs next to nothing. A block's bytes depend on the block
// alone, never on the thread that compressed it or on how many there are.
#pragma once

#include <zlib.h>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <vector>

#include "threads.h"

namespace ombrett {

constexpr std::size_t DEFLATE_WINDOW_BYTES = 32768;

// A block as handed to the pool, and what its compression gives. Its owner
// keeps it until the pool has done with it (DeflatePool::wait).
struct DeflateBlock {
  std::vector<std::uint8_t> dictionary;  // the stream's last bytes before this block, up to 32 KiB
  std::vector<std::uint8_t> data;        // the block's bytes: data[0] to data[length - 1]
  std::size_t length = 0;
  bool last = false;      // ends the stream
  std::uint32_t crcSeed;  // the CRC-32 that `crc` carries on from
  // Once compressed:
  std::vector<std::uint8_t> compressed;  // compressed[0] to compressed[compressedLength - 1]
  std::size_t compressedLength = 0;
  std::uint32_t adler = 1;  // Adler-32 of the block's bytes
  std::uint32_t crc = 0;    // crcSeed carried over the compressed bytes
  bool done = false;
  std::exception_ptr failure;
};

// A raw deflate stream's state at one compression level, kept from block
// to block.
class DeflateStream {
 public:
  explicit DeflateStream(int level);
  ~DeflateStream();
  DeflateStream(const DeflateStream&) = delete;
  DeflateStream& operator=(const DeflateStream&) = delete;
  void compress(DeflateBlock& block);

 private:
  void deflateAll(DeflateBlock& block);
  z_stream stream_{};
};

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
  std::vector<std::unique_ptr<DeflateStream>> streams_;  // each thread's, made on it
  std::mutex mutex_;
  std::condition_variable done_;
  WorkQueue queue_;  // last, so its threads stop before the rest goes
};

}  // namespace ombrett
