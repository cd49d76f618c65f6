/*
 * Compares each matched pixel with the palette colour its index stands for and keeps two facts:
 * how many differ, and the earliest of them in the picture. Several threads may note pixels at
 * once, through atomics and a mutex they share. The message is built from those facts once the
 * noting is over, since the count goes up before the first pixel's place is stored.
 */
#include "exactness.h"

#include <cstdio>
#include <cstring>

#include "transparency.h"

namespace ombrett {

std::string colourText(const std::uint8_t* colour) {
  char text[8];
  std::snprintf(text, sizeof text, "#%02X%02X%02X", colour[0], colour[1], colour[2]);
  return text;
}

void ExactnessCheck::check(const std::uint8_t* pixels, std::size_t count, std::int64_t first,
                           const std::uint8_t* indices) {
  for (std::size_t pixel = 0; pixel < count; ++pixel) {
    const std::uint8_t* colour = pixels + 3 * pixel;
    if (std::memcmp(colour, palette_.colours.data() + std::size_t{3} * indices[pixel], 3) != 0) {
      noteInexact(colour, first + static_cast<std::int64_t>(pixel));
    }
  }
}

void ExactnessCheck::noteInexact(const std::uint8_t* pixel, std::int64_t number) {
  count_.fetch_add(1, std::memory_order_relaxed);
  // A cheap look without the lock; the number only ever falls, so a pixel turned away here could
  // not be the first.
  if (number >= firstNumber_.load(std::memory_order_relaxed)) return;
  const std::lock_guard lock(mutex_);
  // Asked again under the lock, as another thread may have stored an earlier pixel meanwhile;
  // number and colour thus stay a pair.
  if (number >= firstNumber_.load(std::memory_order_relaxed)) return;
  firstNumber_.store(number, std::memory_order_relaxed);
  // Three bytes are read for every kind, even where only the first, an index, is told.
  std::memcpy(firstColour_, pixel, 3);
}

std::optional<std::string> ExactnessCheck::problem(std::optional<int> width) const {
  const std::int64_t count = count_.load();
  if (count == 0) return std::nullopt;
  const std::lock_guard lock(mutex_);
  const std::int64_t number = firstNumber_.load();
  const std::string place =
      width ? pixelPlace(number, static_cast<std::uint32_t>(*width)) : "pixel " + std::to_string(number);
  const std::string pixels = std::to_string(count) + (count == 1 ? " pixel" : " pixels");
  if (kind_ == Kind::INDEX) {
    // An INDEX check needs its whyNotKept_ set, as calling an empty std::function throws.
    return "the palette cannot keep the indices of " + pixels + "; the first, at " + place + ", is index " +
           std::to_string(firstColour_[0]) + ", " + whyNotKept_(firstColour_[0]);
  }
  const std::string what = kind_ == Kind::LEVELS
                               ? "the levels of " + pixels + " give no single entry of the palette"
                               : pixels + (count == 1 ? " is" : " are") + " not exactly a colour of the palette";
  return what + "; the first, at " + place + ", is " + colourText(firstColour_);
}

}  // namespace ombrett
