/*
 * The constructor reads a binary Netpbm header byte by byte, and each later fillRow reads one
 * stored row and turns it into 8-bit RGB. The header comes first because its width, height, kind
 * and maxval fix the sizes of both row buffers. A number is known to end only once the byte after
 * it is read; that byte is kept in last_, where the constructor checks it, so no pixel byte is
 * lost.
 */
#include "ppm_source.h"

#include "errors.h"

namespace ombrett {
namespace {

bool isBlank(std::uint8_t byte) { return byte == ' ' || byte == '\t' || byte == '\n' || byte == '\r'; }
bool isDigit(std::uint8_t byte) { return byte >= '0' && byte <= '9'; }

}  // namespace

bool isPpm(std::span<const std::uint8_t> start) {
  return start.size() >= 3 && start[0] == 'P' && (start[1] == '6' || start[1] == '5') && isBlank(start[2]);
}

PpmSource::PpmSource(std::unique_ptr<PixelSource> file, std::string shown, std::uint64_t mostPixels)
    : file_(std::move(file)), shown_(std::move(shown)) {
  // The first byte is dropped unchecked and anything but '5' counts as RGB, so the start must
  // already have passed isPpm.
  nextByte();
  grey_ = nextByte() == '5';
  width_ = number("width", MOST_ROW_PIXELS);
  height_ = number("height", MOST_PICTURE_SIDE);
  checkPicturePixels(width_, height_, mostPixels, shown_);
  const std::uint32_t most = number("maxval", 65535);
  if (most != 255 && most != 65535) {
    refuse("its maxval is " + std::to_string(most) + "; only 255 (8 bits) and 65535 (16 bits) are read");
  }
  // One blank, and no more, stands between the header and the data.
  if (!isBlank(last_)) refuse("its header does not end in a blank after the maxval");
  sixteenBits_ = most == 65535;
}

void PpmSource::beginRows() {
  stored_.resize(storedRowBytes());
  row().resize(std::size_t{width_} * PIXEL_BYTES);
}

std::uint8_t PpmSource::nextByte() {
  std::uint8_t byte = 0;
  if (file_->read({&byte, 1}) == 0) refuse("it ends inside its header");
  return byte;
}

std::uint32_t PpmSource::number(const char* what, std::uint32_t most) {
  std::uint8_t byte = nextByte();
  for (;;) {
    if (byte == '#') {
      while (byte != '\n' && byte != '\r') byte = nextByte();
    } else if (!isBlank(byte)) {
      break;
    }
    byte = nextByte();
  }
  // Also reached by a minus sign or a letter, so a value here is never negative.
  if (!isDigit(byte)) refuse(std::string("its header has no ") + what);
  std::uint64_t value = 0;
  while (isDigit(byte)) {
    value = value * 10 + (byte - '0');
    // Tested after each digit, so a long run of digits is refused long before the 64-bit value
    // could overflow.
    if (value > most) refuse(std::string("its ") + what + " is more than " + std::to_string(most));
    byte = nextByte();
  }
  if (value == 0) refuse(std::string("its ") + what + " is 0");
  last_ = byte;
  return static_cast<std::uint32_t>(value);
}

std::size_t PpmSource::fillRow() {
  // Past the last row nothing more is read, so bytes that follow the picture stay in the file.
  if (rowsDone_ == height_) return 0;
  if (readFully(*file_, stored_) < stored_.size()) {
    refuse("it ends after " + std::to_string(rowsDone_) + " of the " + std::to_string(height_) +
           " rows its header gives");
  }
  std::vector<std::uint8_t>& rgb = row();
  const std::size_t values = stored_.size() / (sixteenBits_ ? 2 : 1);
  const std::size_t copies = grey_ ? 3 : 1;
  // For a grey 16-bit row of 2 pixels, 4 stored bytes make 2 values, each copied 3 times: 6 bytes,
  // the size beginRows gave the row.
  for (std::size_t at = 0; at < values; ++at) {
    const std::uint8_t value =
        sixteenBits_ ? eightBits(static_cast<unsigned>(stored_[2 * at] << 8 | stored_[2 * at + 1])) : stored_[at];
    for (std::size_t copy = 0; copy < copies; ++copy) rgb[at * copies + copy] = value;
  }
  ++rowsDone_;
  return rgb.size();
}

void PpmSource::refuse(const std::string& reason) const { throw Error("cannot read input " + shown_ + ": " + reason); }

}  // namespace ombrett
