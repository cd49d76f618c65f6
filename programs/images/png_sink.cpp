#include "png_sink.h"

#include <zlib.h>

#include <algorithm>

#include "errors.h"
#include "index_layout.h"
#include "png_chunks.h"

namespace ombrett {
namespace {

// What the blocks waiting to be written may hold at most, whatever the width.
constexpr std::size_t MOST_BLOCK_MEMORY = std::size_t{24} << 20;

// The zlib stream's two first bytes: deflate with a 32 KiB window, the
// level's class, no dictionary, and the check that makes them a multiple of 31.
std::array<std::uint8_t, 2> zlibHeader(int level) {
  const unsigned levelClass = level < 2 ? 0 : level < 6 ? 1 : level == 6 ? 2 : 3;
  unsigned header = 0x78 << 8 | levelClass << 6;
  header += 31 - header % 31;
  return {static_cast<std::uint8_t>(header >> 8), static_cast<std::uint8_t>(header)};
}

}  // namespace

PngSink::PngSink(Files& files, Channel channel, const Palette& palette, std::uint32_t width, std::uint32_t height,
                 std::string shown, Threads& threads, const PngEncoding& encoding, int bits)
    : files_(files),
      channel_(channel),
      shown_(std::move(shown)),
      rowBytes_(packedRowBytes(width, bits)),
      height_(height),
      level_(encoding.level) {
  const std::size_t rowBytes = rowBytes_ + 1;
  const std::size_t rows = (encoding.blockBytes + rowBytes - 1) / rowBytes;
  rowsPerBlock_ = static_cast<std::uint32_t>(std::clamp<std::size_t>(rows, 1, height));
  const std::size_t blockBytes = rowsPerBlock_ * rowBytes;
  // No more threads than blocks, nor than the memory allows: a picture of
  // one block is compressed on the caller's thread.
  const std::size_t blocks = (std::size_t{height} + rowsPerBlock_ - 1) / rowsPerBlock_;
  const std::size_t most = std::max<std::size_t>(2, MOST_BLOCK_MEMORY / (2 * blockBytes)) - 1;
  const auto count = std::min({static_cast<std::size_t>(std::max(encoding.threads, 1)), most, blocks});
  pool_.emplace(threads, static_cast<int>(count), level_);
  // A block fills while the others are compressed or wait to be written.
  slots_.resize(pool_->size() == 0 ? 1 : pool_->size() + 2);
  writePngHead(files_, channel_, width, height, palette, bits);
}

void PngSink::write(std::span<const std::uint8_t> indices) {
  while (!indices.empty()) {
    if (rowFilled_ == 0) beginRow();
    const std::size_t count = std::min<std::size_t>(indices.size(), rowBytes_ - rowFilled_);
    if (rowsDone_ < height_) {
      DeflateBlock& block = slot(filling_);
      std::copy_n(indices.begin(), count, block.data.begin() + static_cast<std::ptrdiff_t>(block.length));
      block.length += count;
    }
    rowFilled_ += count;
    indices = indices.subspan(count);
    if (rowFilled_ == rowBytes_) endRow();
  }
}

void PngSink::beginRow() {
  if (rowsDone_ == height_) return;  // past the picture: counted, never kept
  DeflateBlock& block = slot(filling_);
  if (rowsDone_ % rowsPerBlock_ == 0) {
    // The block that last had this slot is written first.
    if (filling_ >= slots_.size()) writeCompressed(filling_ - slots_.size() + 1, Blocks::ALL);
    block.dictionary.clear();
    if (filling_ > 0) {
      const DeflateBlock& previous = slot(filling_ - 1);
      const std::size_t keep = std::min(previous.length, DEFLATE_WINDOW_BYTES);
      const auto end = previous.data.begin() + static_cast<std::ptrdiff_t>(previous.length);
      block.dictionary.assign(end - static_cast<std::ptrdiff_t>(keep), end);
    }
    block.data.resize(std::size_t{rowsPerBlock_} * (rowBytes_ + 1));
    block.length = 0;
  }
  block.data[block.length++] = 0;  // filter type 0: the indices as they are
}

void PngSink::endRow() {
  rowFilled_ = 0;
  if (rowsDone_ == height_) {
    throw Error("cannot write output " + shown_ + ": the input gives more than the " + std::to_string(height_) +
                " rows of " + std::to_string(rowBytes_) + " pixels that the picture was begun with");
  }
  ++rowsDone_;
  if (rowsDone_ % rowsPerBlock_ == 0 || rowsDone_ == height_) submitBlock();
}

void PngSink::submitBlock() {
  DeflateBlock& block = slot(filling_);
  block.last = rowsDone_ == height_;
  block.crcSeed = crcOfChunkType("IDAT");
  if (filling_ == 0) {
    const auto header = zlibHeader(level_);
    block.crcSeed = static_cast<std::uint32_t>(crc32(block.crcSeed, header.data(), header.size()));
  }
  pool_->submit(block);
  ++filling_;
  writeCompressed(filling_, Blocks::COMPRESSED);
}

void PngSink::writeCompressed(std::uint64_t upTo, Blocks which) {
  while (written_ < upTo) {
    DeflateBlock& block = slot(written_);
    if (which == Blocks::COMPRESSED && !pool_->isDone(block)) return;
    pool_->wait(block);
    writeBlock(block);
    ++written_;
  }
}

void PngSink::writeBlock(DeflateBlock& block) {
  adler_ = static_cast<std::uint32_t>(adler32_combine(adler_, block.adler, static_cast<z_off_t>(block.length)));
  const auto header = zlibHeader(level_);
  const auto trailer = bigEndian(adler_);
  std::vector<std::span<const std::uint8_t>> parts;
  if (written_ == 0) parts.emplace_back(header);
  parts.emplace_back(block.compressed.data(), block.compressedLength);
  std::uint32_t crc = block.crc;
  if (block.last) {
    parts.emplace_back(trailer);
    crc = static_cast<std::uint32_t>(crc32(crc, trailer.data(), trailer.size()));
  }
  writeChunk(files_, channel_, "IDAT", parts, crc);
}

void PngSink::finish() {
  // Fewer rows mean the input ended before the picture its length promised.
  if (rowsDone_ == height_ && rowFilled_ == 0) {
    writeCompressed(filling_, Blocks::ALL);
    writePngEnd(files_, channel_);
    return;
  }
  throw Error("cannot write output " + shown_ + ": the input ended after " + std::to_string(rowsDone_) + " rows and " +
              std::to_string(rowFilled_) + " pixels of the " + std::to_string(height_) + " rows of " +
              std::to_string(rowBytes_) + " pixels that the picture was begun with");
}

}  // namespace ombrett
