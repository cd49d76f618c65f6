#include "deflate_pool.h"

#include <algorithm>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <utility>

namespace ombrett {
namespace {

constexpr int RAW_WINDOW_BITS = -15;  // a 32 KiB window, no zlib header or trailer
constexpr int MEMORY_LEVEL = 8;       // zlib's default

[[noreturn]] void failed(int error) {
  if (error == Z_MEM_ERROR) throw std::bad_alloc();
  throw std::runtime_error("deflate failed (zlib error " + std::to_string(error) + ")");
}

uInt asUInt(std::size_t length) { return static_cast<uInt>(length); }

}  // namespace

DeflateStream::DeflateStream(int level) {
  const int error = deflateInit2(&stream_, level, Z_DEFLATED, RAW_WINDOW_BITS, MEMORY_LEVEL, Z_DEFAULT_STRATEGY);
  if (error != Z_OK) failed(error);
}

DeflateStream::~DeflateStream() { deflateEnd(&stream_); }

void DeflateStream::compress(DeflateBlock& block) {
  if (const int error = deflateReset(&stream_); error != Z_OK) failed(error);
  if (!block.dictionary.empty()) {
    const int error = deflateSetDictionary(&stream_, block.dictionary.data(), asUInt(block.dictionary.size()));
    if (error != Z_OK) failed(error);
  }
  deflateAll(block);
  block.adler = static_cast<std::uint32_t>(adler32(1, block.data.data(), asUInt(block.length)));
  block.crc = static_cast<std::uint32_t>(crc32(block.crcSeed, block.compressed.data(), asUInt(block.compressedLength)));
}

void DeflateStream::deflateAll(DeflateBlock& block) {
  // Room for the whole block at once, as a rule; the loop takes more where
  // a flush needs it.
  const std::size_t bound = deflateBound(&stream_, static_cast<uLong>(block.length)) + 16;
  if (block.compressed.size() < bound) block.compressed.resize(bound);
  stream_.next_in = block.data.data();
  stream_.avail_in = asUInt(block.length);
  const int flush = block.last ? Z_FINISH : Z_SYNC_FLUSH;
  std::size_t produced = 0;
  for (;;) {
    stream_.next_out = block.compressed.data() + produced;
    stream_.avail_out = asUInt(block.compressed.size() - produced);
    const int error = deflate(&stream_, flush);
    if (error != Z_OK && error != Z_STREAM_END && error != Z_BUF_ERROR) failed(error);
    produced = block.compressed.size() - stream_.avail_out;
    const bool finished = block.last ? error == Z_STREAM_END : stream_.avail_in == 0 && stream_.avail_out != 0;
    if (finished) break;
    block.compressed.resize(block.compressed.size() * 2);
  }
  block.compressedLength = produced;
}

// The queue is bounded by the blocks the sink keeps in flight, its size
// and two more, so a submit never waits for room.
DeflatePool::DeflatePool(Threads& threads, int count, int level)
    : level_(level), queue_(threads, count >= 2 ? count : 0, static_cast<std::size_t>(std::max(count, 1)) + 2) {
  streams_.resize(std::max<std::size_t>(queue_.size(), 1));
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

// A block's failure is its own, thrown by wait; a stream that could not be
// made is tried again for the next block.
void DeflatePool::compress(DeflateBlock& block, std::size_t thread) {
  std::exception_ptr failure;
  try {
    std::unique_ptr<DeflateStream>& stream = streams_[thread];
    if (!stream) stream = std::make_unique<DeflateStream>(level_);
    stream->compress(block);
  } catch (...) {
    failure = std::current_exception();
  }
  const std::lock_guard lock(mutex_);
  block.failure = failure;
  block.done = true;
  done_.notify_all();
}

}  // namespace ombrett
