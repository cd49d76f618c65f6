/*
 * Turns a palette in memory into the whole contents of a palette file, returned as bytes and
 * written nowhere here. The caller first gets a format from a file name's ending, then passes it
 * in with the palette, and one switch picks the builder. The text builders make a string that is
 * then copied to bytes; the others fill a byte vector directly. The three text forms have no place
 * for the transparent entry, while the .act and PNG forms keep it.
 */
#include "palette_writers.h"

#include <spng.h>

#include <algorithm>
#include <cstdio>

#include "c_source_sink.h"
#include "png_codec.h"

namespace ombrett {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes bytesOf(const std::string& text) { return Bytes(text.begin(), text.end()); }

// Points at the entry's red byte, with green and blue after it: entry 10 starts at byte 30. It
// points into the palette itself, so it must not outlive it.
const std::uint8_t* entry(const Palette& palette, int at) { return palette.colours.data() + std::ptrdiff_t{3} * at; }

std::string gimp(const Palette& palette, const std::string& name) {
  std::string text = "GIMP Palette\nName: " + name + "\nColumns: 16\n#\n";
  for (int at = 0; at < palette.entries; ++at) {
    char line[40];
    // The longest line, "255 255 255", a tab, "Index 255" and a newline, takes 22 characters, well
    // within the buffer.
    std::snprintf(line, sizeof line, "%3d %3d %3d\tIndex %d\n", entry(palette, at)[0], entry(palette, at)[1],
                  entry(palette, at)[2], at);
    text += line;
  }
  return text;
}

std::string jasc(const Palette& palette) {
  // The count must equal the number of lines that follow, as parseJasc refuses a file where they
  // differ.
  std::string text = "JASC-PAL\r\n0100\r\n" + std::to_string(palette.entries) + "\r\n";
  for (int at = 0; at < palette.entries; ++at) {
    text += std::to_string(entry(palette, at)[0]) + " " + std::to_string(entry(palette, at)[1]) + " " +
            std::to_string(entry(palette, at)[2]) + "\r\n";
  }
  return text;
}

std::string hex(const Palette& palette) {
  std::string text;
  for (int at = 0; at < palette.entries; ++at) {
    char line[8];
    std::snprintf(line, sizeof line, "%02x%02x%02x", entry(palette, at)[0], entry(palette, at)[1],
                  entry(palette, at)[2]);
    text += std::string(line) + "\n";
  }
  return text;
}

// Every entry, then how many and the transparent one (big-endian), 0xffff
// where there is none.
Bytes adobe(const Palette& palette) {
  Bytes bytes(palette.colours.begin(), palette.colours.end());
  // Entries past the count become zeros, whatever bytes the palette holds there: with 16 entries,
  // bytes 48 onwards are cleared.
  std::fill(bytes.begin() + std::ptrdiff_t{3} * palette.entries, bytes.end(), 0);
  const auto count = static_cast<unsigned>(palette.entries);
  const auto transparent = static_cast<unsigned>(palette.transparent.value_or(0xffff));
  // 256 entries give the bytes 1 and 0, so the count needs both.
  bytes.insert(bytes.end(), {static_cast<std::uint8_t>(count >> 8), static_cast<std::uint8_t>(count),
                             static_cast<std::uint8_t>(transparent >> 8), static_cast<std::uint8_t>(transparent)});
  return bytes;
}

// The encoder may hand over its output in pieces, so each is appended; returning 0 tells it to go
// on.
int collect(spng_ctx*, void* user, void* from, std::size_t length) {
  auto& bytes = *static_cast<Bytes*>(user);
  const auto* begin = static_cast<const std::uint8_t*>(from);
  bytes.insert(bytes.end(), begin, begin + length);
  return 0;
}

Bytes swatch(const Palette& palette) {
  PngCodec codec(PngCodec::Role::ENCODER);
  const std::string cannot = "cannot make the palette's swatch";
  Bytes bytes;
  codec.check(spng_set_png_stream(codec.get(), collect, &bytes), cannot);
  spng_ihdr header{};
  header.width = static_cast<std::uint32_t>(palette.entries);
  header.height = 1;
  header.bit_depth = 8;
  header.color_type = SPNG_COLOR_TYPE_INDEXED;
  codec.check(spng_set_ihdr(codec.get(), &header), cannot);
  spng_plte colours{};
  colours.n_entries = header.width;
  Bytes row;
  for (int at = 0; at < palette.entries; ++at) {
    colours.entries[at] = {entry(palette, at)[0], entry(palette, at)[1], entry(palette, at)[2], 0};
    // Pixel k has index k, so the single row shows the entries in order, equal colours included.
    row.push_back(static_cast<std::uint8_t>(at));
  }
  codec.check(spng_set_plte(codec.get(), &colours), cannot);
  if (palette.transparent) {
    // Opaque up to the transparent entry, and no further than needed.
    spng_trns trns{};
    // With entry 5 transparent, six alphas are written: five of 0xff, then the 0 left by the
    // value-initialised struct. PNG takes entries beyond the list as opaque.
    trns.n_type3_entries = static_cast<std::uint32_t>(*palette.transparent) + 1;
    std::fill_n(trns.type3_alpha, *palette.transparent, 0xff);
    codec.check(spng_set_trns(codec.get(), &trns), cannot);
  }
  // Finalizing also writes the PNG's end chunk, without which the collected bytes would be an
  // incomplete file.
  codec.check(spng_encode_image(codec.get(), row.data(), row.size(), SPNG_FMT_PNG, SPNG_ENCODE_FINALIZE), cannot);
  return bytes;
}

}  // namespace

std::optional<PaletteFileFormat> paletteFileFormatOf(const std::string& name) {
  const std::size_t dot = name.find_last_of('.');
  if (dot == std::string::npos) return std::nullopt;
  std::string ending = name.substr(dot);
  // Only ASCII letters are lowered, independent of the locale, so "X.PAL" counts as ".pal".
  for (char& c : ending) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  if (ending == ".gpl") return PaletteFileFormat::GPL;
  if (ending == ".pal") return PaletteFileFormat::JASC;
  if (ending == ".act") return PaletteFileFormat::ACT;
  if (ending == ".hex") return PaletteFileFormat::HEX;
  if (ending == ".png") return PaletteFileFormat::PNG;
  if (ending == ".bin") return PaletteFileFormat::BIN;
  return std::nullopt;
}

std::vector<std::uint8_t> paletteFileBytes(const Palette& palette, PaletteFileFormat format, const std::string& name,
                                           CPalette form) {
  switch (format) {
    case PaletteFileFormat::GPL:
      return bytesOf(gimp(palette, name));
    case PaletteFileFormat::JASC:
      return bytesOf(jasc(palette));
    case PaletteFileFormat::ACT:
      return adobe(palette);
    case PaletteFileFormat::HEX:
      return bytesOf(hex(palette));
    case PaletteFileFormat::BIN:
      return paletteInForm(palette, form);
    case PaletteFileFormat::PNG:
      break;
  }
  return swatch(palette);
}

}  // namespace ombrett
