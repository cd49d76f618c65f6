#include "converter/image_streams.h"

#include <algorithm>
#include <stdexcept>

#include "converter/palette_matcher.h"

namespace ombrett {

std::size_t completePixels(std::uint8_t* bytes, std::size_t got) {
  const std::size_t pixels = (got + PIXEL_BYTES - 1) / PIXEL_BYTES;
  std::fill(bytes + got, bytes + pixels * PIXEL_BYTES, FILL_BYTE);
  return pixels;
}

std::size_t PixelSource::readAt(std::int64_t, std::span<std::uint8_t>) {
  throw std::logic_error("this source is read in order only");
}

RawSource::RawSource(ConsoleFileServices& services, Channel channel, std::vector<std::uint8_t> taken)
    : services_(services), channel_(channel), taken_(std::move(taken)) {}

std::size_t RawSource::read(std::span<std::uint8_t> into) {
  if (takenGiven_ < taken_.size()) {
    const std::size_t count = std::min(into.size(), taken_.size() - takenGiven_);
    std::copy_n(taken_.begin() + static_cast<std::ptrdiff_t>(takenGiven_), count, into.begin());
    takenGiven_ += count;
    return count;
  }
  return services_.read(channel_, into);
}

bool RawSource::atEnd() { return takenGiven_ == taken_.size() && services_.endOfFile(channel_); }

bool RawSource::ready() { return takenGiven_ < taken_.size() || services_.inputReady(channel_); }

std::optional<std::int64_t> RawSource::length() { return services_.inputLength(channel_); }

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
