// The indices written as a GIF picture through giflib: the palette its
// global colour table, in entry order, padded with black to the power of
// two (at least 2 entries) that GIF needs, the transparent entry marked by
// a Graphic Control Extension (GIF89a), and one image of the whole picture,
// compressed a row at a time, so that the memory it takes is a row's
// whatever the picture's size. The bytes go out through the program's own
// output, as they come.
#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <span>
#include <string>

#include "files.h"
#include "palette_files.h"
#include "row_sink.h"

struct GifFileType;

namespace ombrett {

// The most columns and rows a GIF picture can have.
constexpr std::uint32_t MOST_GIF_SIDE = 0xffff;

class GifSink final : public RowSink {
 public:
  // At most MOST_GIF_SIDE pixels wide and high. `bits`: below 8, the
  // colour table holds only the entries that many bits name, and an index
  // past them is an error naming its pixel.
  GifSink(Files& files, Channel channel, const Palette& palette, std::uint32_t width, std::uint32_t height, int bits,
          std::string shown);

 private:
  // Closes a file that is not finished, writing nothing more.
  struct Discard {
    void operator()(GifFileType* gif) const;
  };

  void writeHead(const Palette& palette, std::uint32_t width, std::uint32_t height);
  void writeRow(std::span<std::uint8_t> row, std::uint32_t y) override;
  void writeEnd() override;
  // Throws what the output callback kept, else giflib's reason.
  void check(int result) const;
  static int output(GifFileType* gif, const std::uint8_t* bytes, int length);

  Files& files_;
  Channel channel_;
  unsigned bits_;
  std::exception_ptr failure_;  // what the output callback threw
  bool discarding_ = false;     // closed after a failure: nothing more is written
  std::unique_ptr<GifFileType, Discard> gif_;
};

}  // namespace ombrett
