#include "images/pixel_streams.h"

#include <algorithm>
#include <stdexcept>

#include "services/errors.h"

namespace ombrett {

void checkPicturePixels(std::uint32_t width, std::uint32_t height, std::uint64_t most, const std::string& shown) {
  if (std::uint64_t{width} * height <= most) return;
  throw Error("cannot read input " + shown + ": a picture of " + std::to_string(width) + " x " +
              std::to_string(height) + " pixels is more than the limit of " + std::to_string(most) +
              " pixels; --max-pixels raises it");
}

std::size_t completePixels(std::uint8_t* bytes, std::size_t got) {
  const std::size_t pixels = (got + PIXEL_BYTES - 1) / PIXEL_BYTES;
  std::fill(bytes + got, bytes + pixels * PIXEL_BYTES, FILL_BYTE);
  return pixels;
}

std::size_t PixelSource::readAt(std::int64_t, std::span<std::uint8_t>) {
  throw std::logic_error("this source is read in order only");
}

void RowSource::begin() {
  if (begun_) return;
  beginRows();
  begun_ = true;
}

std::size_t RowSource::read(std::span<std::uint8_t> into) {
  begin();
  std::size_t got = 0;
  while (got < into.size()) {
    if (given_ == length_) {
      length_ = fillRow();
      given_ = 0;
      if (length_ == 0) break;
    }
    const std::size_t count = std::min(into.size() - got, length_ - given_);
    std::copy_n(row_.data() + given_, count, into.data() + got);
    given_ += count;
    got += count;
  }
  return got;
}

RawSource::RawSource(Files& files, Channel channel, std::vector<std::uint8_t> taken)
    : files_(files), channel_(channel), taken_(std::move(taken)) {}

std::size_t RawSource::read(std::span<std::uint8_t> into) {
  if (takenGiven_ < taken_.size()) {
    const std::size_t count = std::min(into.size(), taken_.size() - takenGiven_);
    std::copy_n(taken_.begin() + static_cast<std::ptrdiff_t>(takenGiven_), count, into.begin());
    takenGiven_ += count;
    return count;
  }
  return files_.read(channel_, into);
}

bool RawSource::atEnd() { return takenGiven_ == taken_.size() && files_.endOfFile(channel_); }

bool RawSource::ready() { return takenGiven_ < taken_.size() || files_.inputReady(channel_); }

std::size_t readFully(PixelSource& source, std::span<std::uint8_t> into) {
  std::size_t got = 0;
  while (got < into.size()) {
    const std::size_t more = source.read(into.subspan(got));
    if (more == 0) break;
    got += more;
  }
  return got;
}

}  // namespace ombrett
