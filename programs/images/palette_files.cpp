#include "palette_files.h"

#include <spng.h>

#include <algorithm>
#include <cctype>
#include <functional>
#include <numeric>
#include <optional>
#include <sstream>
#include <unordered_map>
#include <vector>

#include "errors.h"
#include "jpeg_source.h"
#include "pixel_streams.h"
#include "png_codec.h"
#include "png_source.h"
#include "ppm_source.h"
#include "text.h"
#include "unread_pictures.h"

namespace ombrett {
namespace {

using Bytes = std::span<const std::uint8_t>;

// A text palette larger than this is no palette.
constexpr std::size_t MOST_TEXT_BYTES = 1 << 20;

[[noreturn]] void refuse(const std::string& name, const std::string& reason) {
  throw Error("cannot use palette " + quoted(name) + ": " + reason);
}

[[noreturn]] void refuseLine(const std::string& name, std::size_t line, const std::string& text,
                             const std::string& reason) {
  refuse(name, "line " + std::to_string(line) + ": " + quoted(text) + " " + reason);
}

[[noreturn]] void refuseTooMany(const std::string& name) {
  refuse(name, "it holds more than the " + std::to_string(PALETTE_ENTRIES) + " colours a palette may have");
}

class PaletteBuilder {
 public:
  explicit PaletteBuilder(const std::string& name) : name_(name) { palette_.colours.fill(FILL_BYTE); }
  void add(int red, int green, int blue) {
    if (count_ == PALETTE_ENTRIES) refuseTooMany(name_);
    const std::size_t at = std::size_t{3} * static_cast<std::size_t>(count_++);
    palette_.colours[at] = static_cast<std::uint8_t>(red);
    palette_.colours[at + 1] = static_cast<std::uint8_t>(green);
    palette_.colours[at + 2] = static_cast<std::uint8_t>(blue);
  }
  int count() const { return count_; }
  Palette done() {
    if (count_ == 0) refuse(name_, "it holds no colour");
    palette_.entries = count_;
    return palette_;
  }

 private:
  const std::string& name_;
  Palette palette_;
  int count_ = 0;
};

std::vector<std::string> linesOf(Bytes bytes) {
  std::vector<std::string> lines;
  std::string line;
  for (const std::uint8_t byte : bytes) {
    if (byte == '\n') {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      lines.push_back(line);
      line.clear();
    } else {
      line += static_cast<char>(byte);
    }
  }
  if (!line.empty()) lines.push_back(line);
  return lines;
}

bool blank(const std::string& line) {
  return std::all_of(line.begin(), line.end(), [](char c) { return c == ' ' || c == '\t'; });
}

// A word of one to three decimal digits, and nothing else, as a number.
std::optional<int> smallNumber(const std::string& word) {
  if (word.empty() || word.size() > 3 || word.find_first_not_of("0123456789") != std::string::npos) {
    return std::nullopt;
  }
  return std::stoi(word);
}

// Three whole numbers 0 to 255 at the start of `line`, and what follows.
std::optional<std::array<int, 3>> threeComponents(const std::string& line, std::string* rest = nullptr) {
  std::istringstream in(line);
  std::array<int, 3> rgb{};
  for (int& value : rgb) {
    std::string word;
    in >> word;
    const std::optional<int> number = smallNumber(word);
    if (!number || *number > 255) return std::nullopt;
    value = *number;
  }
  if (rest != nullptr) std::getline(in, *rest);
  return rgb;
}

// The lines after the header, lines[header].
Palette parseGimp(const std::vector<std::string>& lines, std::size_t header, const std::string& name) {
  PaletteBuilder palette(name);
  for (std::size_t at = header + 1; at < lines.size(); ++at) {
    const std::string& line = lines[at];
    if (blank(line) || line.front() == '#' || line.starts_with("Name:") || line.starts_with("Columns:")) continue;
    const auto rgb = threeComponents(line);
    if (!rgb) refuseLine(name, at + 1, line, "is not three numbers 0 to 255 and a name");
    palette.add((*rgb)[0], (*rgb)[1], (*rgb)[2]);
  }
  return palette.done();
}

Palette parseJasc(const std::vector<std::string>& lines, std::size_t header, const std::string& name) {
  if (lines.size() < header + 3 || lines[header + 1] != "0100") {
    refuse(name, "a JASC-PAL file has \"0100\" on its second line");
  }
  const std::optional<int> count = smallNumber(lines[header + 2]);
  if (!count) refuseLine(name, header + 3, lines[header + 2], "is not the number of colours");
  PaletteBuilder palette(name);
  for (std::size_t at = header + 3; at < lines.size(); ++at) {
    if (blank(lines[at])) continue;
    std::string rest;
    const auto rgb = threeComponents(lines[at], &rest);
    if (!rgb || !blank(rest)) refuseLine(name, at + 1, lines[at], "is not three numbers 0 to 255");
    palette.add((*rgb)[0], (*rgb)[1], (*rgb)[2]);
  }
  if (palette.count() != *count) {
    refuse(name, "line " + std::to_string(header + 3) + " says " + std::to_string(*count) + " colours, the file has " +
                     std::to_string(palette.count()));
  }
  return palette.done();
}

std::optional<std::array<int, 3>> hexColour(std::string line) {
  while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.pop_back();
  if (!line.empty() && line.front() == '#') line.erase(0, 1);
  if (line.size() != 6 ||
      !std::all_of(line.begin(), line.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); })) {
    return std::nullopt;
  }
  const int value = std::stoi(line, nullptr, 16);
  return std::array<int, 3>{value >> 16, (value >> 8) & 0xff, value & 0xff};
}

