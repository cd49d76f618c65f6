#include "images/c_source_sink.h"

#include <algorithm>
#include <cstdio>

#include "services/errors.h"

namespace ombrett {
namespace {

constexpr std::size_t SEND_BYTES = 64 << 10;
constexpr const char* HEX = "0123456789abcdef";

bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

std::string upper(std::string text) {
  for (char& c : text) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
  return text;
}

void appendHex(std::string& text, unsigned value, int digits) {
  text += "0x";
  for (int digit = digits - 1; digit >= 0; --digit) text += HEX[(value >> (4 * digit)) & 15];
}

std::string paletteText(const Palette& palette, const IndexLayout& layout, const std::string& name) {
  const int entries = std::min(palette.entries, 1 << layout.bits);
  std::string text;
  if (layout.cPalette == CPalette::NONE) return text;
  const bool rgb565 = layout.cPalette == CPalette::RGB565;
  text += rgb565 ? "static const uint16_t " + name + "_palette[] = {\n"
                 : "static const uint8_t " + name + "_palette[][3] = {\n";
  const int perLine = rgb565 ? 8 : 4;
  for (int entry = 0; entry < entries; ++entry) {
    const std::uint8_t* rgb = palette.colours.data() + std::ptrdiff_t{3} * entry;
    text += entry % perLine == 0 ? "    " : " ";
    if (rgb565) {
      appendHex(text, (rgb[0] >> 3u) << 11 | (rgb[1] >> 2u) << 5 | rgb[2] >> 3u, 4);
      text += ',';
    } else {
      text += '{';
      for (int k = 0; k < 3; ++k) {
        appendHex(text, rgb[k], 2);
        text += k < 2 ? ", " : "},";
      }
    }
    if (entry % perLine == perLine - 1 || entry + 1 == entries) text += '\n';
  }
  return text + "};\n\n";
}

}  // namespace

bool isCIdentifier(std::string_view name) {
  return !name.empty() && isLetter(name.front()) &&
         std::all_of(name.begin(), name.end(), [](char c) { return isLetter(c) || isDigit(c); });
}

std::string cIdentifierOf(const std::string& fileName) {
  std::string name = fileName.substr(fileName.find_last_of('/') + 1);
  if (const std::size_t dot = name.find_last_of('.'); dot != std::string::npos && dot > 0) name.erase(dot);
  for (char& c : name) c = isLetter(c) || isDigit(c) ? c : '_';
  if (name.empty() || isDigit(name.front())) name.insert(0, 1, '_');
  return name;
}

CSourceSink::CSourceSink(Files& files, Channel channel, const Palette& palette, const IndexLayout& layout,
                         std::uint32_t width, std::uint32_t height, std::string shown)
    : files_(files),
      channel_(channel),
      shown_(std::move(shown)),
      expected_(std::uint64_t{packedRowBytes(width, layout.bits)} * height) {
  writeHeader(palette, layout, width, height);
}

void CSourceSink::writeHeader(const Palette& palette, const IndexLayout& layout, std::uint32_t width,
                              std::uint32_t height) {
  const std::string& name = layout.cName;
  const std::string guard = upper(name) + "_H";
  text_ = "/* " + std::to_string(width) + " x " + std::to_string(height) + " pixels, " + std::to_string(layout.bits) +
          " bits an index, made by ombrett */\n#ifndef " + guard + "\n#define " + guard +
          "\n\n#include <stdint.h>\n\n#define " + name + "_WIDTH " + std::to_string(width) + "\n#define " + name +
          "_HEIGHT " + std::to_string(height) + "\n#define " + name + "_BITS " + std::to_string(layout.bits) +
          "\n#define " + name + "_ROW_BYTES " + std::to_string(packedRowBytes(width, layout.bits)) + "\n\n" +
          paletteText(palette, layout, name) + "static const uint8_t " + name + "[] = {\n";
}

void CSourceSink::write(std::span<const std::uint8_t> bytes) {
  if (written_ + bytes.size() > expected_) {
    throw Error("cannot write output " + shown_ + ": the input gives more than the " + std::to_string(expected_) +
                " bytes of indices that the picture was begun with");
  }
  for (const std::uint8_t byte : bytes) {
    text_ += written_ % 16 == 0 ? "    " : " ";
    appendHex(text_, byte, 2);
    text_ += ++written_ % 16 == 0 || written_ == expected_ ? ",\n" : ",";
  }
  send(false);
}

void CSourceSink::send(bool all) {
  if (!all && text_.size() < SEND_BYTES) return;
  files_.write(channel_, {reinterpret_cast<const std::uint8_t*>(text_.data()), text_.size()});
  text_.clear();
}

void CSourceSink::finish() {
  if (written_ != expected_) {
    throw Error("cannot write output " + shown_ + ": the input ended after " + std::to_string(written_) + " of the " +
                std::to_string(expected_) + " bytes of indices that the picture was begun with");
  }
  text_ += "};\n\n#endif\n";
  send(true);
}

}  // namespace ombrett
