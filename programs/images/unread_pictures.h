// The picture formats that the program does not read, told by their first
// bytes, so that such an input is refused with a hint rather than taken
// for raw pixels: GIF, BMP, TIFF, WebP, QOI, JPEG XL, AVIF and HEIF, ICO
// and CUR, and the Netpbm kinds other than P5 and P6. And those it does
// not write, told by an output's extension, so that such an output is
// refused rather than given raw indices: all of these but GIF and BMP,
// and JPEG, PPM and PGM.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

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

// The kind of picture an output's extension (".jpg", in lower case) names,
// where it is one the program does not write.
std::optional<std::string> unwrittenPictureKind(std::string_view extension);

// The refusal of an output `name` of that kind, with how to make one: a PNG,
// then converted.
std::string unwrittenPictureMessage(const std::string& kind, const std::string& name);

}  // namespace ombrett
