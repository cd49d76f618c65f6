// The matcher a run uses, chosen once: by levels or by the nearest entry (in
// RGB or Oklab), with ordered dithering folded in where asked, or none, an
// indexed picture's indices kept; and, for a run that must not change a
// colour, the check that every pixel was exact.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "dither.h"
#include "exactness.h"
#include "kept_indices.h"
#include "levels_matcher.h"
#include "matching_pool.h"
#include "nearest_matcher.h"
#include "palette_files.h"
#include "positional_dither.h"
#include "request.h"
#include "shared_matchers.h"
#include "transparency.h"

namespace ombrett {

class Matching {
 public:
  // `palette` outlives the matching, and so does `sharedLevels`, its
  // levels matcher where one is made already. By levels it is ready at
  // once; else once prepared.
  Matching(const Palette& palette, MatchKind kind, const LevelsMatcher* sharedLevels = nullptr);
  Matching(const Matching&) = delete;
  Matching& operator=(const Matching&) = delete;

  // Keeps the indices of an indexed picture whose colour map is
  // `colourMap`, where the run does (see KeptIndices); true if so. Before
  // any other use.
  bool keepIndices(const Palette& colourMap, bool strict);
  bool keepsIndices() const { return kept_.has_value(); }
  // The levels matcher, where the pixels are matched by levels.
  const LevelsMatcher* levels() const { return levels_; }
  // Folds ordered dithering into the matching, for a picture `width` wide.
  void ditherOrdered(int width);
  // Positional dithering by `matrix`, in the space matched (by levels, RGB).
  void ditherPositional(int width, DitherMatrix matrix);
  // Checks every pixel for an exact match as it is matched.
  void checkExactness();
  // Gives every pixel of exactly `colour` the entry `entry` (a colour key),
  // after whatever else it was matched by; one index a pixel.
  void keyColour(const Colour& colour, int entry);
  // Readies the matching for a picture of `pixels` pixels on up to `count`
  // threads: the nearest entry's cells, or those `shared` holds or makes
  // where given. Before any use.
  void prepare(Threads& threads, int count, std::optional<std::int64_t> pixels, SharedMatchers* shared);

  // What the engine calls on each run of pixels; safe on several threads.
  MatchPixels function() const;
  // The one entry a colour gets, for error diffusion.
  EntryChoice choice() const { return {levels(), nearest_.get()}; }
  std::size_t mostMatches() const;
  // What the check found, once every pixel is matched; nothing if all exact.
  std::optional<std::string> inexact(std::optional<int> width) const;

 private:
  MatchPixels plain() const;
  MatchPixels keyed(MatchPixels match) const;

  const Palette& palette_;
  std::optional<LevelsMatcher> ownLevels_;
  const LevelsMatcher* levels_ = nullptr;  // the own or the shared
  std::shared_ptr<const NearestMatcher> nearest_;
  const MatchKind kind_;
  std::optional<OrderedMatcher> orderedLevels_;
  std::optional<OrderedNearestMatcher> orderedNearest_;
  std::optional<PositionalMatcher> positional_;
  std::optional<KeptIndices> kept_;
  std::unique_ptr<ExactnessCheck> exactness_;
  std::optional<Colour> key_;
  int keyEntry_ = 0;
};

}  // namespace ombrett
