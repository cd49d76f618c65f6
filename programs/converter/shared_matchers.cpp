/*
 * Finds a matcher by palette, distance and cell size in a plain list, or makes and adds it.
 */
#include "shared_matchers.h"

#include <algorithm>

namespace ombrett {

std::shared_ptr<const NearestMatcher> SharedMatchers::matcher(const Palette& palette, Distance distance, int bits) {
  // Held while a matcher is made, so callers wanting another one wait too.
  const std::lock_guard lock(mutex_);
  const auto same = std::find_if(made_.begin(), made_.end(), [&](const Made& made) {
    return made.distance == distance && made.bits == bits && made.palette.entries == palette.entries &&
           made.palette.colours == palette.colours;
  });
  if (same != made_.end()) return same->matcher;
  auto made = std::make_shared<const NearestMatcher>(palette, distance, spreadOver(threads_, count_), bits);
  // The list keeps a reference, so a matcher outlives the pictures using it.
  made_.push_back({palette, distance, bits, made});
  return made;
}

}  // namespace ombrett
