/*
 * Wraps a libspng context whose input comes from a PixelSource through the readBytes callback.
 * That callback keeps any exception for fail to rethrow, and remembers the last eight bytes read.
 * After readUpToImageData those bytes can be the first IDAT header, from which imageDataLength
 * takes the length without asking the codec.
 */
#include "png_codec.h"

#include <spng.h>

#include <algorithm>
#include <new>

#include "errors.h"
#include "pixel_streams.h"

namespace ombrett {

PngCodec::PngCodec(Role role) : ctx_(spng_ctx_new(role == Role::ENCODER ? SPNG_CTX_ENCODER : 0)) {
  if (!ctx_) throw std::bad_alloc();
  if (role == Role::DECODER) {
    // The codec keeps several rows of its own, and every chunk it inflates.
    spng_set_chunk_limits(ctx_.get(), 1 << 22, 1 << 24);
    spng_set_image_limits(ctx_.get(), MOST_ROW_PIXELS, MOST_PICTURE_SIDE);
  }
}

PngCodec::~PngCodec() = default;

void PngCodec::Free::operator()(spng_ctx* ctx) const { spng_ctx_free(ctx); }

void PngCodec::fail(int error, const std::string& cannot) const {
  // A kept exception comes first, since the codec's error is then just the SPNG_IO_ERROR that
  // readBytes returned for it.
  if (failure_) std::rethrow_exception(failure_);
  throw Error(cannot + ": " + spng_strerror(error));
}

int PngCodec::readFrom(PixelSource& file) {
  file_ = &file;
  // The codec holds `this` and calls back during later reads, so both this object and `file` must
  // outlive the decoding.
  return spng_set_png_stream(ctx_.get(), readBytes, this);
}

int PngCodec::readBytes(spng_ctx*, void* user, void* into, std::size_t length) {
  auto& self = *static_cast<PngCodec*>(user);
  try {
    auto* bytes = static_cast<std::uint8_t*>(into);
    if (readFully(*self.file_, {bytes, length}) < length) return SPNG_IO_EOF;
    self.keepLast(bytes, length);
  } catch (...) {
    self.keepFailure();
    return SPNG_IO_ERROR;
  }
  return 0;
}

void PngCodec::keepLast(const std::uint8_t* bytes, std::size_t length) {
  auto& last = lastRead_;
  // A read of 5 bytes moves the newest 3 to the front and appends the 5; one of 8 or more replaces
  // them all.
  const std::size_t kept = std::min(length, last.size());
  std::copy(last.begin() + static_cast<std::ptrdiff_t>(kept), last.end(), last.begin());
  std::copy_n(bytes + length - kept, kept, last.end() - static_cast<std::ptrdiff_t>(kept));
}

int PngCodec::readUpToImageData() {
  // Asking for a chunk that may stand anywhere before the image data reads
  // them all; it need not be there.
  spng_trns trns{};
  const int error = spng_get_trns(get(), &trns);
  return error == SPNG_ECHUNKAVAIL ? 0 : error;
}

std::optional<std::uint32_t> PngCodec::imageDataLength() const {
  // A chunk's header: its length (big-endian), then its type.
  if (!std::equal(lastRead_.begin() + 4, lastRead_.end(), "IDAT")) return std::nullopt;
  return std::uint32_t{lastRead_[0]} << 24 | std::uint32_t{lastRead_[1]} << 16 | std::uint32_t{lastRead_[2]} << 8 |
         lastRead_[3];
}

std::optional<int> PngCodec::firstClearEntry(int entries) const {
  spng_trns trns{};
  if (spng_get_trns(get(), &trns) != 0) return std::nullopt;
  // tRNS may list fewer entries than the colour map has, and those past its end are opaque. Partly
  // transparent ones are passed over: alphas 255, 128, 0 give entry 2.
  const int marked = std::min(entries, static_cast<int>(trns.n_type3_entries));
  for (int entry = 0; entry < marked; ++entry) {
    if (trns.type3_alpha[entry] == 0) return entry;
  }
  return std::nullopt;
}

}  // namespace ombrett