Palette parseHex(const std::vector<std::string>& lines, const std::string& name) {
  PaletteBuilder palette(name);
  for (std::size_t at = 0; at < lines.size(); ++at) {
    if (blank(lines[at])) continue;
    const auto rgb = hexColour(lines[at]);
    if (!rgb) refuseLine(name, at + 1, lines[at], "is not a colour of six hex digits");
    palette.add((*rgb)[0], (*rgb)[1], (*rgb)[2]);
  }
  return palette.done();
}

bool isText(Bytes bytes) {
  return std::all_of(bytes.begin(), bytes.end(),
                     [](std::uint8_t b) { return b == '\t' || b == '\n' || b == '\r' || b >= 0x20; });
}

// The bytes of a text file up to what editors and transfers may leave after
// its last line (blanks, Ctrl-Z, NULs, form feeds), where those are text.
std::optional<Bytes> textOf(Bytes bytes) {
  std::size_t end = bytes.size();
  while (end > 0 && (bytes[end - 1] <= ' ' || bytes[end - 1] == 0x7f)) --end;
  const Bytes text = bytes.first(end);
  if (text.empty() || !isText(text)) return std::nullopt;
  return text;
}

bool endsWith(const std::string& name, const std::string& ending) {
  if (name.size() < ending.size()) return false;
  std::string end = name.substr(name.size() - ending.size());
  for (char& c : end) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return end == ending;
}

Palette parseText(Bytes text, const std::string& name) {
  const std::vector<std::string> lines = linesOf(text);
  const auto first = std::find_if(lines.begin(), lines.end(), [](const std::string& line) { return !blank(line); });
  const auto header = static_cast<std::size_t>(first - lines.begin());
  if (first != lines.end() && first->starts_with("GIMP Palette")) return parseGimp(lines, header, name);
  if (first != lines.end() && first->starts_with("JASC-PAL")) return parseJasc(lines, header, name);
  if (endsWith(name, ".hex") || (first != lines.end() && hexColour(*first))) return parseHex(lines, name);
  refuse(name,
         "it is none of the palette formats (768 bytes of RGB, .act, GIMP .gpl, JASC-PAL, lines of RRGGBB, "
         "or a PNG)");
}

unsigned littleEndian(Bytes bytes, std::size_t at, std::size_t count) {
  unsigned value = 0;
  for (std::size_t k = count; k-- > 0;) value = value << 8 | bytes[at + k];
  return value;
}

