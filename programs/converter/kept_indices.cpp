/*
 * Compares a colour map with a palette entry by entry and turns the result into two tables: which
 * indices stay, and the byte written for each index. The constructor fills them, decide() hands
 * the object out only where it may be used, and function() makes the loop that reads them. That
 * loop refers to the tables without owning them, so the object must outlive it.
 */
#include "kept_indices.h"

#include <algorithm>
#include <cstring>

namespace ombrett {

KeptIndices::KeptIndices(const Palette& colourMap, const Palette& palette) : colourMap_(colourMap), palette_(&palette) {
  const int both = std::min(colourMap.entries, palette.entries);
  for (int index = 0; index < both; ++index) {
    const std::size_t at = std::size_t{3} * static_cast<std::size_t>(index);
    // Index 5 compares bytes 15 to 17. Indices from `both` up stay false and 0.
    kept_[index] = std::memcmp(colourMap.colours.data() + at, palette.colours.data() + at, 3) == 0;
    written_[index] = kept_[index] ? static_cast<std::uint8_t>(index) : 0;
  }
}

std::optional<KeptIndices> KeptIndices::decide(const Palette& colourMap, const Palette& palette, bool strict) {
  KeptIndices kept(colourMap, palette);
  const bool whole =
      colourMap.entries <= palette.entries &&
      std::all_of(kept.kept_.begin(), kept.kept_.begin() + colourMap.entries, [](bool is) { return is; });
  // A strict run gets the tables even with gaps, so a differing entry counts only when a pixel
  // uses it.
  if (whole || strict) return kept;
  return std::nullopt;
}

MatchPixels KeptIndices::function(ExactnessCheck* check) const {
  if (check == nullptr) {
    return [&written = written_](const std::uint8_t* pixels, std::size_t count, std::int64_t, std::uint8_t* out) {
      for (std::size_t pixel = 0; pixel < count; ++pixel) out[pixel] = written[pixels[3 * pixel]];
      return out + count;
    };
  }
  return [this, check](const std::uint8_t* pixels, std::size_t count, std::int64_t first, std::uint8_t* out) {
    for (std::size_t pixel = 0; pixel < count; ++pixel) {
      const std::uint8_t index = pixels[3 * pixel];
      out[pixel] = written_[index];
      if (!kept_[index]) check->noteInexact(pixels + 3 * pixel, first + static_cast<std::int64_t>(pixel));
    }
    return out + count;
  };
}

// With 16 colours in the picture and 8 palette entries, index 20 fails the first test, 12 the
// second, and 3 gets both colours quoted.
std::string KeptIndices::whyNotKept(unsigned index) const {
  if (index >= static_cast<unsigned>(colourMap_.entries)) {
    return "past the picture's " + std::to_string(colourMap_.entries) + " colours";
  }
  if (index >= static_cast<unsigned>(palette_->entries)) {
    return "past the palette's " + std::to_string(palette_->entries) + " entries";
  }
  const std::size_t at = std::size_t{3} * index;
  return colourText(colourMap_.colours.data() + at) + " in the picture and " +
         colourText(palette_->colours.data() + at) + " in the palette";
}

}  // namespace ombrett
