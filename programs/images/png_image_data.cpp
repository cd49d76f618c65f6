#include "png_image_data.h"

#include <spng.h>
#ifdef OMBRETT_ISAL
#include <isa-l/crc.h>
#include <isa-l/igzip_lib.h>
#else
#include <zlib.h>
#endif

#include <algorithm>
#include <cstring>

#include "errors.h"
#include "pixel_streams.h"
#include "threads.h"

namespace ombrett {
namespace {

// A piece of the file read at once, and the most of the rows inflated at
// once: large enough that the inflater runs in long stretches.
constexpr std::size_t INPUT_BYTES = 64 << 10;
constexpr std::size_t BLOCK_BYTES = 256 << 10;
// The blocks that the inflating thread may be ahead by, the one being
// unfiltered among them.
constexpr std::size_t RING_BLOCKS = 4;
// The longest chunk the format allows.
constexpr std::uint32_t MOST_CHUNK_BYTES = 0x7fffffff;
constexpr std::uint8_t IDAT[4] = {'I', 'D', 'A', 'T'};

std::uint32_t bigEndianAt(const std::uint8_t* at) {
  return std::uint32_t{at[0]} << 24 | std::uint32_t{at[1]} << 16 | std::uint32_t{at[2]} << 8 | at[3];
}

std::size_t rowsPerBlock(std::size_t rowBytes) { return std::max<std::size_t>(1, BLOCK_BYTES / (rowBytes + 1)); }

std::size_t blockBytes(std::size_t rowBytes) { return rowsPerBlock(rowBytes) * (rowBytes + 1) + FILTER_SLACK; }

// The CRC-32 of PNG's chunks (and gzip's), on from `crc`.
std::uint32_t crcOf(std::uint32_t crc, const std::uint8_t* bytes, std::size_t count) {
#ifdef OMBRETT_ISAL
  return crc32_gzip_refl(crc, bytes, count);
#else
  return static_cast<std::uint32_t>(crc32(crc, bytes, static_cast<uInt>(count)));
#endif
}

}  // namespace

// The inflater: ISA-L's where it is built with it, zlib's elsewhere; both
// check the stream's Adler-32.
struct PngImageData::Stream {
#ifdef OMBRETT_ISAL
  inflate_state state{};
  Stream() {
    isal_inflate_init(&state);
    state.crc_flag = ISAL_ZLIB;
  }
  void give(std::uint8_t* in, std::size_t bytes) {
    state.next_in = in;
    state.avail_in = static_cast<std::uint32_t>(bytes);
  }
  void takeInto(std::uint8_t* out, std::size_t bytes) {
    state.next_out = out;
    state.avail_out = static_cast<std::uint32_t>(bytes);
  }
  // False where the data is no stream.
  bool inflate() { return isal_inflate(&state) == ISAL_DECOMP_OK; }
  bool ended() const { return state.block_state == ISAL_BLOCK_FINISH; }
  std::size_t inLeft() const { return state.avail_in; }
  std::size_t outLeft() const { return state.avail_out; }
  // ISA-L may have taken bytes past the stream's end into its bits.
  bool tookMore() const { return state.read_in_length >= 8; }
#else
  z_stream state{};
  bool end = false;
  Stream() {
    if (inflateInit(&state) != Z_OK) throw std::bad_alloc();
  }
  ~Stream() { inflateEnd(&state); }
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;
  void give(std::uint8_t* in, std::size_t bytes) {
    state.next_in = in;
    state.avail_in = static_cast<uInt>(bytes);
  }
  void takeInto(std::uint8_t* out, std::size_t bytes) {
    state.next_out = out;
    state.avail_out = static_cast<uInt>(bytes);
  }
  bool inflate() {
    if (end) return true;
    const int result = ::inflate(&state, Z_NO_FLUSH);
    end = result == Z_STREAM_END;
    return result == Z_OK || result == Z_STREAM_END || result == Z_BUF_ERROR;
  }
  bool ended() const { return end; }
  std::size_t inLeft() const { return state.avail_in; }
  std::size_t outLeft() const { return state.avail_out; }
  bool tookMore() const { return false; }
#endif
};

// ---- the file's side ----------------------------------------------------

PngImageData::Inflater::Inflater(PixelSource& file, std::uint32_t firstLength, const std::string& cannot)
    : file_(file),
      cannot_(cannot),
      stream_(std::make_unique<Stream>()),
      input_(INPUT_BYTES),
      chunkLeft_(firstLength),
      crc_(crcOf(0, IDAT, sizeof IDAT)) {
  if (firstLength > MOST_CHUNK_BYTES) fail(spng_strerror(SPNG_ECHUNK_SIZE));
}

PngImageData::Inflater::~Inflater() = default;

void PngImageData::Inflater::inflate(std::uint8_t* out, std::size_t bytes) { inflateInto(out, bytes, false); }

void PngImageData::Inflater::end() {
  // Past the last row only the stream's end and its Adler-32 may come.
  std::uint8_t past[64];
  inflateInto(past, sizeof past, true);
  const bool leftOver = stream_->inLeft() != 0 || stream_->tookMore() || chunkLeft_ != 0;
  if (leftOver) fail("bytes follow the image data's end in its IDAT chunk");
  checkCrc();
}

void PngImageData::Inflater::inflateInto(std::uint8_t* out, std::size_t bytes, bool atEnd) {
  Stream& stream = *stream_;
  stream.takeInto(out, bytes);
  for (;;) {
    // What input is left goes in first: the stream may end within it.
    if (!stream.inflate()) fail(spng_strerror(SPNG_EIDAT_STREAM));
    if (atEnd && stream.outLeft() != bytes) fail("the image data goes on past the picture's last row");
    if (stream.ended()) {
      if (!atEnd && stream.outLeft() != 0) fail(spng_strerror(SPNG_EIDAT_TOO_SHORT));
      return;
    }
    if (!atEnd && stream.outLeft() == 0) return;
    if (stream.inLeft() == 0) takeInput();
  }
}

void PngImageData::Inflater::takeInput() {
  while (chunkLeft_ == 0) {
    checkCrc();
    std::uint8_t header[8];
    readAll(header, sizeof header);
    // The image data goes on only in IDAT chunks that follow each other.
    if (std::memcmp(header + 4, IDAT, sizeof IDAT) != 0) fail(spng_strerror(SPNG_EIDAT_TOO_SHORT));
    chunkLeft_ = bigEndianAt(header);
    if (chunkLeft_ > MOST_CHUNK_BYTES) fail(spng_strerror(SPNG_ECHUNK_SIZE));
    crc_ = crcOf(0, IDAT, sizeof IDAT);
  }
  const std::size_t piece = std::min<std::size_t>(chunkLeft_, input_.size());
  readAll(input_.data(), piece);
  crc_ = crcOf(crc_, input_.data(), piece);
  chunkLeft_ -= static_cast<std::uint32_t>(piece);
  stream_->give(input_.data(), piece);
}

void PngImageData::Inflater::checkCrc() {
  std::uint8_t stored[4];
  readAll(stored, sizeof stored);
  if (bigEndianAt(stored) != crc_) fail(spng_strerror(SPNG_ECHUNK_CRC));
}

void PngImageData::Inflater::readAll(std::uint8_t* into, std::size_t bytes) {
  if (readFully(file_, {into, bytes}) < bytes) fail(spng_strerror(SPNG_IO_EOF));
}

void PngImageData::Inflater::fail(const std::string& reason) const { throw Error(cannot_ + ": " + reason); }

// ---- the rows -----------------------------------------------------------

PngImageData::PngImageData(PixelSource& file, std::uint32_t firstLength, const PngRowShape& shape, std::string cannot,
                           Threads* threads, FilterCode code)
    : shape_(shape),
      cannot_(std::move(cannot)),
      code_(code),
      inflater_(file, firstLength, cannot_),
      // A small picture's block is no larger than its rows.
      rowsPerBlock_(std::min<std::size_t>(rowsPerBlock(shape.rowBytes), std::max<std::size_t>(shape.height, 1))),
      prior_(shape.rowBytes + FILTER_SLACK) {
  const std::size_t ring = threads != nullptr ? std::min(RING_BLOCKS, blockCount()) : 1;
  for (std::size_t block = 0; block < ring; ++block)
    blocks_.emplace_back(rowsPerBlock_ * (shape.rowBytes + 1) + FILTER_SLACK);
  if (threads == nullptr) return;
  // Each block, then the stream's end.
  inflating_.emplace(*threads, blocks_.size(), blockCount() + 1, [this](std::size_t piece) { inflatePiece(piece); });
  if (inflating_->started()) return;
  // Refused a thread, the caller's inflates: slower, but as sure.
  inflating_.reset();
  blocks_.resize(1);
}

// The inflating thread, which may wait for a block to be released, is
// stopped and joined by inflating_'s end.
PngImageData::~PngImageData() = default;

std::size_t PngImageData::holdingBytes(std::size_t rowBytes, bool pipelined) {
  return sizeof(Stream) + INPUT_BYTES + (pipelined ? RING_BLOCKS : 1) * blockBytes(rowBytes) + rowBytes + FILTER_SLACK;
}

std::size_t PngImageData::blockCount() const { return (shape_.height + rowsPerBlock_ - 1) / rowsPerBlock_; }

std::size_t PngImageData::rowsOfBlock(std::size_t block) const {
  return std::min(rowsPerBlock_, shape_.height - block * rowsPerBlock_);
}

const std::uint8_t* PngImageData::nextRow() {
  if (rowInBlock_ == rowsInBlock_) takeBlock();
  const std::size_t bytes = shape_.rowBytes;
  std::uint8_t* filtered = block_ + rowInBlock_ * (bytes + 1);
  std::uint8_t* row = filtered + 1;
  const std::uint8_t* above = rowInBlock_ == 0 ? prior_.data() : row - (bytes + 1);
  if (!unfilterRow(code_, filtered[0], row, above, bytes, shape_.pixelBytes)) {
    throw Error(cannot_ + ": " + spng_strerror(SPNG_EFILTER));
  }
  ++rowInBlock_;
  ++rowsDone_;
  // The block's last row is the next block's row above, once it is reused.
  if (rowInBlock_ == rowsInBlock_) std::memcpy(prior_.data(), row, bytes);
  if (rowsDone_ == shape_.height) awaitEnd();
  return row;
}

void PngImageData::takeBlock() {
  const std::size_t block = blocksTaken_;
  rowsInBlock_ = rowsOfBlock(block);
  rowInBlock_ = 0;
  block_ = blocks_[block % blocks_.size()].data();
  ++blocksTaken_;
  // The block before, all its rows handed out, may be filled again.
  if (inflating_) {
    inflating_->take(block);
  } else {
    inflatePiece(block);
  }
}

void PngImageData::awaitEnd() {
  if (inflating_) {
    inflating_->take(blockCount());
  } else {
    inflatePiece(blockCount());
  }
}

void PngImageData::inflatePiece(std::size_t piece) {
  if (piece == blockCount()) {
    inflater_.end();
    return;
  }
  inflater_.inflate(blocks_[piece % blocks_.size()].data(), rowsOfBlock(piece) * (shape_.rowBytes + 1));
}

}  // namespace ombrett