bool startsWith(Bytes bytes, std::size_t at, std::string_view text) {
  return bytes.size() >= at + text.size() &&
         std::equal(text.begin(), text.end(), bytes.begin() + static_cast<std::ptrdiff_t>(at),
                    [](char c, std::uint8_t b) { return static_cast<char>(b) == c; });
}

bool isRiffPalette(Bytes bytes) { return startsWith(bytes, 0, "RIFF") && startsWith(bytes, 8, "PAL "); }

// A RIFF palette's "data" chunk: version 0x0300, the count, then the entries
// of red, green, blue and flags (all little-endian).
Palette riffEntries(Bytes data, const std::string& name) {
  if (data.size() < 4 || littleEndian(data, 0, 2) != 0x0300) {
    refuse(name, "its RIFF \"data\" chunk does not begin with version 0x0300");
  }
  const unsigned count = littleEndian(data, 2, 2);
  if (data.size() - 4 < std::size_t{4} * count) {
    refuse(name, "its RIFF \"data\" chunk says " + std::to_string(count) + " colours and holds " +
                     std::to_string((data.size() - 4) / 4));
  }
  PaletteBuilder palette(name);
  for (std::size_t at = 4; at < 4 + std::size_t{4} * count; at += 4) palette.add(data[at], data[at + 1], data[at + 2]);
  return palette.done();
}

// "RIFF", the length, "PAL ", then chunks of a type, a length and the data
// (padded to an even length), one of them "data".
Palette parseRiff(Bytes bytes, const std::string& name) {
  std::size_t at = 12;
  while (at <= bytes.size() && bytes.size() - at >= 8) {
    const std::size_t length = littleEndian(bytes, at + 4, 4);
    const std::size_t held = std::min(length, bytes.size() - at - 8);
    if (startsWith(bytes, at, "data")) return riffEntries(bytes.subspan(at + 8, held), name);
    at += 8 + length + length % 2;
  }
  refuse(name, "its RIFF palette has no \"data\" chunk");
}

// Adobe's 772-byte form: the entries, then how many there are (big-endian)
// and which is transparent.
std::optional<int> actCount(Bytes bytes) {
  if (bytes.size() != PALETTE_BYTES + 4) return std::nullopt;
  const int count = bytes[PALETTE_BYTES] << 8 | bytes[PALETTE_BYTES + 1];
  if (count < 1 || count > PALETTE_ENTRIES) return std::nullopt;
  return count;
}

// The transparent entry of Adobe's form, 0xffff for none.
std::optional<int> actTransparent(Bytes bytes, int count, const std::string& name) {
  const int entry = bytes[PALETTE_BYTES + 2] << 8 | bytes[PALETTE_BYTES + 3];
  if (entry == 0xffff) return std::nullopt;
  if (entry >= count) {
    refuse(name,
           "its transparent entry " + std::to_string(entry) + " is past its " + std::to_string(count) + " entries");
  }
  return entry;
}

// True where text may be raw entries that happen to be text: a file of a raw
// palette's size, or a longer one with control bytes at its end.
bool mayBeRaw(Bytes bytes) {
  return bytes.size() == PALETTE_BYTES || actCount(bytes) || (bytes.size() > PALETTE_BYTES && !isText(bytes));
}

Palette parseBinary(Bytes bytes, const std::string& name) {
  if (bytes.size() < PALETTE_BYTES) {
    refuse(name,
           "it holds " + std::to_string(bytes.size()) + " bytes, " + std::to_string(PALETTE_BYTES) + " are needed");
  }
  Palette palette;
  std::copy_n(bytes.begin(), PALETTE_BYTES, palette.colours.begin());
  if (const std::optional<int> count = actCount(bytes)) {
    palette.entries = *count;
    palette.transparent = actTransparent(bytes, *count, name);
    std::fill(palette.colours.begin() + std::ptrdiff_t{3} * *count, palette.colours.end(), FILL_BYTE);
  }
  return palette;
}

