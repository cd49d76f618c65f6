// How the indices stand in the output: how many bits each takes, in which
// order within a byte, in rows or in a display controller's pages, each row
// padded to a stride, and for C source the array's name and the palette's
// form.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace ombrett {

// The palette in C source, each entry's components rounded to the nearest
// value of their bits. The 16- and 32-bit forms are values, stored in the
// byte order of the machine that compiles them; rgb565le and rgb565be are
// two bytes an entry, in the order named.
enum class CPalette {
  RGB888,    // uint8_t [][3]: red, green, blue
  RGB565,    // uint16_t: 5 bits red (the top ones), 6 green, 5 blue
  RGB565LE,  // uint8_t [][2]: the RGB565 value's low byte first
  RGB565BE,  // uint8_t [][2]: its high byte first, as SPI panels take it
  BGR565,    // uint16_t: 5 bits blue (the top ones), 6 green, 5 red
  RGB555,    // uint16_t: bit 15 zero, 5 bits red, 5 green, 5 blue
  BGR555,    // uint16_t: bit 15 zero, 5 bits blue, 5 green, 5 red
  ARGB8888,  // uint32_t: alpha (the top byte), red, green, blue
  RGB332,    // uint8_t: 3 bits red (the top ones), 3 green, 2 blue
  RGB444,    // uint16_t: 4 bits zero, 4 red, 4 green, 4 blue
  NONE,
};

// Which pixel of a packed byte is the leftmost: in the most significant bits
// (as a PNG packs them), or in the least.
enum class BitOrder { MSB, LSB };

// Rows of pixels, or the pages of a monochrome controller's memory (SSD1306,
// SH1106): 8 rows a page, a byte a column of it, the top pixel in bit 0.
enum class Arrangement { ROWS, PAGES };

struct IndexLayout {
  // 1, 2, 4 or 8: below 8 the indices are packed, each row padded to a
  // whole byte.
  int bits = 8;
  bool bitsGiven = false;  // by the user; an indexed PNG or a BMP otherwise takes the fewest its palette needs
  BitOrder bitOrder = BitOrder::MSB;
  Arrangement arrangement = Arrangement::ROWS;
  // Each row (or page) padded with zero bytes to a multiple of this many.
  int rowAlign = 1;
  std::string cName;  // the C arrays' name; empty: from the output's name
  CPalette cPalette = CPalette::RGB888;
};

// The most --row-align takes.
constexpr int MOST_ROW_ALIGN = 1 << 16;
// The rows of a page.
constexpr std::uint32_t PAGE_ROWS = 8;

// True where the indices go on as they come: a byte each, rows unpadded.
constexpr bool indicesAsTheyCome(const IndexLayout& layout) {
  return layout.bits == 8 && layout.arrangement == Arrangement::ROWS && layout.rowAlign == 1;
}

// The bytes a row of `width` indices takes at `bits` bits each.
constexpr std::size_t packedRowBytes(std::size_t width, int bits) {
  return (width * static_cast<std::size_t>(bits) + 7) / 8;
}

// `bytes` padded to a multiple of `align`.
constexpr std::size_t alignedBytes(std::size_t bytes, int align) {
  const auto step = static_cast<std::size_t>(align);
  return (bytes + step - 1) / step * step;
}

// The bytes a stored row takes, its padding included: a row of pixels, or
// a page of 8 rows, a byte a column.
constexpr std::size_t storedRowBytes(const IndexLayout& layout, std::size_t width) {
  const std::size_t bytes = layout.arrangement == Arrangement::PAGES ? width : packedRowBytes(width, layout.bits);
  return alignedBytes(bytes, layout.rowAlign);
}

// The stored rows of a picture `height` pixels high: the pages of a height
// that is not a multiple of 8 padded with rows of index 0.
constexpr std::uint64_t storedRows(const IndexLayout& layout, std::uint64_t height) {
  return layout.arrangement == Arrangement::PAGES ? (height + PAGE_ROWS - 1) / PAGE_ROWS : height;
}

}  // namespace ombrett
