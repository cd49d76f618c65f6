// The palette that every picture of a batch is converted to, read once
// before any picture, and its levels matcher made once: the pictures'
// threads only read them, and the batch that holds them outlives those
// threads. Where the palette cannot be read, each picture fails as its
// single run would, in the same words, at the same point.
#pragma once

#include <optional>
#include <string>

#include "files.h"
#include "levels_matcher.h"
#include "palette.h"
#include "request.h"

namespace ombrett {

class BatchPalette {
 public:
  // Reads the palette that `request` names through `files`, rounded to
  // the form its tiles ask for as a single run rounds it, and closes their
  // channels.
  BatchPalette(Files& files, const ConversionRequest& request);
  BatchPalette(const BatchPalette&) = delete;
  BatchPalette& operator=(const BatchPalette&) = delete;

  // The palette; throws Error where it could not be read.
  const Palette& palette() const;
  // Its levels matcher, where the pictures are matched by levels.
  const LevelsMatcher* levels() const { return levels_ ? &*levels_ : nullptr; }

 private:
  std::optional<Palette> palette_;
  std::optional<LevelsMatcher> levels_;
  std::string failure_;  // why the palette could not be read
};

}  // namespace ombrett
