/*
 * Builds ordered dithering into the matching of pixels to palette entries, and supplies what
 * row-by-row walks share: rows read with their transparency marks, and a cache of choices. The
 * ordered matchers turn the Bayer matrix into tables of levels or offsets when constructed, and
 * matching afterwards only reads those tables. A pixel's cell follows from its number in the
 * picture, so a run of pixels can be matched from wherever it starts. matchPixelsOf puts whichever
 * matcher was made behind one callable.
 */
#include "dither.h"

#include <algorithm>
#include <cmath>

namespace ombrett {
namespace {

constexpr int STEP[3] = {OUTER_DIVISOR, MIDDLE_DIVISOR, OUTER_DIVISOR};

std::uint8_t clampByte(int value) { return static_cast<std::uint8_t>(std::clamp(value, 0, 255)); }

// The palette's own spacing: the median distance from each of its colours to
// the nearest other, in whole component values; 255 for a single colour.
int paletteSpacing(const Palette& palette) {
  std::vector<double> nearest;
  for (int entry = 0; entry < palette.entries; ++entry) {
    double best = -1;
    for (int other = 0; other < palette.entries; ++other) {
      double squared = 0;
      for (int c = 0; c < 3; ++c) {
        const int d = palette.colours[std::size_t{3} * entry + c] - palette.colours[std::size_t{3} * other + c];
        squared += d * d;
      }
      // A distance of 0 is left out, so duplicates of a colour don't count as its neighbours.
      // Where no entry differs from this one, best stays -1 and nothing is added.
      if (squared > 0 && (best < 0 || squared < best)) best = squared;
    }
    if (best > 0) nearest.push_back(std::sqrt(best));
  }
  if (nearest.empty()) return 255;
  // Only the middle element needs its sorted place. An even count takes the upper of the two
  // middle ones: of 10, 20, 30 and 40, index 2 gives 30.
  std::nth_element(nearest.begin(), nearest.begin() + static_cast<std::ptrdiff_t>(nearest.size() / 2), nearest.end());
  return static_cast<int>(std::lround(nearest[nearest.size() / 2]));
}

}  // namespace

std::size_t readMarkedRow(PixelSource& inner, int width, const DiffusedTransparency& transparency,
                          std::int64_t rowNumber, std::vector<std::uint8_t>& pixels, std::vector<std::uint8_t>& marks) {
  pixels.resize(static_cast<std::size_t>(width) * PIXEL_BYTES);
  // Read before the marks are looked up, as an inner source that makes marks does so along with
  // its pixels.
  const std::size_t length = readFully(inner, pixels);
  // A last partial pixel has its mark too, as it gives an index.
  const std::size_t count = (length + PIXEL_BYTES - 1) / PIXEL_BYTES;
  marks.assign(count, 0);
  if (transparency.marks != nullptr && length > 0) {
    TransparencyMarks& all = *transparency.marks;
    // Marks the inner source made are found by the row's place in the picture. Otherwise they are
    // appended and rowNumber plays no part, so rows must be read in order.
    const std::span<std::uint8_t> held =
        transparency.innerMarks ? all.held(rowNumber * width, count) : all.append(count);
    if (const std::optional<Colour>& key = transparency.key) {
      const std::uint8_t* pixel = pixels.data();
      // Whole pixels only, as the key needs all components. Marks are set here but not cleared, so
      // those already made stay.
      for (std::size_t at = 0; at < length / PIXEL_BYTES; ++at, pixel += PIXEL_BYTES) {
        if (std::equal(key->begin(), key->end(), pixel)) held[at] = 1;
      }
    }
    std::copy(held.begin(), held.end(), marks.begin());
  }
  return length;
}

ChoiceCache::ChoiceCache(EntryChoice choose) : choose_(choose) {
  if (choose.levels != nullptr) return;
  // The filler has all 32 bits set, which no 24-bit colour equals, so an unused slot can't pass
  // for a hit.
  colours_.assign(std::size_t{1} << SLOT_BITS, ~std::uint32_t{0});
  entries_.assign(colours_.size(), 0);
}

int bayer(int row, int column) {
  // M(2n) = [[4M, 4M + 2], [4M + 3, 4M + 1]] from M(1) = [0], unrolled to 8.
  constexpr int QUADRANT[2][2] = {{0, 2}, {3, 1}};
  // The lowest bits of row and column weigh most, which sets adjacent cells far apart: row 1,
  // column 2 gives 16 * 3 + 4 * 2 + 0 = 56. Neither may be negative, as the remainders index the
  // table.
  return 16 * QUADRANT[row % 2][column % 2] + 4 * QUADRANT[row / 2 % 2][column / 2 % 2] +
         QUADRANT[row / 4 % 2][column / 4 % 2];
}

OrderedMatcher::OrderedMatcher(const LevelsMatcher& matcher, int width) : matcher_(matcher), width_(width), code_(64) {
  // Packs the levels as 3, 2 and 3 bits that don't overlap, so matchPixels can join the three
  // look-ups with a plain or.
  const int weight[3] = {32, 8, 1};
  for (int cell = 0; cell < 64; ++cell) {
    const int threshold = bayer(cell / 8, cell % 8);
    for (int component = 0; component < 3; ++component) {
      // The offset runs from half a step below to half a step above.
      const int step = STEP[component];
      // With a step of 36, threshold 0 gives 0 - 18 = -18 and threshold 63 gives 35 - 18 = 17.
      const int offset = (2 * threshold + 1) * step / 128 - step / 2;
      for (int value = 0; value < 256; ++value) {
        const int level = quantise(clampByte(value + offset), component + 1);
        code_[cell][component][value] = static_cast<std::uint16_t>(level * weight[component]);
      }
    }
  }
}

std::uint8_t* OrderedMatcher::matchPixels(const std::uint8_t* pixels, std::size_t count, std::int64_t first,
                                          std::uint8_t* out) const {
  int x = static_cast<int>(first % width_);
  // Only the row's remainder by 8 is kept, as the matrix repeats; the column is kept whole to find
  // the row's end.
  int y = static_cast<int>(first / width_ % 8);
  for (const std::uint8_t* end = pixels + count * PIXEL_BYTES; pixels != end; pixels += PIXEL_BYTES) {
    const auto& code = code_[static_cast<std::size_t>(y) * 8 + static_cast<std::size_t>(x % 8)];
    *out++ = static_cast<std::uint8_t>(matcher_.entryOf(code[0][pixels[0]] | code[1][pixels[1]] | code[2][pixels[2]]));
    if (++x == width_) {
      x = 0;
      y = (y + 1) % 8;
    }
  }
  return out;
}

OrderedNearestMatcher::OrderedNearestMatcher(const NearestMatcher& matcher, const Palette& palette, int width)
    : matcher_(matcher), width_(width), step_(paletteSpacing(palette)) {
  for (int cell = 0; cell < 64; ++cell) {
    // From half a step below to half a step above, as by levels.
    offset_[static_cast<std::size_t>(cell)] = (2 * bayer(cell / 8, cell % 8) + 1) * step_ / 128 - step_ / 2;
  }
}

std::uint8_t* OrderedNearestMatcher::matchPixels(const std::uint8_t* pixels, std::size_t count, std::int64_t first,
                                                 std::uint8_t* out) const {
  int x = static_cast<int>(first % width_);
  int y = static_cast<int>(first / width_ % 8);
  for (const std::uint8_t* end = pixels + count * PIXEL_BYTES; pixels != end; pixels += PIXEL_BYTES) {
    const int offset = offset_[static_cast<std::size_t>(y) * 8 + static_cast<std::size_t>(x % 8)];
    // One offset moves all three components, so a pixel gets lighter or darker together, except
    // where a component is clamped at 0 or 255.
    const std::uint8_t moved[3] = {clampByte(pixels[0] + offset), clampByte(pixels[1] + offset),
                                   clampByte(pixels[2] + offset)};
    *out++ = static_cast<std::uint8_t>(matcher_.nearest(moved));
    if (++x == width_) {
      x = 0;
      y = (y + 1) % 8;
    }
  }
  return out;
}

// The dithering matchers are tried first, since a plain one may be set beside them. Each callable
// refers to the matcher itself, not to `made`, which may go once this returns. With no other
// matcher set, `nearest` must not be null.
MatchPixels matchPixelsOf(const MatchersMade& made) {
  if (made.orderedLevels != nullptr) {
    return
        [&ordered = *made.orderedLevels](const std::uint8_t* pixels, std::size_t count, std::int64_t first,
                                         std::uint8_t* out) { return ordered.matchPixels(pixels, count, first, out); };
  }
  if (made.positional != nullptr) {
    return [&mixed = *made.positional](const std::uint8_t* pixels, std::size_t count, std::int64_t first,
                                       std::uint8_t* out) { return mixed.matchPixels(pixels, count, first, out); };
  }
  if (made.orderedNearest != nullptr) {
    return
        [&ordered = *made.orderedNearest](const std::uint8_t* pixels, std::size_t count, std::int64_t first,
                                          std::uint8_t* out) { return ordered.matchPixels(pixels, count, first, out); };
  }
  if (made.levels != nullptr) {
    return [&levels = *made.levels](const std::uint8_t* pixels, std::size_t count, std::int64_t, std::uint8_t* out) {
      return levels.matchPixels(pixels, count, out);
    };
  }
  return [&nearest = *made.nearest](const std::uint8_t* pixels, std::size_t count, std::int64_t, std::uint8_t* out) {
    return nearest.matchPixels(pixels, count, out);
  };
}

}  // namespace ombrett
