// The indices written as an indexed PNG picture whose colour map is the
// palette's entries in entry order, so that every viewer shows the
// picture as the 8-bit display will and every index stays the palette's own.
// Encoded row by row through the channel's writes; a picture that does not
// get exactly the rows its header promised is an error, never a file.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "images/palette_files.h"
#include "images/pixel_streams.h"
#include "images/png_codec.h"

namespace ombrett {

class PngSink final : public IndexSink {
 public:
  // `shown`: the output as messages name it; `bits`: 1, 2, 4 or 8 bits a
  // pixel, the rows then packed as the PNG stores them and the colour map cut
  // to the entries they can name. Throws Error where the picture cannot be
  // begun.
  PngSink(Files& files, Channel channel, const Palette& palette, std::uint32_t width, std::uint32_t height,
          std::string shown, int bits = 8);

  void write(std::span<const std::uint8_t> indices) override;
  void finish() override;

 private:
  static int writeBytes(spng_ctx* ctx, void* user, void* from, std::size_t length);
  void encodeRow();
  void check(int error) const;

  Files& files_;
  Channel channel_;
  std::string shown_;
  PngCodec codec_{PngCodec::Role::ENCODER};
  std::uint32_t height_;
  std::uint32_t rowsDone_ = 0;
  std::vector<std::uint8_t> row_;
  std::size_t rowFilled_ = 0;
};

}  // namespace ombrett
