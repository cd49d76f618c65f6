/*
 * Supplies the conversion with pixel bytes from a raw input, or through a wrapper that holds
 * another source to a size fixed beforehand. RawSource first hands back the bytes taken while the
 * format was being told, then reads the channel. SizedSource counts what it gives, and its end
 * shows only on the read after the last byte, so a caller must read until it gets 0.
 */
#include "pixel_streams.h"

#include <algorithm>

#include "errors.h"

namespace ombrett {

void decodeOn(PixelSource& source, Threads& threads, int count, std::size_t partBytes) {
  if (auto* decoding = dynamic_cast<ThreadedDecoding*>(&source)) decoding->decodeOn(threads, count, partBytes);
}

void checkPicturePixels(std::uint32_t width, std::uint32_t height, std::uint64_t most, const std::string& shown) {
  if (std::uint64_t{width} * height <= most) return;
  throw Error("cannot read input " + shown + ": a picture of " + std::to_string(width) + " x " +
              std::to_string(height) + " pixels is more than the limit of " + std::to_string(most) +
              " pixels; --max-pixels raises it");
}

// Rounds up to whole pixels, so the buffer needs room for up to two bytes past `got`: 7 bytes make
// 3 pixels, with bytes 7 and 8 filled.
std::size_t completePixels(std::uint8_t* bytes, std::size_t got) {
  const std::size_t pixels = (got + PIXEL_BYTES - 1) / PIXEL_BYTES;
  std::fill(bytes + got, bytes + pixels * PIXEL_BYTES, FILL_BYTE);
  return pixels;
}

RawSource::RawSource(Files& files, Channel channel, std::vector<std::uint8_t> taken)
    : files_(files), channel_(channel), taken_(std::move(taken)) {}

std::size_t RawSource::read(std::span<std::uint8_t> into) {
  if (takenGiven_ < taken_.size()) {
    // A read that reaches the end of the taken bytes returns short rather than going on into the
    // channel.
    const std::size_t count = std::min(into.size(), taken_.size() - takenGiven_);
    std::copy_n(taken_.begin() + static_cast<std::ptrdiff_t>(takenGiven_), count, into.begin());
    takenGiven_ += count;
    return count;
  }
  return files_.read(channel_, into);
}

bool RawSource::atEnd() { return takenGiven_ == taken_.size() && files_.endOfFile(channel_); }

bool RawSource::ready() { return takenGiven_ < taken_.size() || files_.inputReady(channel_); }

SizedSource::SizedSource(std::unique_ptr<PixelSource> source, std::uint64_t pixels, std::string size, std::string shown)
    : source_(std::move(source)), bytes_(pixels * PIXEL_BYTES), size_(std::move(size)), shown_(std::move(shown)) {}

std::size_t SizedSource::read(std::span<std::uint8_t> into) {
  // An empty request must stop here: passed on, its 0 would look like the input's end.
  if (ended_ || into.empty()) return 0;
  if (given_ == bytes_) return readEnd();
  const std::size_t got = source_->read(into.first(std::min<std::uint64_t>(into.size(), bytes_ - given_)));
  if (got == 0) {
    // A last pixel of one or two bytes is completed, as any is.
    if (bytes_ - given_ >= PIXEL_BYTES) {
      // Adding 2 rounds up, so a partial pixel counts: 25 bytes given are told as 9 pixels.
      throw Error("cannot convert " + shown_ + ": it ends after " + std::to_string((given_ + 2) / PIXEL_BYTES) +
                  " pixels, before the " + std::to_string(bytes_ / PIXEL_BYTES) + " of " + size_ +
                  " that --height gives");
    }
    ended_ = true;
  }
  given_ += got;
  return got;
}

std::size_t SizedSource::readEnd() {
  std::uint8_t past = 0;
  // Only reading one more byte can tell whether the input stops at the promised size.
  if (source_->read({&past, 1}) != 0) {
    throw Error("cannot convert " + shown_ + ": it goes on past the " + std::to_string(bytes_ / PIXEL_BYTES) +
                " pixels of " + size_ + " that --height gives");
  }
  ended_ = true;
  return 0;
}

}  // namespace ombrett