// A picture of any kind but PNG is refused, with how to make a palette of it.
void refusePicture(Bytes bytes, const std::string& name) {
  std::optional<std::string> kind = unreadPictureKind(bytes);
  if (!kind && isPpm(bytes)) kind = bytes[1] == '5' ? "a PGM picture" : "a PPM picture";
  const bool jpeg = !kind && isJpeg(bytes);
  if (jpeg) kind = "a JPEG picture";
  if (kind) refuse(name, pictureAsPaletteReason(*kind, quoted(name), jpeg));
}

using Rgb = std::uint32_t;

// Where each pixel of a pass of Adam7 stands in its row: the first column
// and the step; a picture that is not interlaced is all pass 7.
constexpr std::uint32_t PASS_START[] = {0, 4, 0, 2, 0, 1, 0, 0};
constexpr std::uint32_t PASS_STEP[] = {8, 8, 4, 4, 2, 2, 1, 1};

// Calls `take` with each pixel of the PNG, its column, row and colour, pass
// by pass for an interlaced one; a row at a time, whatever its height.
void forEachPixel(PngCodec& codec, const spng_ihdr& header, const std::string& cannot,
                  const std::function<void(std::uint32_t, std::uint32_t, Rgb)>& take) {
  spng_ctx* ctx = codec.get();
  codec.check(spng_decode_image(ctx, nullptr, 0, SPNG_FMT_RGBA16, SPNG_DECODE_PROGRESSIVE), cannot);
  // 8-bit components come back as v * 257, so that one scaling serves both
  // depths, as the picture input scales them.
  std::vector<std::uint16_t> row(std::size_t{header.width} * 4);
  for (int error = 0; error != SPNG_EOI;) {
    spng_row_info info{};
    codec.check(spng_get_row_info(ctx, &info), cannot);
    error = spng_decode_row(ctx, row.data(), row.size() * 2);
    if (error != 0 && error != SPNG_EOI) codec.fail(error, cannot);
    const int pass = header.interlace_method == 0 ? 7 : info.pass;
    for (std::uint32_t x = PASS_START[pass]; x < header.width; x += PASS_STEP[pass]) {
      const std::uint16_t* pixel = row.data() + std::size_t{4} * x;
      take(x, info.row_num, Rgb{eightBits(pixel[0])} << 16 | Rgb{eightBits(pixel[1])} << 8 | Rgb{eightBits(pixel[2])});
    }
  }
}

// True where every run of one colour along a row, or every run down a
// column, is a multiple of one length above 1: a swatch scaled up.
bool scaledUp(const std::vector<Rgb>& pixels, std::uint32_t width, std::uint32_t height) {
  const auto runs = [&](std::uint32_t lines, std::uint32_t along, std::size_t lineStep, std::size_t step) {
    std::uint32_t common = 0;
    for (std::uint32_t line = 0; line < lines; ++line) {
      std::uint32_t run = 1;
      for (std::uint32_t at = 1; at < along; ++at) {
        const std::size_t here = line * lineStep + at * step;
        if (pixels[here] == pixels[here - step]) {
          ++run;
        } else {
          common = std::gcd(common, run);
          run = 1;
        }
      }
      common = std::gcd(common, run);
    }
    return common;
  };
  return runs(height, width, width, 1) > 1 || runs(width, height, 1, width) > 1;
}

Palette paletteOf(const std::vector<Rgb>& colours, const std::string& name) {
  PaletteBuilder palette(name);
  for (const Rgb colour : colours) {
    palette.add(static_cast<int>(colour >> 16), static_cast<int>(colour >> 8 & 0xff), static_cast<int>(colour & 0xff));
  }
  return palette.done();
}

