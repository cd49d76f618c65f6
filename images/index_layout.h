// How the indices stand in the output: how many bits each takes, and for C
// source the array's name and the palette's form.
#pragma once

#include <cstddef>
#include <string>

namespace ombrett {

// The palette in C source: three bytes an entry, one 16-bit RGB565 value
// an entry (5 bits red, 6 green, 5 blue), or none.
enum class CPalette { RGB888, RGB565, NONE };

struct IndexLayout {
  // 1, 2, 4 or 8: below 8 the indices are packed, the most significant
  // bits first, each row padded to a whole byte.
  int bits = 8;
  std::string cName;  // the C arrays' name; empty: from the output's name
  CPalette cPalette = CPalette::RGB888;
};

// The bytes a row of `width` indices takes at `bits` bits each.
constexpr std::size_t packedRowBytes(std::size_t width, int bits) {
  return (width * static_cast<std::size_t>(bits) + 7) / 8;
}

}  // namespace ombrett
