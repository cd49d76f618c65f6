/*
 * Recognises picture formats by their first bytes or by an output's extension, and words the
 * refusals, each with a shell command that converts the picture. unreadPictureKind tries one
 * signature after another and returns the first match's kind, or nothing. That kind, or the one
 * unwrittenPictureKind finds in its table, then goes into a message function, which passes file
 * names through commandName so that the command can be pasted into a shell.
 */
#include "unread_pictures.h"

#include <algorithm>
#include <array>
#include <string_view>
#include <utility>

#include "text.h"

namespace ombrett {
namespace {

using namespace std::string_view_literals;

// The length is tested before the comparison, so a start shorter than the signature is simply no
// match and is never read past its end.
bool startsWith(std::span<const std::uint8_t> bytes, std::size_t at, std::string_view text) {
  return bytes.size() >= at + text.size() &&
         std::equal(text.begin(), text.end(), bytes.begin() + static_cast<std::ptrdiff_t>(at),
                    [](char c, std::uint8_t b) { return static_cast<char>(b) == c; });
}

// Goes from the last byte down, so that the first ends up lowest: 40, 0, 0, 0 gives 40. There is
// no length check here, so callers test the size first; `count` may be at most 4 to fit the
// result.
unsigned littleEndian(std::span<const std::uint8_t> bytes, std::size_t at, std::size_t count) {
  unsigned value = 0;
  for (std::size_t k = count; k-- > 0;) value = value << 8 | bytes[at + k];
  return value;
}

// "BM", the file's length, four reserved bytes of 0, where the pixels
// start, then the length of one of the known info headers.
bool isBmp(std::span<const std::uint8_t> bytes) {
  // The 18 bytes reach just past the info header's length, at 14 to 17. Two letters alone could
  // easily begin raw pixels, so the reserved bytes and that length must fit as well.
  if (bytes.size() < 18 || !startsWith(bytes, 0, "BM") || littleEndian(bytes, 6, 4) != 0) return false;
  constexpr std::array<unsigned, 7> INFO_LENGTHS = {12, 40, 52, 56, 64, 108, 124};
  return std::ranges::find(INFO_LENGTHS, littleEndian(bytes, 14, 4)) != INFO_LENGTHS.end();
}

// Reserved 0, type 1 (icon) or 2 (cursor), at least one image, and the
// first entry's reserved byte 0.
bool isIcon(std::span<const std::uint8_t> bytes) {
  // Six bytes of header and the first four of the first entry, whose reserved byte is the one at
  // 9.
  if (bytes.size() < 10 || littleEndian(bytes, 0, 2) != 0) return false;
  const unsigned type = littleEndian(bytes, 2, 2);
  return (type == 1 || type == 2) && littleEndian(bytes, 4, 2) > 0 && bytes[9] == 0;
}

// An ISO media file whose brand is a still picture's.
std::optional<std::string> isoPictureKind(std::span<const std::uint8_t> bytes) {
  // The first four bytes hold the box's length, which varies and is not compared; the brand
  // follows "ftyp" at 8.
  if (!startsWith(bytes, 4, "ftyp")) return std::nullopt;
  for (const char* brand : {"avif", "avis"}) {
    if (startsWith(bytes, 8, brand)) return "an AVIF picture";
  }
  for (const char* brand : {"heic", "heix", "hevc", "hevx", "heim", "heis", "mif1", "msf1"}) {
    if (startsWith(bytes, 8, brand)) return "a HEIF picture";
  }
  return std::nullopt;
}

// Plain PBM, PGM and PPM, raw PBM, and PAM: the Netpbm kinds not read.
std::optional<std::string> netpbmKind(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < 3 || bytes[0] != 'P') return std::nullopt;
  const std::uint8_t blank = bytes[2];
  if (blank != ' ' && blank != '\t' && blank != '\n' && blank != '\r') return std::nullopt;
  // 5 and 6 are left out because PpmSource reads those kinds.
  if (std::string_view("12347").find(static_cast<char>(bytes[1])) == std::string_view::npos) return std::nullopt;
  return std::string("a Netpbm P") + static_cast<char>(bytes[1]) + " picture";
}

constexpr std::uint8_t JXL_CONTAINER[] = {0, 0, 0, 0x0c, 'J', 'X', 'L', ' ', 0x0d, 0x0a, 0x87, 0x0a};

// A name as it can stand in the shell command of a hint: bare where it
// has nothing the shell would take apart, else in its quotes.
std::string commandName(const std::string& shown) {
  if (shown == "standard input") return "-";
  // Any other name comes with a quote at each end, cut off here to look at what is inside:
  // 'cat.gif' is given back bare, while 'my cat.gif' keeps its quotes for the blank in it.
  const std::string inner = shown.size() >= 2 ? shown.substr(1, shown.size() - 2) : shown;
  const bool plain =
      !inner.empty() && inner.front() != '-' &&
      inner.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789._/+,=:@%-") ==
          std::string::npos;
  return plain ? inner : shown;
}

// The extensions of the pictures that are not written, and their kinds.
constexpr std::pair<std::string_view, std::string_view> UNWRITTEN[] = {
    {".jpg", "a JPEG picture"},   {".jpeg", "a JPEG picture"}, {".jpe", "a JPEG picture"},
    {".jfif", "a JPEG picture"},  {".tif", "a TIFF picture"},  {".tiff", "a TIFF picture"},
    {".webp", "a WebP picture"},  {".qoi", "a QOI picture"},   {".jxl", "a JPEG XL picture"},
    {".avif", "an AVIF picture"}, {".heic", "a HEIF picture"}, {".heif", "a HEIF picture"},
    {".ico", "an ICO picture"},   {".cur", "a CUR picture"},   {".ppm", "a PPM picture"},
    {".pgm", "a PGM picture"},    {".pbm", "a PBM picture"},   {".pnm", "a Netpbm picture"},
    {".pam", "a PAM picture"},
};

}  // namespace

