#include "images/png_source.h"

#include <spng.h>

#include <algorithm>
#include <cstring>

namespace ombrett {

PngSource::PngSource(ConsoleFileServices& services, Channel channel, std::vector<std::uint8_t> taken,
                     std::string name)
    : file_(services, channel, std::move(taken)), name_(std::move(name)) {
  ctx_.reset(spng_ctx_new(0));
  if (!ctx_) throw std::bad_alloc();
  // Chunks of metadata past a few MiB are refused rather than held.
  spng_set_chunk_limits(ctx_.get(), 1 << 22, 1 << 24);
  if (const int error = spng_set_png_stream(ctx_.get(), readBytes, this)) fail(error);
  spng_ihdr header{};
  if (const int error = spng_get_ihdr(ctx_.get(), &header)) fail(error);
  width_ = header.width;
  height_ = header.height;
  sixteenBits_ = header.bit_depth == 16;
  const int format = sixteenBits_ ? SPNG_FMT_RGBA16 : SPNG_FMT_RGB8;
  decoded_.resize(std::size_t{width_} * (sixteenBits_ ? 8 : 3));
  row_.resize(std::size_t{width_} * 3);
  rowGiven_ = row_.size();
  if (header.interlace_method != 0) {
    std::size_t size = 0;
    if (const int error = spng_decoded_image_size(ctx_.get(), format, &size)) fail(error);
    whole_.resize(size);
    if (const int error = spng_decode_image(ctx_.get(), whole_.data(), size, format, 0)) fail(error);
  } else if (const int error = spng_decode_image(ctx_.get(), nullptr, 0, format, SPNG_DECODE_PROGRESSIVE)) {
    fail(error);
  }
}

PngSource::~PngSource() = default;

void PngSource::FreeContext::operator()(spng_ctx* ctx) const { spng_ctx_free(ctx); }

int PngSource::readBytes(spng_ctx*, void* user, void* into, std::size_t length) {
  auto& self = *static_cast<PngSource*>(user);
  // A failure of the read itself is kept to be thrown past the codec.
  try {
    if (readFully(self.file_, {static_cast<std::uint8_t*>(into), length}) < length) return SPNG_IO_EOF;
  } catch (...) {
    self.failure_ = std::current_exception();
    return SPNG_IO_ERROR;
  }
  return 0;
}

void PngSource::nextRow() {
  const std::size_t decodedRow = decoded_.size();
  const std::uint8_t* source;
  if (!whole_.empty()) {
    source = whole_.data() + std::size_t{rowsDone_} * decodedRow;
  } else {
    const int error = spng_decode_row(ctx_.get(), decoded_.data(), decodedRow);
    if (error != 0 && error != SPNG_EOI) fail(error);
    source = decoded_.data();
  }
  if (sixteenBits_) {
    // Each 16-bit component v to v / 257, truncated, as ImageMagick scales
    // it, so the two agree on every pixel; alpha is dropped.
    for (std::uint32_t pixel = 0; pixel < width_; ++pixel) {
      for (int component = 0; component < 3; ++component) {
        std::uint16_t value;
        std::memcpy(&value, source + 8 * pixel + 2 * component, 2);
        row_[3 * pixel + component] = static_cast<std::uint8_t>(value / 257u);
      }
    }
  } else {
    std::memcpy(row_.data(), source, row_.size());
  }
  ++rowsDone_;
  rowGiven_ = 0;
}

std::size_t PngSource::read(std::span<std::uint8_t> into) {
  std::size_t got = 0;
  while (got < into.size()) {
    if (rowGiven_ == row_.size()) {
      if (rowsDone_ == height_) break;
      nextRow();
    }
    const std::size_t count = std::min(into.size() - got, row_.size() - rowGiven_);
    std::memcpy(into.data() + got, row_.data() + rowGiven_, count);
    rowGiven_ += count;
    got += count;
  }
  return got;
}

void PngSource::fail(int error) const {
  if (failure_) std::rethrow_exception(failure_);
  throw Error("cannot read input " + name_ + ": " + spng_strerror(error));
}

}  // namespace ombrett
