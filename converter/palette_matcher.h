// Which palette entries a pixel stands for: the pixel and every entry are
// reduced to three coarse levels, and a pixel matches every entry whose
// levels equal its own.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace ombrett {

constexpr int OUTER_DIVISOR = 36;   // first and third components: levels 0 to 7
constexpr int MIDDLE_DIVISOR = 84;  // second component: levels 0 to 3
constexpr int PIXEL_BYTES = 3;
constexpr int PALETTE_ENTRIES = 256;
constexpr int PALETTE_BYTES = PALETTE_ENTRIES * PIXEL_BYTES;
constexpr int CHUNK_BYTES = 32766;  // 10922 whole pixels
constexpr int PIXELS_PER_CHUNK = CHUNK_BYTES / PIXEL_BYTES;

using PaletteTable = std::array<std::uint8_t, PALETTE_BYTES>;
using InputChunk = std::array<std::uint8_t, CHUNK_BYTES>;
using OutputChunk = std::vector<std::uint8_t>;

// The level of a component byte; position counts 1 to 3.
constexpr int quantise(std::uint8_t value, int position) {
  return value / (position == 2 ? MIDDLE_DIVISOR : OUTER_DIVISOR);
}

// A colour's three levels packed into one number 0 to 255: first level times
// 32, second times 8, plus the third.
constexpr int quantisedColour(std::uint8_t first, std::uint8_t second, std::uint8_t third) {
  return quantise(first, 1) * 32 + quantise(second, 2) * 8 + quantise(third, 3);
}

class PaletteMatcher {
 public:
  // Quantises the palette's entries once: matching a pixel then costs three
  // table look-ups, and yields exactly the entries, in ascending order, that
  // a walk over all 256 entries would.
  explicit PaletteMatcher(const PaletteTable& palette);

  // Appends to `output` the number of every entry whose levels equal those
  // of pixel `pixelIndex` (1 to 10922) of `chunk`, in ascending order.
  void matchPixel(const InputChunk& chunk, int pixelIndex, OutputChunk& output) const {
    const std::size_t offset = static_cast<std::size_t>(pixelIndex - 1) * PIXEL_BYTES;
    const int colour = colourCode_[0][chunk[offset]] | colourCode_[1][chunk[offset + 1]] |
                       colourCode_[2][chunk[offset + 2]];
    const int first = firstMatch_[colour];
    const int end = firstMatch_[colour + 1];
    if (end - first == 1) {
      output.push_back(matches_[first]);  // the usual case: one entry
    } else {
      output.insert(output.end(), matches_.begin() + first, matches_.begin() + end);
    }
  }

 private:
  // Each component byte's share of quantisedColour, by position.
  std::array<std::array<std::uint8_t, 256>, 3> colourCode_;
  // The entries matching colour c are matches_[firstMatch_[c]] up to, not
  // including, matches_[firstMatch_[c + 1]], in ascending order.
  std::array<std::uint16_t, 257> firstMatch_;
  std::array<std::uint8_t, PALETTE_ENTRIES> matches_;
};

}  // namespace ombrett
