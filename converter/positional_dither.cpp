#include "converter/positional_dither.h"

#include <algorithm>
#include <bit>
#include <cmath>

#include "converter/oklab.h"

namespace ombrett {
namespace {

constexpr std::uint16_t BLUE_NOISE_64[] = {
#include "converter/blue_noise_64.inc"
};

// How much a mix is penalised by its entries' squared distance apart: a
// sixteenth keeps a mix of black and white for every grey that is not
// within about a twentieth of either, yet prefers near entries by far.
constexpr double SPREAD_PENALTY = 1.0 / 16;
// The places of a plan, at most: finer shares than a 64th do not show.
constexpr int MOST_PLACES = 64;
// Direct-mapped plan cache of each run of pixels.
constexpr std::size_t CACHE_SLOTS = 4096;

double squared(const std::array<double, 3>& x, const std::array<double, 3>& y) {
  const double d0 = x[0] - y[0], d1 = x[1] - y[1], d2 = x[2] - y[2];
  return d0 * d0 + d1 * d1 + d2 * d2;
}

}  // namespace

ThresholdMatrix bayerMatrix(int side) {
  constexpr int QUADRANT[2][2] = {{0, 2}, {3, 1}};
  ThresholdMatrix matrix{side, std::vector<std::uint16_t>(static_cast<std::size_t>(side) * side)};
  for (int row = 0; row < side; ++row) {
    for (int column = 0; column < side; ++column) {
      // The place's lowest bits weigh most: neighbours are far apart in
      // order, and each 2 x 2 block's order repeats at every scale.
      int value = 0;
      for (int bit = 1; bit < side; bit *= 2) {
        value = 4 * value + QUADRANT[row / bit % 2][column / bit % 2];
      }
      matrix.cells[static_cast<std::size_t>(row) * side + column] = static_cast<std::uint16_t>(value);
    }
  }
  return matrix;
}

ThresholdMatrix thresholdMatrix(DitherMatrix kind) {
  switch (kind) {
    case DitherMatrix::BAYER2:
      return bayerMatrix(2);
    case DitherMatrix::BAYER4:
      return bayerMatrix(4);
    case DitherMatrix::BAYER16:
      return bayerMatrix(16);
    case DitherMatrix::BLUE_NOISE:
      return {64, std::vector<std::uint16_t>(std::begin(BLUE_NOISE_64), std::end(BLUE_NOISE_64))};
    case DitherMatrix::BAYER8:
      break;
  }
  return bayerMatrix(8);
}

PositionalMatcher::PositionalMatcher(const Palette& palette, Distance distance, DitherMatrix matrix, int width)
    : distance_(distance), width_(width), matrix_(thresholdMatrix(matrix)), entries_(palette.entries) {
  cells_ = matrix_.side * matrix_.side;
  places_ = std::min(cells_, MOST_PLACES);
  for (int entry = 0; entry < entries_; ++entry) {
    const std::uint8_t* rgb = palette.colours.data() + std::size_t{3} * entry;
    points_.push_back(pointOf(rgb));
    lightness_.push_back(distance == Distance::OKLAB ? points_.back()[0] : 0.299 * rgb[0] + 0.587 * rgb[1] + 0.114 * rgb[2]);
  }
}

PositionalMatcher::Point PositionalMatcher::pointOf(const std::uint8_t* rgb) const {
  if (distance_ == Distance::RGB) return {double(rgb[0]), double(rgb[1]), double(rgb[2])};
  const Lab<double> lab = oklab(rgb);
  return {lab.l, lab.a, lab.b};
}

std::size_t PositionalMatcher::nearestEntries(const Point& point, std::array<int, 8>& found) const {
  std::array<double, 8> distance{};
  std::size_t count = 0;
  for (int entry = 0; entry < entries_; ++entry) {
    const double d = squared(point, points_[static_cast<std::size_t>(entry)]);
    if (count == found.size() && d >= distance[count - 1]) continue;
    // Insertion keeps the nearest first, an equal one after those before it.
    std::size_t at = std::min(count, found.size() - 1);
    while (at > 0 && distance[at - 1] > d) {
      distance[at] = distance[at - 1];
      found[at] = found[at - 1];
      --at;
    }
    distance[at] = d;
    found[at] = entry;
    count = std::min(count + 1, found.size());
  }
  return count;
}

PositionalMatcher::Point PositionalMatcher::mix(const Point& a, const Point& b, int share) const {
  const double ratio = double(share) / places_;
  return {a[0] + ratio * (b[0] - a[0]), a[1] + ratio * (b[1] - a[1]), a[2] + ratio * (b[2] - a[2])};
}

int PositionalMatcher::bestShare(const Point& goal, const Point& a, const Point& b, double along) const {
  const int below = static_cast<int>(std::floor(along * places_));
  if (below == places_) return below;
  return squared(goal, mix(a, b, below + 1)) < squared(goal, mix(a, b, below)) ? below + 1 : below;
}

MixingPlan PositionalMatcher::plan(const std::uint8_t* rgb) const {
  const Point goal = pointOf(rgb);
  std::array<int, 8> near{};
  const std::size_t count = nearestEntries(goal, near);
  // Each pair of the nearest entries (an entry with itself too), mixed in the
  // share of places that brings the mean nearest the colour; the pair of
  // least difference plus spread penalty wins, the first found of equals.
  double best = -1;
  int bestA = near[0], bestB = near[0], bestPlaces = 0;  // those of b
  for (std::size_t i = 0; i < count; ++i) {
    const Point& a = points_[static_cast<std::size_t>(near[i])];
    for (std::size_t j = i; j < count; ++j) {
      const Point& b = points_[static_cast<std::size_t>(near[j])];
      const double spread = squared(a, b);
      double along = 0;
      if (spread > 0) {
        for (int c = 0; c < 3; ++c) along += (goal[c] - a[c]) * (b[c] - a[c]);
        along = std::clamp(along / spread, 0.0, 1.0);
      }
      // The whole number of places either side of the best share, by the
      // difference alone, so that the proportion stays true to the colour.
      const int share = bestShare(goal, a, b, along);
      const double cost = squared(goal, mix(a, b, share)) +
                          SPREAD_PENALTY * spread * (std::abs(double(share) / places_ - 0.5) + 0.5);
      if (best < 0 || cost < best) {
        best = cost;
        bestA = near[i];
        bestB = near[j];
        bestPlaces = share;
      }
    }
  }
  if (bestPlaces == 0) bestB = bestA;
  if (bestPlaces == places_) bestA = bestB;
  // The darker entry first, so that low thresholds take it.
  const auto la = lightness_[static_cast<std::size_t>(bestA)], lb = lightness_[static_cast<std::size_t>(bestB)];
  if (lb < la || (lb == la && bestB < bestA)) {
    return {static_cast<std::uint8_t>(bestB), static_cast<std::uint8_t>(bestA),
            static_cast<std::uint8_t>(bestPlaces)};
  }
  return {static_cast<std::uint8_t>(bestA), static_cast<std::uint8_t>(bestB),
          static_cast<std::uint8_t>(places_ - bestPlaces)};
}

std::uint8_t* PositionalMatcher::matchPixels(const std::uint8_t* pixels, std::size_t count, std::int64_t first,
                                             std::uint8_t* out) const {
  // Each run keeps its own cache, so threads share nothing; a plan depends
  // on the colour alone, so whatever the cache holds the result is the same.
  struct Slot {
    std::uint32_t key = ~std::uint32_t{0};  // no colour: above 24 bits
    MixingPlan plan;
  };
  std::vector<Slot> cache(std::min(CACHE_SLOTS, std::bit_ceil(std::max<std::size_t>(count, 1))));
  const std::uint32_t mask = static_cast<std::uint32_t>(cache.size() - 1);
  const int side = matrix_.side;
  int x = static_cast<int>(first % width_);
  int y = static_cast<int>(first / width_ % side);
  for (const std::uint8_t* end = pixels + count * 3; pixels != end; pixels += 3) {
    const std::uint32_t colour = pixels[0] | pixels[1] << 8 | pixels[2] << 16;
    Slot& slot = cache[(colour ^ colour >> 11 ^ colour >> 19) * 0x9E3779B1u >> 20 & mask];
    if (slot.key != colour) slot = {colour, plan(pixels)};
    const int threshold = matrix_.cells[static_cast<std::size_t>(y) * side + static_cast<std::size_t>(x % side)];
    *out++ = static_cast<std::uint8_t>(entryAt(slot.plan, threshold));
    if (++x == width_) {
      x = 0;
      y = (y + 1) % side;
    }
  }
  return out;
}

}  // namespace ombrett
