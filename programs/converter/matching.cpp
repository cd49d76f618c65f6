/*
 * Builds the matchers a setup asks for and wraps them into one function that turns pixels into
 * indices. The constructor makes the base matcher first, then the dithering on top of it, then the
 * check. function() layers these at call time: the plain match, the key's overwrite, and the
 * exactness check around both. The functions it returns point into this object, which must outlive
 * them.
 */
#include "matching.h"

#include <algorithm>

namespace ombrett {

Matching::Matching(const Palette& palette, const MatchingSetup& setup)
    : palette_(palette), kind_(setup.kind), kept_(setup.kept), key_(setup.key), keyEntry_(setup.keyEntry) {
  // Kept indices need no matcher, so both `levels_` and `nearest_` stay null. Otherwise one of
  // them is set before foldDither(), which dereferences it.
  if (!kept_) {
    if (kind_ == MatchKind::LEVELS) {
      levels_ = setup.levels != nullptr ? setup.levels : &ownLevels_.emplace(palette);
    } else {
      makeNearest(setup);
    }
    foldDither(setup);
  }
  if (setup.strict) checkExactness();
}

void Matching::makeNearest(const MatchingSetup& setup) {
  const Distance distance = kind_ == MatchKind::OKLAB ? Distance::OKLAB : Distance::RGB;
  const int bits = NearestMatcher::cellBitsFor(distance, setup.pixels);
  // With shared matchers this returns before `setup.threads` is dereferenced; without them it must
  // not be null.
  if (setup.shared != nullptr) {
    nearest_ = setup.shared->matcher(palette_, distance, bits);
    return;
  }
  // The cells are made on threads unless the count is one.
  nearest_ =
      std::make_shared<const NearestMatcher>(palette_, distance, spreadOver(*setup.threads, setup.threadCount), bits);
}

void Matching::foldDither(const MatchingSetup& setup) {
  if (setup.dither == Dither::ORDERED) {
    if (levels_) {
      orderedLevels_.emplace(*levels_, setup.width);
    } else {
      orderedNearest_.emplace(*nearest_, palette_, setup.width);
    }
  } else if (setup.dither == Dither::POSITIONAL) {
    // Positional dithering is built from the palette itself, and matching by levels uses RGB
    // distance here.
    const Distance distance = kind_ == MatchKind::OKLAB ? Distance::OKLAB : Distance::RGB;
    positional_.emplace(palette_, distance, setup.matrix, setup.width, bestPlanSearch(), setup.planSize);
  }
}

void Matching::checkExactness() {
  if (kept_) {
    exactness_ = std::make_unique<ExactnessCheck>(palette_, ExactnessCheck::Kind::INDEX,
                                                  [&kept = *kept_](unsigned index) { return kept.whyNotKept(index); });
    return;
  }
  exactness_ =
      std::make_unique<ExactnessCheck>(palette_, levels_ ? ExactnessCheck::Kind::LEVELS : ExactnessCheck::Kind::COLOUR);
}

// The engine sizes its index buffers by this number times the pixels, so it must not be less than
// a pixel can give.
std::size_t Matching::mostMatches() const { return levels_ ? static_cast<std::size_t>(levels_->mostMatches()) : 1; }

MatchPixels Matching::plain() const {
  // A matcher that was not made is passed on as null.
  const auto optional = [](const auto& matcher) { return matcher ? &*matcher : nullptr; };
  return matchPixelsOf(
      {levels_, nearest_.get(), optional(orderedLevels_), optional(orderedNearest_), optional(positional_)});
}

MatchPixels Matching::keyed(MatchPixels match) const {
  if (!key_) return match;
  return [match, key = *key_, entry = static_cast<std::uint8_t>(keyEntry_)](
             const std::uint8_t* pixels, std::size_t count, std::int64_t first, std::uint8_t* out) {
    std::uint8_t* end = match(pixels, count, first, out);
    // The key is compared with the source pixel, so dithering cannot hide it. Writing to
    // out[pixel] relies on one index a pixel: with two each, pixel 3's indices would start at
    // out[6].
    for (std::size_t pixel = 0; pixel < count; ++pixel) {
      const std::uint8_t* colour = pixels + 3 * pixel;
      if (colour[0] == key[0] && colour[1] == key[1] && colour[2] == key[2]) out[pixel] = entry;
    }
    return end;
  };
}

MatchPixels Matching::function() const {
  // Without a strict run the check pointer is null, which selects the plain copying loop.
  if (kept_) return kept_->function(exactness_.get());
  MatchPixels match = keyed(plain());
  if (!exactness_) return match;
  ExactnessCheck& check = *exactness_;
  if (levels_) {
    // By levels a pixel is exact when its levels give exactly one entry.
    return [match, &check, &levels = *levels_](const std::uint8_t* pixels, std::size_t count, std::int64_t first,
                                               std::uint8_t* out) {
      // Only the source colours are looked at, as a pixel may give several indices and `out` then
      // does not line up with the pixels.
      for (std::size_t pixel = 0; pixel < count; ++pixel) {
        const std::uint8_t* colour = pixels + 3 * pixel;
        if (levels.entryOf(levels.colourOf(colour)) < 0) check.noteInexact(colour, first + std::int64_t(pixel));
      }
      return match(pixels, count, first, out);
    };
  }
  return [match, &check](const std::uint8_t* pixels, std::size_t count, std::int64_t first, std::uint8_t* out) {
    // Matching and the key come first, because the check is handed the finished indices.
    std::uint8_t* end = match(pixels, count, first, out);
    check.check(pixels, count, first, out);
    return end;
  };
}

// Nothing is also returned when the run was not strict and so nothing was checked.
std::optional<std::string> Matching::inexact(std::optional<int> width) const {
  return exactness_ ? exactness_->problem(width) : std::nullopt;
}

}  // namespace ombrett
