/*
 * Lets rows of fixed length be read in pieces of any size: read() starts the source on demand,
 * drains pending_, and asks nextRows() for more only once it is empty. readFully() repeats reads
 * for sources that may return less than asked.
 */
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
  // Set after beginRows() returns, so a start that throws is not taken as done.
  begun_ = true;
}

std::span<const std::uint8_t> RowSource::nextRows() {
  // Filled first: a row may be made in another vector and swapped in.
  const std::size_t length = fillRow();
  return {row_.data(), length};
}

std::size_t RowSource::read(std::span<std::uint8_t> into) {
  begin();
  std::size_t got = 0;
  while (got < into.size()) {
    if (pending_.empty()) {
      pending_ = nextRows();
      if (pending_.empty()) break;
    }
    const std::size_t count = std::min(into.size() - got, pending_.size());
    std::copy_n(pending_.begin(), count, into.begin() + static_cast<std::ptrdiff_t>(got));
    pending_ = pending_.subspan(count);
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
