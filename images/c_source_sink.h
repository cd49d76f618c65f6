// The indices as C source, for firmware: a header that a program includes
// to have the picture as constant arrays.
//
//   #ifndef NAME_H ... #include <stdint.h>
//   #define NAME_WIDTH, NAME_HEIGHT, NAME_BITS, NAME_ROW_BYTES, and
//           NAME_TRANSPARENT, the transparent entry, where there is one
//   static const uint8_t NAME_palette[][3] (or uint16_t RGB565, or none)
//   static const uint8_t NAME[]: the indices (packed where --bits says),
//                                row after row, sixteen in hex a line
//
// Written as the indices come; a picture that does not get exactly the
// rows it was begun with is an error, never a file.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "images/index_layout.h"
#include "images/palette_files.h"
#include "images/pixel_streams.h"

namespace ombrett {

// Why `name` cannot name a C source's arrays, if it cannot. The source
// compiles as C and as C++, so every name it defines (NAME, NAME_palette,
// NAME_WIDTH, NAME_HEIGHT, NAME_BITS, NAME_ROW_BYTES and the guard NAME_H
// in capitals) must be free: no keyword of C23 or C++20, none kept for the
// compiler (a leading _, or __), none of <stdint.h>, not main or std, and no
// macro that the compilers predefine (linux, unix).
std::optional<std::string> cNameProblem(const std::string& name);
// The C name a file's name gives: its last part without its extension,
// each run of bytes other than letters and digits made one _ (none at
// either end); where that name is not free, image_ before it (image alone
// for none).
std::string cIdentifierOf(const std::string& fileName);

class CSourceSink final : public IndexSink {
 public:
  // `width` and `height`: the picture's, in pixels; `layout`: the bits an
  // index takes, the arrays' name and the palette's form.
  CSourceSink(Files& files, Channel channel, const Palette& palette, const IndexLayout& layout, std::uint32_t width,
              std::uint32_t height, std::string shown);
  void write(std::span<const std::uint8_t> bytes) override;
  void finish() override;

 private:
  void writeHeader(const Palette& palette, const IndexLayout& layout, std::uint32_t width, std::uint32_t height);
  void send(bool all);

  Files& files_;
  Channel channel_;
  std::string shown_;
  std::uint64_t expected_;  // the array's bytes
  std::uint64_t written_ = 0;
  std::string text_;  // written in blocks
};

}  // namespace ombrett
