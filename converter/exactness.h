// Whether every pixel found its entry exactly: its colour is the entry's
// own, or, matched by levels, its levels give exactly one entry. Counted
// on whichever threads match, for a run that must not change a colour.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "images/palette_files.h"

namespace ombrett {

class ExactnessCheck {
 public:
  // `byLevels`: the pixels were matched by their levels.
  ExactnessCheck(const Palette& palette, bool byLevels) : palette_(palette), byLevels_(byLevels) {}

  // Notes the pixels among `count` at `pixels`, the first of them pixel
  // `first` of the picture, that the indices at `indices` do not stand for
  // exactly (one index each). Safe on several threads at once.
  void check(const std::uint8_t* pixels, std::size_t count, std::int64_t first, const std::uint8_t* indices);
  // Notes a pixel whose levels give no single entry.
  void noteInexact(const std::uint8_t* pixel, std::int64_t number);

  // What went wrong, for a picture of `width` pixels a row where it is
  // known; nothing when every pixel was exact.
  std::optional<std::string> problem(std::optional<int> width) const;

 private:
  const Palette& palette_;
  const bool byLevels_;
  std::atomic<std::int64_t> count_{0};
  std::atomic<std::int64_t> firstNumber_{INT64_MAX};
  mutable std::mutex mutex_;
  std::uint8_t firstColour_[3] = {0, 0, 0};  // guarded by mutex_
};

}  // namespace ombrett
