// Dithering on request: each pixel's colour is moved before its entry is
// chosen, so that the entries chosen keep the picture's tones on average.
//   error diffusion  see error_diffusion.h.
//   ordered          an 8 x 8 Bayer matrix's offset is added, scaled to a
//                    step: by levels, each component's level step (36, 84,
//                    36); by the nearest entry, the palette's own spacing,
//                    the median distance from each of its colours to the
//                    nearest other. It depends on the pixel's place alone.
// The entry is then chosen exactly as without dithering; matched by levels,
// it takes a palette that gives every colour level one entry.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "levels_matcher.h"
#include "methods.h"
#include "nearest_matcher.h"
#include "positional_dither.h"
#include "streams.h"
#include "transparency.h"

namespace ombrett {

// The one entry a colour gets, as the matching will choose it.
struct EntryChoice {
  const LevelsMatcher* levels = nullptr;
  const NearestMatcher* nearest = nullptr;
  int operator()(const std::uint8_t* pixel) const {
    return levels != nullptr ? levels->entryOf(levels->colourOf(pixel)) : nearest->nearest(pixel);
  }
};

// The entries that colours met lately got, for a walk that meets the same
// colours again and again (error diffusion): by the nearest entry a new
// colour costs tens of comparisons, one met again a look-up. Each thread
// walking has its own.
class ChoiceCache {
 public:
  explicit ChoiceCache(EntryChoice choose);
  int operator()(const std::uint8_t* pixel) {
    if (choose_.levels != nullptr) return choose_(pixel);  // three look-ups already
    return ofWord(pixel[0] | std::uint32_t{pixel[1]} << 8 | std::uint32_t{pixel[2]} << 16);
  }
  // The same for a colour of red | green << 8 | blue << 16 (the pixel's
  // bytes a walk has just written, still in a register).
  int ofWord(std::uint32_t colour) {
    if (choose_.levels != nullptr) {
      const std::uint8_t pixel[3] = {static_cast<std::uint8_t>(colour), static_cast<std::uint8_t>(colour >> 8),
                                     static_cast<std::uint8_t>(colour >> 16)};
      return choose_(pixel);
    }
    const std::size_t slot = (colour * 0x9e3779b1u) >> (32 - SLOT_BITS);
    if (colours_[slot] == colour) return entries_[slot];
    const int entry = choose_.nearest->nearestOfWord(colour);
    colours_[slot] = colour;
    entries_[slot] = static_cast<std::uint8_t>(entry);
    return entry;
  }

 private:
  static constexpr int SLOT_BITS = 12;
  EntryChoice choose_;
  std::vector<std::uint32_t> colours_;  // by slot; none is more than 24 bits
  std::vector<std::uint8_t> entries_;
};

// The transparent pixels that error diffusion leaves out, which take no
// error and give none: those marked, by `inner` as it makes them where
// `innerMarks`, else here, and with a colour key every pixel of exactly
// that colour, marked here.
struct DiffusedTransparency {
  TransparencyMarks* marks = nullptr;  // none: every pixel takes part
  bool innerMarks = false;
  std::optional<Colour> key;
};

// Reads row `rowNumber` of `inner`, `width` pixels wide, into `pixels` and
// its marks into `marks` (the colour key's added); returns its length in
// bytes.
std::size_t readMarkedRow(PixelSource& inner, int width, const DiffusedTransparency& transparency,
                          std::int64_t rowNumber, std::vector<std::uint8_t>& pixels, std::vector<std::uint8_t>& marks);

// Ordered dithering folded into the matching: one table of levels for each
// cell of the matrix, so a pixel still costs three look-ups, wherever in the
// picture and on whichever thread it is matched.
class OrderedMatcher {
 public:
  OrderedMatcher(const LevelsMatcher& matcher, int width);
  // Matches `count` pixels at `pixels`, the first of them pixel `first` of
  // the picture (counted from 0), one index each.
  std::uint8_t* matchPixels(const std::uint8_t* pixels, std::size_t count, std::int64_t first, std::uint8_t* out) const;

 private:
  const LevelsMatcher& matcher_;
  const int width_;
  // By cell (row * 8 + column), component and byte: its share of the packed
  // levels once moved by the cell's offset.
  std::vector<std::array<std::array<std::uint16_t, 256>, 3>> code_;
};

// Ordered dithering for the nearest entry: the pixel moved by its cell's
// offset, then matched.
class OrderedNearestMatcher {
 public:
  OrderedNearestMatcher(const NearestMatcher& matcher, const Palette& palette, int width);
  std::uint8_t* matchPixels(const std::uint8_t* pixels, std::size_t count, std::int64_t first, std::uint8_t* out) const;
  // The step the offsets are scaled to.
  int step() const { return step_; }

 private:
  const NearestMatcher& matcher_;
  const int width_;
  int step_ = 0;
  std::array<int, 64> offset_{};  // by cell, row * 8 + column
};

// The 8 x 8 Bayer matrix: every number 0 to 63 once, spread evenly.
int bayer(int row, int column);

// Matches `count` pixels at `pixels`, the first of them pixel `first` of the
// picture (counted from 0), writing their indices at `out`; returns where
// the indices end.
using MatchPixels =
    std::function<std::uint8_t*(const std::uint8_t* pixels, std::size_t count, std::int64_t first, std::uint8_t* out)>;

// The matchers made for a picture: levels or nearest, and the one that
// dithers in the matching where there is one.
struct MatchersMade {
  const LevelsMatcher* levels = nullptr;
  const NearestMatcher* nearest = nullptr;
  const OrderedMatcher* orderedLevels = nullptr;
  const OrderedNearestMatcher* orderedNearest = nullptr;
  const PositionalMatcher* positional = nullptr;
};

// The matching of those matchers: the dithering one's where there is one,
// else the levels' or the nearest entry's. Safe on several threads at once;
// the matchers must outlive it.
MatchPixels matchPixelsOf(const MatchersMade& made);

}  // namespace ombrett
