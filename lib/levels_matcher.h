// Which palette entries a pixel stands for: the pixel and every entry are
// reduced to three coarse levels, and a pixel matches every entry whose
// levels equal its own.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "levels_kernels.h"
#include "palette.h"
#include "streams.h"

namespace ombrett {

constexpr int OUTER_DIVISOR = 36;   // first and third components: levels 0 to 7
constexpr int MIDDLE_DIVISOR = 84;  // second component: levels 0 to 3

// The level of a component byte; position counts 1 to 3.
constexpr int quantise(std::uint8_t value, int position) {
  return value / (position == 2 ? MIDDLE_DIVISOR : OUTER_DIVISOR);
}

// A colour's three levels packed into one number 0 to 255: first level times
// 32, second times 8, plus the third.
constexpr int quantisedColour(std::uint8_t first, std::uint8_t second, std::uint8_t third) {
  return quantise(first, 1) * 32 + quantise(second, 2) * 8 + quantise(third, 3);
}

class LevelsMatcher {
 public:
  // Quantises the palette's entries once: matching a pixel then costs three
  // table look-ups, and yields exactly the entries, in ascending order, that
  // a walk over all 256 entries would.
  explicit LevelsMatcher(const Palette& palette);
  explicit LevelsMatcher(const PaletteTable& palette) : LevelsMatcher(wholePalette(palette)) {}

  // Writes at `out` the number of every entry whose levels equal those of
  // each of the `count` pixels at `pixels`, pixel by pixel, in ascending
  // order, and returns where the next pixel's numbers go. There must be room
  // for count * mostMatches() bytes at `out`. Where every colour has one
  // entry, the vector code of the widest kind the processor runs does it.
  std::uint8_t* matchPixels(const std::uint8_t* pixels, std::size_t count, std::uint8_t* out) const {
    if (vector_ != VectorKind::SCALAR) return matchOneEntryEach(entries_, pixels, count, out, vector_);
    return matchPixelsScalar(pixels, count, out);
  }
  // The same, three table look-ups a pixel, for any palette.
  std::uint8_t* matchPixelsScalar(const std::uint8_t* pixels, std::size_t count, std::uint8_t* out) const {
    for (const std::uint8_t* end = pixels + count * PIXEL_BYTES; pixels != end; pixels += PIXEL_BYTES) {
      const int colour = colourOf(pixels);
      const int only = onlyMatch_[colour];
      if (only >= 0) [[likely]] {  // the usual case: exactly one entry
        *out++ = static_cast<std::uint8_t>(only);
        continue;
      }
      for (int match = firstMatch_[colour]; match < firstMatch_[colour + 1]; ++match) *out++ = matches_[match];
    }
    return out;
  }

  // The most entries that any one pixel matches: 1 for a palette that has
  // every colour once, up to 256.
  int mostMatches() const { return mostMatches_; }
  // A pixel's colour, its three levels packed as quantisedColour packs them.
  int colourOf(const std::uint8_t* pixel) const {
    return colourCode_[0][pixel[0]] | colourCode_[1][pixel[1]] | colourCode_[2][pixel[2]];
  }
  // The one entry that carries a colour (packed levels), or -1 where no entry
  // or several do.
  int entryOf(int colour) const { return onlyMatch_[colour]; }
  // How many of the 256 colours (level triples) no entry carries, and how
  // many several do; both 0 exactly when every pixel gives one byte.
  int levelsWithoutEntry() const { return levelsWithoutEntry_; }
  int levelsWithSeveral() const { return levelsWithSeveral_; }
  // Where every colour has exactly one entry, the entry of each colour.
  const EntryTable& entryTable() const { return entries_; }

 private:
  // Each component byte's share of quantisedColour, by position.
  std::array<std::array<std::uint16_t, 256>, 3> colourCode_;
  // The entries matching colour c are matches_[firstMatch_[c]] up to, not
  // including, matches_[firstMatch_[c + 1]], in ascending order.
  std::array<std::uint16_t, 257> firstMatch_;
  std::array<std::uint8_t, PALETTE_ENTRIES> matches_;
  // The one entry of a colour that exactly one entry carries, else -1.
  std::array<std::int16_t, 256> onlyMatch_;
  // onlyMatch_ as bytes, and the vector code that uses them: SCALAR unless
  // every colour has exactly one entry.
  EntryTable entries_{};
  VectorKind vector_ = VectorKind::SCALAR;
  int mostMatches_ = 0;
  int levelsWithoutEntry_ = 0;
  int levelsWithSeveral_ = 0;
};

}  // namespace ombrett
