/*
 * Rounds palette components to the levels a console form has and packs each entry into two bytes;
 * both go through levelOf, so a palette already rounded packs to the same bytes as before
 * rounding.
 */
#include "console_palette.h"

namespace ombrett {
namespace {

// Every form but BGR555 gets 3 bits, so a new form needs a case here and in paletteInConsoleForm's
// else branch.
int levelBits(PaletteForm form) { return form == PaletteForm::BGR555 ? 5 : 3; }

// The nearest of the component's levels, and the 8-bit value a level stands for.
unsigned levelOf(std::uint8_t value, int bits) {
  const unsigned top = (1u << bits) - 1;
  // Adding 127 makes the truncating division round: at 3 bits, 128 gives 1023 / 255 = 4, which
  // valueOf turns into 146.
  return (value * top + 127) / 255;
}
std::uint8_t valueOf(unsigned level, int bits) {
  const unsigned top = (1u << bits) - 1;
  return static_cast<std::uint8_t>((level * 255 + top / 2) / top);
}

}  // namespace

std::optional<PaletteForm> paletteFormNamed(const std::string& name) {
  if (name == "bgr555") return PaletteForm::BGR555;
  if (name == "md") return PaletteForm::MD;
  return std::nullopt;
}

void roundToForm(Palette& palette, PaletteForm form) {
  const int bits = levelBits(form);
  for (std::size_t at = 0; at < static_cast<std::size_t>(palette.entries) * 3; ++at)
    palette.colours[at] = valueOf(levelOf(palette.colours[at], bits), bits);
}

std::vector<std::uint8_t> paletteInConsoleForm(const Palette& palette, PaletteForm form) {
  const int bits = levelBits(form);
  std::vector<std::uint8_t> bytes;
  for (int entry = 0; entry < palette.entries; ++entry) {
    const std::uint8_t* rgb = palette.colours.data() + std::ptrdiff_t{3} * entry;
    const unsigned r = levelOf(rgb[0], bits), g = levelOf(rgb[1], bits), b = levelOf(rgb[2], bits);
    if (form == PaletteForm::BGR555) {
      const unsigned value = r | g << 5 | b << 10;
      bytes.push_back(static_cast<std::uint8_t>(value));
      bytes.push_back(static_cast<std::uint8_t>(value >> 8));
    } else {
      // Each level sits one bit up in its nibble: levels 7, 4, 0 make 0x008E, stored 00 then 8E.
      const unsigned value = r << 1 | g << 5 | b << 9;
      bytes.push_back(static_cast<std::uint8_t>(value >> 8));
      bytes.push_back(static_cast<std::uint8_t>(value));
    }
  }
  return bytes;
}

}  // namespace ombrett
