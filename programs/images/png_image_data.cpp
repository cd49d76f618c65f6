#include "png_image_data.h"

#include <isa-l/crc.h>
#include <isa-l/igzip_lib.h>
#include <spng.h>

#include <algorithm>
#include <cstring>

#include "errors.h"
#include "pixel_streams.h"

namespace ombrett {
namespace {

// A piece of the file read at once, and the most of the rows inflated at
// once: large enough that the inflater runs in long stretches.
constexpr std::size_t INPUT_BYTES = 64 << 10;
constexpr std::size_t BLOCK_BYTES = 256 << 10;
// The longest chunk the format allows.
constexpr std::uint32_t MOST_CHUNK_BYTES = 0x7fffffff;
constexpr std::uint8_t IDAT[4] = {'I', 'D', 'A', 'T'};

std::uint32_t bigEndianAt(const std::uint8_t* at) {
  return std::uint32_t{at[0]} << 24 | std::uint32_t{at[1]} << 16 | std::uint32_t{at[2]} << 8 | at[3];
}

std::size_t rowsPerBlock(std::size_t rowBytes) { return std::max<std::size_t>(1, BLOCK_BYTES / (rowBytes + 1)); }

}  // namespace

PngImageData::PngImageData(PixelSource& file, std::uint32_t firstLength, const PngRowShape& shape, std::string cannot,
                           FilterCode code)
    : file_(file),
      shape_(shape),
      cannot_(std::move(cannot)),
      code_(code),
      inflater_(std::make_unique<inflate_state>()),
      input_(INPUT_BYTES),
      chunkLeft_(firstLength),
      crc_(crc32_gzip_refl(0, IDAT, sizeof IDAT)),
      rowsPerBlock_(rowsPerBlock(shape.rowBytes)),
      block_(rowsPerBlock_ * (shape.rowBytes + 1) + FILTER_SLACK),
      prior_(shape.rowBytes + FILTER_SLACK) {
  if (firstLength > MOST_CHUNK_BYTES) fail(spng_strerror(SPNG_ECHUNK_SIZE));
  isal_inflate_init(inflater_.get());
  inflater_->crc_flag = ISAL_ZLIB;
}

PngImageData::~PngImageData() = default;

std::size_t PngImageData::holdingBytes(std::size_t rowBytes) {
  return sizeof(inflate_state) + INPUT_BYTES + (rowsPerBlock(rowBytes) + 1) * (rowBytes + 1) + 2 * FILTER_SLACK;
}

const std::uint8_t* PngImageData::nextRow() {
  if (rowInBlock_ == rowsInBlock_) nextBlock();
  const std::size_t bytes = shape_.rowBytes;
  std::uint8_t* filtered = block_.data() + rowInBlock_ * (bytes + 1);
  std::uint8_t* row = filtered + 1;
  const std::uint8_t* above = rowInBlock_ == 0 ? prior_.data() : row - (bytes + 1);
  if (!unfilterRow(code_, filtered[0], row, above, bytes, shape_.pixelBytes)) {
    fail(spng_strerror(SPNG_EFILTER));
  }
  ++rowInBlock_;
  ++rowsDone_;
  // The block's last row is the next block's row above, once it is reused.
  if (rowInBlock_ == rowsInBlock_) std::memcpy(prior_.data(), row, bytes);
  if (rowsDone_ == shape_.height) endStream();
  return row;
}

void PngImageData::nextBlock() {
  rowsInBlock_ = std::min<std::size_t>(rowsPerBlock_, shape_.height - rowsDone_);
  rowInBlock_ = 0;
  inflateInto(block_.data(), rowsInBlock_ * (shape_.rowBytes + 1), false);
}

void PngImageData::endStream() {
  // Past the last row only the stream's end and its Adler-32 may come.
  std::uint8_t past[64];
  inflateInto(past, sizeof past, true);
  if (inflater_->avail_in != 0 || chunkLeft_ != 0) fail("bytes follow the image data's end in its IDAT chunk");
  checkCrc();
}

void PngImageData::inflateInto(std::uint8_t* out, std::size_t bytes, bool atEnd) {
  inflate_state& inflater = *inflater_;
  inflater.next_out = out;
  inflater.avail_out = static_cast<std::uint32_t>(bytes);
  for (;;) {
    const int result = isal_inflate(&inflater);
    if (result != ISAL_DECOMP_OK) fail(spng_strerror(SPNG_EIDAT_STREAM));
    if (atEnd && inflater.avail_out != bytes) fail("the image data goes on past the picture's last row");
    if (inflater.block_state == ISAL_BLOCK_FINISH) {
      if (!atEnd && inflater.avail_out != 0) fail(spng_strerror(SPNG_EIDAT_TOO_SHORT));
      return;
    }
    if (!atEnd && inflater.avail_out == 0) return;
    if (inflater.avail_in == 0) takeInput();
  }
}

void PngImageData::takeInput() {
  while (chunkLeft_ == 0) {
    checkCrc();
    std::uint8_t header[8];
    readAll(header, sizeof header);
    // The image data goes on only in IDAT chunks that follow each other.
    if (std::memcmp(header + 4, IDAT, sizeof IDAT) != 0) fail(spng_strerror(SPNG_EIDAT_TOO_SHORT));
    chunkLeft_ = bigEndianAt(header);
    if (chunkLeft_ > MOST_CHUNK_BYTES) fail(spng_strerror(SPNG_ECHUNK_SIZE));
    crc_ = crc32_gzip_refl(0, IDAT, sizeof IDAT);
  }
  const std::size_t piece = std::min<std::size_t>(chunkLeft_, input_.size());
  readAll(input_.data(), piece);
  crc_ = crc32_gzip_refl(crc_, input_.data(), piece);
  chunkLeft_ -= static_cast<std::uint32_t>(piece);
  inflater_->next_in = input_.data();
  inflater_->avail_in = static_cast<std::uint32_t>(piece);
}

void PngImageData::checkCrc() {
  std::uint8_t stored[4];
  readAll(stored, sizeof stored);
  if (bigEndianAt(stored) != crc_) fail(spng_strerror(SPNG_ECHUNK_CRC));
}

void PngImageData::readAll(std::uint8_t* into, std::size_t bytes) {
  if (readFully(file_, {into, bytes}) < bytes) fail(spng_strerror(SPNG_IO_EOF));
}

void PngImageData::fail(const std::string& reason) const { throw Error(cannot_ + ": " + reason); }

}  // namespace ombrett