// A PNG without a colour map, as a swatch: one entry a pixel in row order;
// but scaled up, or larger than a palette, its distinct colours in the
// order first met (an interlaced picture's first in row order, not in the
// order its passes bring them).
Palette swatchPalette(PngCodec& codec, const spng_ihdr& header, const std::string& name, const std::string& cannot) {
  const std::uint64_t pixels = std::uint64_t{header.width} * header.height;
  if (pixels <= PALETTE_ENTRIES) {
    std::vector<Rgb> small(pixels);
    forEachPixel(codec, header, cannot, [&](std::uint32_t x, std::uint32_t y, Rgb colour) {
      small[std::size_t{y} * header.width + x] = colour;
    });
    if (!scaledUp(small, header.width, header.height)) return paletteOf(small, name);
    std::vector<Rgb> distinct;
    for (const Rgb colour : small) {
      if (std::find(distinct.begin(), distinct.end(), colour) == distinct.end()) distinct.push_back(colour);
    }
    return paletteOf(distinct, name);
  }
  // Each colour's first pixel, counted in row order.
  std::unordered_map<Rgb, std::uint64_t> first;
  std::optional<Rgb> last;
  std::uint64_t lastAt = 0;
  forEachPixel(codec, header, cannot, [&](std::uint32_t x, std::uint32_t y, Rgb colour) {
    const std::uint64_t at = std::uint64_t{y} * header.width + x;
    // Most pixels continue a run of the last one's colour, met earlier.
    if (colour == last && at > lastAt) return;
    last = colour;
    lastAt = at;
    const auto [found, added] = first.try_emplace(colour, at);
    if (!added) found->second = std::min(found->second, at);
    if (first.size() > PALETTE_ENTRIES) refuseTooMany(name);
  });
  std::vector<std::pair<std::uint64_t, Rgb>> order;
  order.reserve(first.size());
  for (const auto& [colour, at] : first) order.emplace_back(at, colour);
  std::sort(order.begin(), order.end());
  std::vector<Rgb> distinct;
  distinct.reserve(order.size());
  for (const auto& [at, colour] : order) distinct.push_back(colour);
  return paletteOf(distinct, name);
}

// A PNG's colour map, or, where it has none, its pixels as a swatch.
Palette readPngPalette(PixelSource& file, const std::string& name) {
  PngCodec codec(PngCodec::Role::DECODER);
  const std::string cannot = "cannot use palette " + quoted(name);
  codec.check(codec.readFrom(file), cannot);
  spng_ihdr header{};
  codec.check(spng_get_ihdr(codec.get(), &header), cannot);
  spng_plte plte{};
  const int found = spng_get_plte(codec.get(), &plte);
  if (found == SPNG_ECHUNKAVAIL) return swatchPalette(codec, header, name, cannot);
  codec.check(found, cannot);
  PaletteBuilder palette(name);
  for (std::uint32_t entry = 0; entry < plte.n_entries; ++entry) {
    palette.add(plte.entries[entry].red, plte.entries[entry].green, plte.entries[entry].blue);
  }
  Palette colours = palette.done();
  colours.transparent = codec.firstClearEntry(colours.entries);
  return colours;
}

}  // namespace

Palette readPalette(Files& files, Channel channel, const std::string& name) {
  std::vector<std::uint8_t> start(sizeof PNG_SIGNATURE);
  RawSource head(files, channel);
  start.resize(readFully(head, start));
  RawSource file(files, channel, start);
  if (std::equal(start.begin(), start.end(), std::begin(PNG_SIGNATURE), std::end(PNG_SIGNATURE))) {
    return readPngPalette(file, name);
  }
  std::vector<std::uint8_t> bytes(MOST_TEXT_BYTES + 1);
  bytes.resize(readFully(file, bytes));
  if (bytes.size() > MOST_TEXT_BYTES && isText(bytes)) refuse(name, "it is too large for a palette");
  return parsePalette(bytes, name);
}

Palette parsePalette(std::span<const std::uint8_t> bytes, const std::string& name) {
  if (isRiffPalette(bytes)) return parseRiff(bytes, name);
  const std::optional<Bytes> text = textOf(bytes);
  if (text && mayBeRaw(bytes)) {
    // Only a file that is wholly a text palette is one.
    try {
      return parseText(*text, name);
    } catch (const Error&) {
      return parseBinary(bytes, name);
    }
  }
  // Adobe's form is known by its count, whatever its entries begin as.
  if (!actCount(bytes)) refusePicture(bytes, name);
  return text ? parseText(*text, name) : parseBinary(bytes, name);
}

}  // namespace ombrett
