#include "images/png_sink.h"

#include <spng.h>

#include <algorithm>

#include "images/index_layout.h"
#include "services/errors.h"

namespace ombrett {

PngSink::PngSink(Files& files, Channel channel, const Palette& palette, std::uint32_t width, std::uint32_t height,
                 std::string shown, int bits)
    : files_(files), channel_(channel), shown_(std::move(shown)), height_(height), row_(packedRowBytes(width, bits)) {
  spng_ctx* ctx = codec_.get();
  check(spng_set_png_stream(ctx, writeBytes, this));
  spng_ihdr header{};
  header.width = width;
  header.height = height;
  header.bit_depth = static_cast<std::uint8_t>(bits);
  header.color_type = SPNG_COLOR_TYPE_INDEXED;
  check(spng_set_ihdr(ctx, &header));
  spng_plte colours{};
  colours.n_entries = static_cast<std::uint32_t>(std::min(palette.entries, 1 << bits));
  for (std::size_t entry = 0; entry < colours.n_entries; ++entry) {
    colours.entries[entry].red = palette.colours[3 * entry];
    colours.entries[entry].green = palette.colours[3 * entry + 1];
    colours.entries[entry].blue = palette.colours[3 * entry + 2];
  }
  check(spng_set_plte(ctx, &colours));
  check(spng_encode_image(ctx, nullptr, 0, SPNG_FMT_PNG, SPNG_ENCODE_PROGRESSIVE | SPNG_ENCODE_FINALIZE));
}

int PngSink::writeBytes(spng_ctx*, void* user, void* from, std::size_t length) {
  auto& self = *static_cast<PngSink*>(user);
  try {
    self.files_.write(self.channel_, {static_cast<const std::uint8_t*>(from), length});
  } catch (...) {
    self.codec_.keepFailure();
    return SPNG_IO_ERROR;
  }
  return 0;
}

void PngSink::write(std::span<const std::uint8_t> indices) {
  while (!indices.empty()) {
    const std::size_t count = std::min(indices.size(), row_.size() - rowFilled_);
    std::copy_n(indices.begin(), count, row_.begin() + static_cast<std::ptrdiff_t>(rowFilled_));
    rowFilled_ += count;
    indices = indices.subspan(count);
    if (rowFilled_ == row_.size()) encodeRow();
  }
}

void PngSink::encodeRow() {
  if (rowsDone_ == height_) {
    throw Error("cannot write output " + shown_ + ": the input gives more than the " + std::to_string(height_) +
                " rows of " + std::to_string(row_.size()) + " pixels that the picture was begun with");
  }
  const int error = spng_encode_row(codec_.get(), row_.data(), row_.size());
  if (error != SPNG_EOI) check(error);
  ++rowsDone_;
  rowFilled_ = 0;
}

void PngSink::finish() {
  // The last row's encoding ended the picture; fewer rows mean the input
  // ended before the picture its length promised.
  if (rowsDone_ == height_ && rowFilled_ == 0) return;
  throw Error("cannot write output " + shown_ + ": the input ended after " + std::to_string(rowsDone_) + " rows and " +
              std::to_string(rowFilled_) + " pixels of the " + std::to_string(height_) + " rows of " +
              std::to_string(row_.size()) + " pixels that the picture was begun with");
}

void PngSink::check(int error) const {
  if (error != 0) codec_.fail(error, "cannot write output " + shown_);
}

}  // namespace ombrett
