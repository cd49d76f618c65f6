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

// Everything a run's matching is made of, decided before it is built.
struct MatchingSetup {
  MatchKind kind = MatchKind::LEVELS;
  // By levels, the matcher where one is made already (the run's, or a
  // batch's for every picture), which outlives the matching.
  const LevelsMatcher* levels = nullptr;
  // An indexed picture's own indices, where they are kept: then nothing
  // else is matched.
  std::optional<KeptIndices> kept;
  // Dithering folded into the matching, ordered or positional (by
  // `matrix`, in the space matched), for a picture `width` wide; any other
  // is not the matching's.
  Dither dither = Dither::NONE;
  int width = 0;
  DitherMatrix matrix = DitherMatrix::BAYER8;
  int planSize = 2;     // the most entries a positional plan mixes
  bool strict = false;  // every pixel checked for an exact match as it is matched
  // A colour key: every pixel of exactly `key` given `keyEntry`, after
  // whatever else it was matched by; one index a pixel.
  std::optional<Colour> key;
  int keyEntry = 0;
  // The nearest entry's cells, for a picture of `pixels` pixels: made on up
  // to `threadCount` of `threads`, or those `shared` holds or makes.
  Threads* threads = nullptr;
  int threadCount = 1;
  std::optional<std::int64_t> pixels;
  SharedMatchers* shared = nullptr;
};

class Matching {
 public:
  // Built ready for use; `palette` outlives the matching.
  Matching(const Palette& palette, const MatchingSetup& setup);
  Matching(const Matching&) = delete;
  Matching& operator=(const Matching&) = delete;

  bool keepsIndices() const { return kept_.has_value(); }
  // The levels matcher, where the pixels are matched by levels.
  const LevelsMatcher* levels() const { return levels_; }

  // What the engine calls on each run of pixels; safe on several threads.
  MatchPixels function() const;
  // The one entry a colour gets, for error diffusion.
  EntryChoice choice() const { return {levels(), nearest_.get()}; }
  std::size_t mostMatches() const;
  // What the check found, once every pixel is matched; nothing if all exact.
  std::optional<std::string> inexact(std::optional<int> width) const;

 private:
  void makeNearest(const MatchingSetup& setup);
  void foldDither(const MatchingSetup& setup);
  void checkExactness();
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
