// The indices as C source, for firmware: a header that a program includes
// to have the picture as constant arrays.
//
//   #ifndef NAME_H ... #include <stdint.h>
//   #define NAME_WIDTH, NAME_HEIGHT, NAME_BITS, NAME_ROW_BYTES,
//           NAME_PALETTE_SIZE (its entries), NAME_BYTES (the indices'), and
//           NAME_TRANSPARENT, the transparent entry, where there is one
//   #ifndef NAME_ALIGN #define NAME_ALIGN #endif: the arrays' attributes
//   static const uint8_t NAME_palette[][3] NAME_ALIGN (in the form that
//                                --c-palette names, or none)
//   static const uint8_t NAME[] NAME_ALIGN: the indices as laid out,
//                                row after row, sixteen in hex a line
//
// Or, for a NAME.c, the header beside it declares the arrays extern, with
// the same macros, and the .c includes it and defines them (not static).
//
// Written as the indices come; a picture that does not get exactly the
// rows it was begun with is an error, never a file.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "index_layout.h"
#include "palette_files.h"
#include "pixel_streams.h"

namespace ombrett {

// The palette's entries as raw bytes in `form` (not NONE), for a display to
// load as they stand: RGB888 three bytes an entry, rgb565le and rgb565be in
// the order named, rgb332 a byte, and the 16- and 32-bit values
// little-endian, as the ARM and AVR controllers store them.
std::vector<std::uint8_t> paletteInForm(const Palette& palette, CPalette form);

// Why `name` cannot name a C source's arrays, if it cannot. The source
// compiles as C and as C++, so every name it defines (NAME, NAME_palette,
// the macros above and the guard NAME_H in capitals) must be free: no keyword of C23 or C++20, none kept for the
// compiler (a leading _, or __), none of <stdint.h>, not main or std, and no
// macro that the compilers predefine (linux, unix).
std::optional<std::string> cNameProblem(const std::string& name);
// The C name a file's name gives: its last part without its extension,
// each run of bytes other than letters and digits made one _ (none at
// either end); where that name is not free, image_ before it (image alone
// for none).
std::string cIdentifierOf(const std::string& fileName);

// The header written beside a C source output named *.c, in any case: the
// name with .h in place of the .c (.H of .C); none for any other name.
std::optional<std::string> headerBeside(const std::string& output);
// Why the header `name` cannot be #included as "name" from beside it, if
// it cannot: a quote, a backslash or a control character.
std::optional<std::string> includeProblem(const std::string& name);

// The header that a .c's definitions include, already open for writing.
struct CHeader {
  Channel channel;
  std::string name;  // as the .c names it, beside it
};

class CSourceSink final : public IndexSink {
 public:
  // `width` and `height`: the picture's, in pixels; `layout`: the bits an
  // index takes, the arrays' name and the palette's form. With `header`,
  // the definitions of a .c, their header written there at once.
  CSourceSink(Files& files, Channel channel, const Palette& palette, const IndexLayout& layout, std::uint32_t width,
              std::uint32_t height, std::string shown, const std::optional<CHeader>& header = std::nullopt);
  void write(std::span<const std::uint8_t> bytes) override;
  void finish() override;

 private:
  // What send writes of the text made: a block once it has grown to one,
  // or all of it.
  enum class Text { FULL_BLOCKS, ALL };
  void send(Text which);

  Files& files_;
  Channel channel_;
  std::string shown_;
  std::uint64_t expected_;  // the array's bytes
  std::uint64_t written_ = 0;
  bool guarded_ = true;  // a header of its own, closed by #endif
  std::string text_;     // written in blocks
};

}  // namespace ombrett
