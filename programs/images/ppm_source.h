// The pixels of a binary Netpbm picture as the 8-bit RGB bytes of a raw
// image: P6 (RGB) or P5 (grey, each value given to all three components),
// of 8 bits (maxval 255) or 16 (maxval 65535, big-endian, each value v
// scaled to v / 257 truncated, as a 16-bit PNG is scaled). Comments may
// stand in the header. Read row by row; a picture whose data ends before
// the rows its header gives is an error.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "pixel_streams.h"

namespace ombrett {

// True where the bytes begin as a P6 or P5 picture does.
bool isPpm(std::span<const std::uint8_t> start);

class PpmSource final : public RowSource {
 public:
  // `file`: the picture's bytes, its magic number first; `shown`: the input
  // as messages name it. Throws Error for a header that cannot be read, or
  // for a picture of more than `mostPixels`.
  PpmSource(std::unique_ptr<PixelSource> file, std::string shown, std::uint64_t mostPixels);

  bool atEnd() override { return rowsDone_ == height_ && rowHandedOut(); }
  bool ready() override { return rowsDone_ == height_ || file_->ready(); }
  std::optional<int> width() const override { return static_cast<int>(width_); }
  std::optional<std::int64_t> length() override { return std::int64_t{width_} * height_ * PIXEL_BYTES; }
  std::size_t decodingBytes() const override { return storedRowBytes() + std::size_t{width_} * PIXEL_BYTES; }

 private:
  // The next byte of the header; throws at the end of the file.
  std::uint8_t nextByte();
  // A number of the header after any blanks and comments, up to `most`.
  std::uint32_t number(const char* what, std::uint32_t most);
  std::size_t storedRowBytes() const { return std::size_t{width_} * (grey_ ? 1 : 3) * (sixteenBits_ ? 2 : 1); }
  void beginRows() override;
  std::size_t fillRow() override;
  [[noreturn]] void refuse(const std::string& reason) const;

  std::unique_ptr<PixelSource> file_;
  std::string shown_;
  bool grey_ = false;
  bool sixteenBits_ = false;
  std::uint32_t width_ = 0;
  std::uint32_t height_ = 0;
  std::uint32_t rowsDone_ = 0;
  std::vector<std::uint8_t> stored_;  // one row as the file stores it
  std::uint8_t last_ = 0;             // the byte read after the last number
};

}  // namespace ombrett
