// The pixels of a PNG picture, as the 8-bit RGB bytes of a raw image, read
// through the services' channel reads. Every colour type and bit depth is
// taken; alpha is dropped (the stored colour stays), and 16-bit components
// are scaled to 8 bits as ImageMagick scales them. A picture that is not
// interlaced is decoded row by row; an interlaced one (Adam7) comes in passes
// over the whole picture, so it is held whole once decoded.
#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "converter/image_streams.h"

struct spng_ctx;

namespace ombrett {

// The eight bytes that begin every PNG file.
inline constexpr std::uint8_t PNG_SIGNATURE[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};

class PngSource final : public PixelSource {
 public:
  // `taken`: the bytes already read from the channel (the signature);
  // `shown`: the input as messages name it. Throws Error for a picture that
  // cannot be read.
  PngSource(ConsoleFileServices& services, Channel channel, std::vector<std::uint8_t> taken, std::string shown);
  ~PngSource() override;

  std::size_t read(std::span<std::uint8_t> into) override;
  bool atEnd() override { return rowsDone_ == height_ && rowGiven_ == row_.size(); }
  bool ready() override { return true; }
  std::optional<int> width() const override { return static_cast<int>(width_); }
  std::optional<std::int64_t> length() override { return std::int64_t{width_} * height_ * 3; }

 private:
  static int readBytes(spng_ctx* ctx, void* user, void* into, std::size_t length);
  void nextRow();
  [[noreturn]] void fail(int error) const;

  RawSource file_;  // the PNG file's bytes, the signature first
  std::string name_;  // as messages show it
  struct FreeContext {
    void operator()(spng_ctx* ctx) const;
  };
  std::unique_ptr<spng_ctx, FreeContext> ctx_;
  std::exception_ptr failure_;  // what a read or write through the codec threw
  std::uint32_t width_ = 0;
  std::uint32_t height_ = 0;
  bool sixteenBits_ = false;
  std::vector<std::uint8_t> whole_;  // an interlaced picture, decoded at once
  std::vector<std::uint8_t> decoded_;  // one row as decoded
  std::vector<std::uint8_t> row_;      // one row as 8-bit RGB
  std::uint32_t rowsDone_ = 0;
  std::size_t rowGiven_ = 0;
};

}  // namespace ombrett
