#include "positional_dither.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>

#include "oklab.h"

namespace ombrett {
namespace {

constexpr std::uint16_t BLUE_NOISE_64[] = {
#include "blue_noise_64.inc"
};

// How much a mix is penalised by its entries' squared distance apart: with
// a thirty-second, black and white mix for every grey further than about a
// sixth of the way from either, and of the entries of a large palette the
// near ones mix, in a fine grain, rather than the far.
constexpr double SPREAD_PENALTY = 1.0 / 32;
// The places of a plan, at most: one a cell up to 16 x 16. Fewer would cut
// a matrix's finest thresholds off: 64 places of Bayer's 16 x 16 are its
// 8 x 8 repeated.
constexpr int MOST_PLACES = 256;
// Each thread's direct-mapped cache of plans: 512 KiB.
constexpr std::size_t CACHE_SLOTS = std::size_t{1} << 16;

// Tells matchers apart, so that a thread's cache never serves another's plan.
std::atomic<std::uint64_t> lastMatcher{0};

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
    : distance_(distance),
      width_(width),
      id_(lastMatcher.fetch_add(1) + 1),
      matrix_(thresholdMatrix(matrix)),
      entries_(palette.entries) {
  cells_ = matrix_.side * matrix_.side;
  places_ = std::min(cells_, MOST_PLACES);
  points_.reserve(static_cast<std::size_t>(entries_));
  for (int entry = 0; entry < entries_; ++entry) {
    const std::uint8_t* rgb = palette.colours.data() + std::size_t{3} * entry;
    points_.push_back(pointOf(rgb));
    lightness_.push_back(distance == Distance::OKLAB ? points_.back()[0]
                                                     : 0.299 * rgb[0] + 0.587 * rgb[1] + 0.114 * rgb[2]);
  }
  makeCells();
}

PositionalMatcher::Point PositionalMatcher::pointOf(const std::uint8_t* rgb) const {
  if (distance_ == Distance::RGB) return {double(rgb[0]), double(rgb[1]), double(rgb[2])};
  const Lab<double> lab = oklab(rgb);
  return {lab.l, lab.a, lab.b};
}

void PositionalMatcher::makeCells() {
  if (distance_ == Distance::RGB) {
    cellSide_ = {256.0 / GRID, 256.0 / GRID, 256.0 / GRID};
  } else {
    low_ = {OKLAB_LOW.l, OKLAB_LOW.a, OKLAB_LOW.b};
    cellSide_ = {(OKLAB_HIGH.l - OKLAB_LOW.l) / GRID, (OKLAB_HIGH.a - OKLAB_LOW.a) / GRID,
                 (OKLAB_HIGH.b - OKLAB_LOW.b) / GRID};
  }
  const std::size_t kth = std::min<std::size_t>(NEAREST, static_cast<std::size_t>(entries_)) - 1;
  std::vector<double> nearest(static_cast<std::size_t>(entries_)), farthest(nearest.size()), sorted;
  for (int cell = 0; cell < GRID * GRID * GRID; ++cell) {
    const int place[3] = {cell / (GRID * GRID), cell / GRID % GRID, cell % GRID};
    for (std::size_t entry = 0; entry < nearest.size(); ++entry) {
      double least = 0, most = 0;
      for (int c = 0; c < 3; ++c) {
        const double from = low_[c] + place[c] * cellSide_[c], to = from + cellSide_[c], x = points_[entry][c];
        const double outside = x < from ? from - x : x > to ? x - to : 0.0;
        const double across = std::max(std::abs(x - from), std::abs(x - to));
        least += outside * outside;
        most += across * across;
      }
      nearest[entry] = least;
      farthest[entry] = most;
    }
    // No point of the cell has fewer than NEAREST entries within the kth
    // smallest farthest distance, so none further than it is needed.
    sorted = farthest;
    std::nth_element(sorted.begin(), sorted.begin() + static_cast<std::ptrdiff_t>(kth), sorted.end());
    cellStart_.push_back(static_cast<std::uint32_t>(candidates_.size()));
    for (std::size_t entry = 0; entry < nearest.size(); ++entry) {
      if (nearest[entry] <= sorted[kth]) candidates_.push_back(static_cast<std::uint8_t>(entry));
    }
  }
  cellStart_.push_back(static_cast<std::uint32_t>(candidates_.size()));
}

std::size_t PositionalMatcher::cellOf(const std::uint8_t* rgb, const Point& point) const {
  if (distance_ == Distance::RGB) {
    constexpr int SHIFT = std::countr_zero(unsigned{256 / GRID});
    const auto at = [&](int c) { return static_cast<std::size_t>(rgb[c] >> SHIFT); };
    return (at(0) * GRID + at(1)) * GRID + at(2);
  }
  std::size_t cell = 0;
  for (int c = 0; c < 3; ++c) {
    const int at = std::clamp(static_cast<int>((point[c] - low_[c]) / cellSide_[c]), 0, GRID - 1);
    cell = cell * GRID + static_cast<std::size_t>(at);
  }
  return cell;
}

std::size_t PositionalMatcher::nearestEntries(const std::uint8_t* rgb, const Point& point,
                                              std::array<int, NEAREST>& found,
                                              std::array<double, NEAREST>& distance) const {
  const std::size_t cell = cellOf(rgb, point);
  std::size_t count = 0;
  for (std::uint32_t at = cellStart_[cell]; at < cellStart_[cell + 1]; ++at) {
    const int entry = candidates_[at];
    const double d = squared(point, points_[static_cast<std::size_t>(entry)]);
    if (count == NEAREST && d >= distance[count - 1]) continue;
    // Insertion keeps the nearest first, an equal one after those before it.
    std::size_t slot = std::min(count, NEAREST - 1);
    while (slot > 0 && distance[slot - 1] > d) {
      distance[slot] = distance[slot - 1];
      found[slot] = found[slot - 1];
      --slot;
    }
    distance[slot] = d;
    found[slot] = entry;
    count = std::min(count + 1, NEAREST);
  }
  return count;
}

MixingPlan PositionalMatcher::plan(const std::uint8_t* rgb) const {
  const Point goal = pointOf(rgb);
  std::array<int, NEAREST> near{};
  std::array<double, NEAREST> away{};
  const std::size_t count = nearestEntries(rgb, goal, near, away);
  // Each pair of the nearest entries (an entry with itself too), mixed in the
  // whole share of places whose mean comes nearest the colour, so that the
  // proportion stays true to it; the pair of least difference plus spread
  // penalty wins, the first found of equals.
  const double perPlace = 1.0 / places_;
  double best = away[0];                                 // the nearest alone
  int bestA = near[0], bestB = near[0], bestPlaces = 0;  // those of b
  for (std::size_t i = 0; i < count; ++i) {
    const Point& a = points_[static_cast<std::size_t>(near[i])];
    for (std::size_t j = i + 1; j < count; ++j) {
      const Point& b = points_[static_cast<std::size_t>(near[j])];
      const double spread = squared(a, b);
      // The penalty alone is at least half the spread's share.
      if (spread == 0 || SPREAD_PENALTY * spread / 2 >= best) continue;
      // The difference at a share r of b is |g - a|^2 - 2 r (g - a).(b - a) + r^2 |b - a|^2.
      double toward = 0;
      for (int c = 0; c < 3; ++c) toward += (goal[c] - a[c]) * (b[c] - a[c]);
      // Where the colour is not between them, the nearer end alone is best,
      // and it costs no less than either entry alone.
      if (toward <= 0 || toward >= spread) continue;
      const auto difference = [&](int share) {
        const double r = share * perPlace;
        return away[i] - 2 * r * toward + r * r * spread;
      };
      const int below = static_cast<int>(std::clamp(toward * places_ / spread, 0.0, double(places_)));
      const int share = below < places_ && difference(below + 1) < difference(below) ? below + 1 : below;
      const double cost = difference(share) + SPREAD_PENALTY * spread * (std::abs(share * perPlace - 0.5) + 0.5);
      if (cost < best) {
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
    return {static_cast<std::uint8_t>(bestB), static_cast<std::uint8_t>(bestA), static_cast<std::uint16_t>(bestPlaces)};
  }
  return {static_cast<std::uint8_t>(bestA), static_cast<std::uint8_t>(bestB),
          static_cast<std::uint16_t>(places_ - bestPlaces)};
}

std::uint8_t* PositionalMatcher::matchPixels(const std::uint8_t* pixels, std::size_t count, std::int64_t first,
                                             std::uint8_t* out) const {
  // Each thread keeps its own cache, so threads share nothing; a plan
  // depends on the colour alone, so whatever a cache holds the result is
  // the same.
  struct Slot {
    std::uint32_t key = ~std::uint32_t{0};  // no colour: above 24 bits
    MixingPlan plan;
  };
  thread_local std::vector<Slot> cache;
  thread_local std::uint64_t cacheOwner = 0;
  if (cacheOwner != id_) {
    cacheOwner = 0;  // until it is whole again
    cache.assign(CACHE_SLOTS, Slot{});
    cacheOwner = id_;
  }
  const int side = matrix_.side;
  int x = static_cast<int>(first % width_);
  int y = static_cast<int>(first / width_ % side);
  for (const std::uint8_t* end = pixels + count * 3; pixels != end; pixels += 3) {
    const std::uint32_t colour = pixels[0] | pixels[1] << 8 | pixels[2] << 16;
    Slot& slot = cache[(colour * 0x9E3779B1u) >> 16];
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
