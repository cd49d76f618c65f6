// Whether every pixel found its entry exactly: its colour is the entry's
// own, or, matched by levels, its levels give exactly one entry, or, kept
// as an indexed picture's index, the palette keeps that index. Counted on
// whichever threads match, for a run that must not change a colour.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "palette.h"

namespace ombrett {

// A colour as messages tell it: #RRGGBB.
std::string colourText(const std::uint8_t* colour);

class ExactnessCheck {
 public:
  // How the pixels found their entries: by their colour, by their levels,
  // or as the indices they came as, each the first of a pixel's bytes.
  enum class Kind { COLOUR, LEVELS, INDEX };
  // Why the palette cannot keep an index, for the message.
  using WhyNotKept = std::function<std::string(unsigned index)>;
  ExactnessCheck(const Palette& palette, Kind kind, WhyNotKept whyNotKept = {})
      : palette_(palette), kind_(kind), whyNotKept_(std::move(whyNotKept)) {}

  // Notes the pixels among `count` at `pixels`, the first of them pixel
  // `first` of the picture, that the indices at `indices` do not stand for
  // exactly (one index each). Safe on several threads at once.
  void check(const std::uint8_t* pixels, std::size_t count, std::int64_t first, const std::uint8_t* indices);
  // Notes a pixel whose levels give no single entry, or whose index the
  // palette cannot keep.
  void noteInexact(const std::uint8_t* pixel, std::int64_t number);

  // What went wrong, for a picture of `width` pixels a row where it is
  // known; nothing when every pixel was exact.
  std::optional<std::string> problem(std::optional<int> width) const;

 private:
  const Palette& palette_;
  const Kind kind_;
  const WhyNotKept whyNotKept_;
  std::atomic<std::int64_t> count_{0};
  std::atomic<std::int64_t> firstNumber_{INT64_MAX};
  mutable std::mutex mutex_;
  std::uint8_t firstColour_[3] = {0, 0, 0};  // guarded by mutex_
};

}  // namespace ombrett
