#include "text.h"

#include <cstdio>

namespace ombrett {
namespace {

// Names longer than this are cut in messages: a message stays one line.
constexpr std::size_t MOST_NAME_BYTES_SHOWN = 300;

// The length of the UTF-8 letter at the start of `text`, or 0 where it is
// not one (a stray byte, an overlong form, a C1 control).
std::size_t letterLength(std::string_view text) {
  const auto byte = [&](std::size_t at) { return static_cast<unsigned char>(text[at]); };
  const unsigned char lead = byte(0);
  std::size_t length = lead >= 0xf0 && lead <= 0xf4 ? 4 : lead >= 0xe0 ? 3 : lead >= 0xc2 && lead < 0xe0 ? 2 : 0;
  if (length == 0 || text.size() < length) return 0;
  for (std::size_t at = 1; at < length; ++at) {
    if ((byte(at) & 0xc0) != 0x80) return 0;
  }
  const unsigned code =
      length == 2   ? (lead & 0x1fu) << 6 | (byte(1) & 0x3fu)
      : length == 3 ? (lead & 0x0fu) << 12 | (byte(1) & 0x3fu) << 6 | (byte(2) & 0x3fu)
                    : (lead & 0x07u) << 18 | (byte(1) & 0x3fu) << 12 | (byte(2) & 0x3fu) << 6 | (byte(3) & 0x3fu);
  const unsigned least = length == 2 ? 0xa0 : length == 3 ? 0x800 : 0x10000;  // C1 controls end at 0x9f
  if (code < least || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff)) return 0;
  return length;
}

// Where a long text is cut: after a few hundred bytes, not inside a letter.
std::size_t cutPlace(std::string_view text) {
  std::size_t cut = MOST_NAME_BYTES_SHOWN;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xc0) == 0x80) --cut;
  return cut;
}

std::string cutMarker(std::string_view text) { return "... (" + std::to_string(text.size()) + " bytes)"; }

}  // namespace

std::string shown(std::string_view text) {
  // Escapes so that a name can never move the cursor or recolour the
  // terminal of whoever reads it.
  std::string result;
  for (std::size_t at = 0; at < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[at]);
    if (c >= 0x20 && c < 0x7f) {
      result += static_cast<char>(c);
      ++at;
    } else if (const std::size_t length = letterLength(text.substr(at))) {
      result.append(text.substr(at, length));
      at += length;
    } else {
      char escape[5];
      std::snprintf(escape, sizeof escape, "\\x%02x", c);
      result += escape;
      ++at;
    }
  }
  return result;
}

std::string shownShort(std::string_view text) {
  if (text.size() <= MOST_NAME_BYTES_SHOWN) return shown(text);
  return shown(text.substr(0, cutPlace(text))) + cutMarker(text);
}

std::string quoted(std::string_view name) {
  const bool cut = name.size() > MOST_NAME_BYTES_SHOWN;
  std::string text = "'";
  text += shown(cut ? name.substr(0, cutPlace(name)) : name);
  text += '\'';
  if (cut) text += cutMarker(name);
  return text;
}

}  // namespace ombrett
