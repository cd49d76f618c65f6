/*
 * Sorts the palette's entries by packed colour with a counting sort, so that the matches of a
 * pixel are one run of an array. The per-component tables hold levels already scaled to their
 * place in the packed colour. The run lengths then give the single-entry tables and decide whether
 * the vector code may be used.
 */
#include "levels_matcher.h"

#include <algorithm>

namespace ombrett {

LevelsMatcher::LevelsMatcher(const Palette& palette) {
  for (int value = 0; value < 256; ++value) {
    const auto byte = static_cast<std::uint8_t>(value);
    colourCode_[0][value] = static_cast<std::uint16_t>(quantise(byte, 1) * 32);
    colourCode_[1][value] = static_cast<std::uint16_t>(quantise(byte, 2) * 8);
    colourCode_[2][value] = static_cast<std::uint16_t>(quantise(byte, 3));
  }

  // Count the entries of each colour, turn the counts into starting places,
  // then lay the entries out in ascending order within their colour.
  std::array<int, PALETTE_ENTRIES> colourOf{};
  std::array<std::uint16_t, 257> count{};
  for (int entry = 0; entry < palette.entries; ++entry) {
    const std::size_t at = static_cast<std::size_t>(entry) * PIXEL_BYTES;
    colourOf[entry] = quantisedColour(palette.colours[at], palette.colours[at + 1], palette.colours[at + 2]);
    ++count[colourOf[entry] + 1];
  }
  firstMatch_[0] = 0;
  for (int colour = 0; colour < 256; ++colour) {
    firstMatch_[colour + 1] = static_cast<std::uint16_t>(firstMatch_[colour] + count[colour + 1]);
    mostMatches_ = std::max<int>(mostMatches_, count[colour + 1]);
    if (count[colour + 1] == 0) ++levelsWithoutEntry_;
    if (count[colour + 1] > 1) ++levelsWithSeveral_;
  }
  // The cursors are a copy, because firstMatch_ must keep the starts for later look-ups.
  std::array<std::uint16_t, 256> next{};
  for (int colour = 0; colour < 256; ++colour) next[colour] = firstMatch_[colour];
  for (int entry = 0; entry < palette.entries; ++entry) {
    matches_[next[colourOf[entry]]++] = static_cast<std::uint8_t>(entry);
  }
  for (int colour = 0; colour < 256; ++colour) {
    const bool single = firstMatch_[colour + 1] - firstMatch_[colour] == 1;
    // Sixteen signed bits keep -1 apart from entry 255.
    onlyMatch_[colour] = single ? static_cast<std::int16_t>(matches_[firstMatch_[colour]]) : std::int16_t{-1};
    entries_[colour] = single ? matches_[firstMatch_[colour]] : 0;
  }
  // The byte table holds 0 for a colour without a single entry, which looks like entry 0, so the
  // vector code is chosen just when no such colour exists.
  if (levelsWithoutEntry_ == 0 && levelsWithSeveral_ == 0) vector_ = bestVectorKind();
}

}  // namespace ombrett
