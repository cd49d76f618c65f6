// Whether a run keeps an indexed picture's indices as they stand, decided
// once, when its colour map and the palette are known, and the copying that
// keeps them. A picture whose colour map is the palette, or its first
// entries, keeps every index, equal colours at different entries too: no
// pixel is matched or dithered. A strict run keeps every index where the
// palette has the picture's colour at that entry and fails on any other.
// Any other run matches the pixels' colours.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "exactness.h"
#include "matching_pool.h"
#include "palette_files.h"

namespace ombrett {

class KeptIndices {
 public:
  // The indices kept of a picture whose colour map is `colourMap` under
  // `palette`, which outlives them; nothing where its colours are matched.
  static std::optional<KeptIndices> decide(const Palette& colourMap, const Palette& palette, bool strict);

  // Writes each pixel's index, the first of its bytes; one the palette
  // cannot keep (one past the colour map, where all the others are kept) is
  // written as 0, whose colour the picture gives it, and noted in `check`
  // where there is one.
  MatchPixels function(ExactnessCheck* check) const;
  // Why the palette cannot keep `index`.
  std::string whyNotKept(unsigned index) const;

 private:
  KeptIndices(const Palette& colourMap, const Palette& palette);

  Palette colourMap_;
  const Palette* palette_;
  std::array<bool, PALETTE_ENTRIES> kept_{};
  std::array<std::uint8_t, PALETTE_ENTRIES> written_{};  // for each index read
};

}  // namespace ombrett
