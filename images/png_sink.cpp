#include "images/png_sink.h"

#include <spng.h>

#include <algorithm>

namespace ombrett {

PngSink::PngSink(ConsoleFileServices& services, Channel channel, const PaletteTable& palette, int width, int height,
                 std::string name)
    : services_(services), channel_(channel), name_(std::move(name)), row_(static_cast<std::size_t>(width)) {
  ctx_.reset(spng_ctx_new(SPNG_CTX_ENCODER));
  if (!ctx_) throw std::bad_alloc();
  if (const int error = spng_set_png_stream(ctx_.get(), writeBytes, this)) fail(error);
  spng_ihdr header{};
  header.width = static_cast<std::uint32_t>(width);
  header.height = static_cast<std::uint32_t>(height);
  header.bit_depth = 8;
  header.color_type = SPNG_COLOR_TYPE_INDEXED;
  if (const int error = spng_set_ihdr(ctx_.get(), &header)) fail(error);
  spng_plte colours{};
  colours.n_entries = PALETTE_ENTRIES;
  for (int entry = 0; entry < PALETTE_ENTRIES; ++entry) {
    colours.entries[entry].red = palette[3 * entry];
    colours.entries[entry].green = palette[3 * entry + 1];
    colours.entries[entry].blue = palette[3 * entry + 2];
  }
  if (const int error = spng_set_plte(ctx_.get(), &colours)) fail(error);
  const int error = spng_encode_image(ctx_.get(), nullptr, 0, SPNG_FMT_PNG, SPNG_ENCODE_PROGRESSIVE | SPNG_ENCODE_FINALIZE);
  if (error != 0) fail(error);
}

PngSink::~PngSink() = default;

void PngSink::FreeContext::operator()(spng_ctx* ctx) const { spng_ctx_free(ctx); }

int PngSink::writeBytes(spng_ctx*, void* user, void* from, std::size_t length) {
  auto& self = *static_cast<PngSink*>(user);
  // A failure of the write itself is kept to be thrown past the codec.
  try {
    self.services_.write(self.channel_, {static_cast<const std::uint8_t*>(from), length});
  } catch (...) {
    self.failure_ = std::current_exception();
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
    if (rowFilled_ == row_.size()) {
      const int error = spng_encode_row(ctx_.get(), row_.data(), row_.size());
      if (error != 0 && error != SPNG_EOI) fail(error);
      rowFilled_ = 0;
    }
  }
}

void PngSink::finish() {
  // The last row's encoding ended the picture; a row left short means the
  // indices did not fill the picture the header promised.
  if (rowFilled_ != 0) throw Error("cannot write output " + quoted(name_) + ": the picture's last row is short");
}

void PngSink::fail(int error) const {
  if (failure_) std::rethrow_exception(failure_);
  throw Error("cannot write output " + quoted(name_) + ": " + spng_strerror(error));
}

}  // namespace ombrett
