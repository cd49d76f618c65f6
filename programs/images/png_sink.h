// The indices written as an indexed PNG picture whose colour map is the
// palette's entries in entry order, so that every viewer shows the
// picture as the 8-bit display will and every index stays the palette's own.
// The rows go unfiltered (filter type 0, as suits indices) into one zlib
// stream, compressed on several threads in blocks of a fixed number of rows
// while the next rows come, so the file's bytes are the same whatever the
// number of threads. A picture that does not get exactly the rows its header
// promised is an error, never a file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "deflate_pool.h"
#include "palette_files.h"
#include "pixel_streams.h"
#include "threads.h"

namespace ombrett {

// How the picture data are compressed.
struct PngEncoding {
  int level = 6;    // 0 (the rows stored) to 9, as zlib's levels go
  int threads = 1;  // that compress; 1 compresses on the caller's
  // A block is the fewest whole rows that hold this many bytes (a filter
  // byte each and the indices): the larger, the nearer the size comes to
  // one stream's, the smaller, the sooner every thread has work.
  std::size_t blockBytes = 256 << 10;
};

class PngSink final : public IndexSink {
 public:
  // `shown`: the output as messages name it; `bits`: 1, 2, 4 or 8 bits a
  // pixel, the rows then given packed as the PNG stores them and the colour
  // map cut to the entries they can name.
  PngSink(Files& files, Channel channel, const Palette& palette, std::uint32_t width, std::uint32_t height,
          std::string shown, Threads& threads, const PngEncoding& encoding = {}, int bits = 8);

  void write(std::span<const std::uint8_t> indices) override;
  void finish() override;

 private:
  DeflateBlock& slot(std::uint64_t block) { return slots_[block % slots_.size()]; }
  void beginRow();
  void endRow();
  void submitBlock();
  // Which blocks writeCompressed writes, in order up to block `upTo` (not
  // included): those compressed already, stopping at the first that is
  // not, or every one, waiting for each.
  enum class Blocks { COMPRESSED, ALL };
  void writeCompressed(std::uint64_t upTo, Blocks which);
  // The block's IDAT chunk; the first block written has the zlib header
  // before it, the last the stream's Adler-32 after it.
  void writeBlock(DeflateBlock& block);

  Files& files_;
  Channel channel_;
  std::string shown_;
  std::size_t rowBytes_;  // a row's indices, packed where they take fewer than 8 bits
  std::uint32_t height_;
  int level_;
  std::uint32_t rowsPerBlock_;
  std::uint32_t rowsDone_ = 0;
  std::size_t rowFilled_ = 0;  // bytes of the row under way
  std::uint64_t filling_ = 0;  // the block being filled
  std::uint64_t written_ = 0;  // blocks written to the file
  std::uint32_t adler_ = 1;    // of the blocks written
  std::vector<DeflateBlock> slots_;
  std::optional<DeflatePool> pool_;  // last, so that its threads stop before the blocks go
};

}  // namespace ombrett
