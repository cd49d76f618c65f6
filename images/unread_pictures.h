// The picture formats that the program does not read, told by their first
// bytes, so that such an input is refused with a hint rather than taken
// for raw pixels: GIF, BMP, TIFF, WebP, QOI, JPEG XL, AVIF and HEIF, ICO
// and CUR, and the Netpbm kinds other than P5 and P6.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace ombrett {

// How many first bytes tell every format apart.
constexpr std::size_t SIGNATURE_BYTES = 18;

// The kind of picture the bytes begin as ("a GIF picture"), where it is one
// that the program does not read.
std::optional<std::string> unreadPictureKind(std::span<const std::uint8_t> start);

// The refusal of such a picture, with how to convert it: `shown` names the
// input as messages do ("standard input", or a quoted name).
std::string unreadPictureMessage(const std::string& kind, const std::string& shown);

// Why a picture of that kind, or any other, is no palette, with how to make
// a PNG one of it, of at most 256 colours where it has `manyColours` (a
// photograph's): the reason after "cannot use palette NAME: ".
std::string pictureAsPaletteReason(const std::string& kind, const std::string& shown, bool manyColours);

}  // namespace ombrett
