// The indices written as an indexed BMP picture: the file header, a
// BITMAPINFOHEADER, the palette as its colour table (blue, green, red and a
// zero an entry, cut to the entries the bits can name), then the rows of 1,
// 4 or 8 bits an index, the most significant bits first, each padded with
// zeros to a multiple of 4 bytes. The rows are stored top down (the header's
// height negative), as the indices come, so that the picture is written in
// the memory of one row to any output, a pipe's too, and every reader
// (Windows, ImageMagick, Pillow, browsers) shows it the right way up.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "files.h"
#include "palette_files.h"
#include "row_sink.h"

namespace ombrett {

// The most bytes a BMP file can have: its header counts them in 32 bits.
constexpr std::uint64_t MOST_BMP_BYTES = 0xffffffff;

// The fewest bits of a BMP's, 1, 4 or 8, that name `entries` entries.
int bmpBitsFor(int entries);
// The bytes of a BMP of `width` x `height` at `bits`, of `entries`
// palette entries.
std::uint64_t bmpFileBytes(std::uint32_t width, std::uint32_t height, int bits, int entries);

class BmpSink final : public RowSink {
 public:
  // Takes the rows packed to `bits` (1, 4 or 8), at most MOST_BMP_BYTES in all.
  BmpSink(Files& files, Channel channel, const Palette& palette, std::uint32_t width, std::uint32_t height, int bits,
          std::string shown);

 private:
  void writeRow(std::span<std::uint8_t> row, std::uint32_t y) override;
  void writeEnd() override {}

  Files& files_;
  Channel channel_;
};

}  // namespace ombrett