std::optional<std::string> unreadPictureKind(std::span<const std::uint8_t> start) {
  if (startsWith(start, 0, "GIF87a") || startsWith(start, 0, "GIF89a")) return "a GIF picture";
  if (isBmp(start)) return "a BMP picture";
  // The sv suffix keeps all four characters. As a plain literal, "MM\0*" would end at its zero
  // byte, and anything beginning with "MM" would pass for a TIFF.
  if (startsWith(start, 0, "II*\0"sv) || startsWith(start, 0, "MM\0*"sv) || startsWith(start, 0, "II+\0"sv) ||
      startsWith(start, 0, "MM\0+"sv)) {
    return "a TIFF picture";
  }
  if (startsWith(start, 0, "RIFF") && startsWith(start, 8, "WEBP")) return "a WebP picture";
  if (startsWith(start, 0, "qoif")) return "a QOI picture";
  // A bare codestream has only these two bytes to tell it by; the container has a longer
  // signature, compared whole.
  if ((start.size() >= 2 && start[0] == 0xff && start[1] == 0x0a) ||
      (start.size() >= sizeof JXL_CONTAINER &&
       std::equal(std::begin(JXL_CONTAINER), std::end(JXL_CONTAINER), start.begin()))) {
    return "a JPEG XL picture";
  }
  if (std::optional<std::string> kind = isoPictureKind(start)) return kind;
  if (isIcon(start)) return "an ICO picture";
  return netpbmKind(start);
}

std::string unreadPictureMessage(const std::string& kind, const std::string& shown) {
  const std::string what = shown == "standard input" ? shown : "input " + shown;
  // For a quoted a.gif the hint reads "convert a.gif png:- | ombrett - OUT"; for standard input,
  // the name in it is "-".
  return "cannot read " + what + ": " + kind + "; convert it to PNG first, e.g. convert " + commandName(shown) +
         " png:- | ombrett - OUT";
}

std::string pictureAsPaletteReason(const std::string& kind, const std::string& shown, bool manyColours) {
  const std::string name = commandName(shown);
  if (manyColours) {
    return kind + "; make a PNG of at most 256 colours of it first, e.g. convert " + name + " -colors 256 palette.png";
  }
  return kind + "; convert it to PNG first, e.g. convert " + name + " palette.png";
}

std::optional<std::string> unwrittenPictureKind(std::string_view extension) {
  for (const auto& [ending, kind] : UNWRITTEN) {
    // An exact comparison, so the extension must come with its dot and in lower case.
    if (extension == ending) return std::string(kind);
  }
  return std::nullopt;
}

std::string unwrittenPictureMessage(const std::string& kind, const std::string& name) {
  // Only the part from the last dot on is replaced: out.v2.jpg becomes out.v2.png. A name without
  // a dot is kept whole and gets .png added.
  const std::string png = name.substr(0, name.find_last_of('.')) + ".png";
  return "cannot write output " + quoted(name) + ": " + kind + " is not written; write a PNG and convert it, e.g. " +
         "ombrett IN " + commandName(quoted(png)) + " && convert " + commandName(quoted(png)) + " " +
         commandName(quoted(name));
}

}  // namespace ombrett
