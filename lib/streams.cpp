#include "streams.h"

#include <algorithm>
#include <stdexcept>

namespace ombrett {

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
