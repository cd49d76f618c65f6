#include "converter/nearest_matcher.h"

#include <algorithm>
#include <limits>

namespace ombrett {
namespace {

constexpr int CELL_VALUES = 256 / 16;
// Single precision is trusted to tell two entries apart only when their
// distances differ by more than this; its errors are far smaller.
constexpr float OKLAB_MARGIN = 1e-5f;
// A cell's box in Oklab widened by this, so that a colour whose single
// precision form strays over an edge still finds its nearest entry.
constexpr double OKLAB_CELL_PAD = 1e-4;

double nearestSquared(double value, double low, double high) {
  const double gap = value < low ? low - value : value > high ? value - high : 0.0;
  return gap * gap;
}

double farthestSquared(double value, double low, double high) {
  const double gap = std::max(value - low, high - value);
  return gap * gap;
}

}  // namespace

NearestMatcher::NearestMatcher(const Palette& palette, Distance distance) : distance_(distance) {
  std::vector<std::array<double, 3>> points;
  for (int entry = 0; entry < palette.entries; ++entry) {
    const std::uint8_t* colour = palette.colours.data() + std::size_t{3} * static_cast<std::size_t>(entry);
    rgb_.push_back({colour[0], colour[1], colour[2]});
    labFast_.push_back(oklabFast(colour));
    lab_.push_back(oklab(colour));
    if (std::find(rgb_.begin(), rgb_.end() - 1, rgb_.back()) != rgb_.end() - 1) continue;
    distinct_.push_back(static_cast<std::uint8_t>(entry));
    const Lab<double>& lab = lab_.back();
    points.push_back(distance == Distance::RGB ? std::array<double, 3>{double(colour[0]), double(colour[1]),
                                                                       double(colour[2])}
                                               : std::array<double, 3>{lab.l, lab.a, lab.b});
  }
  first_.push_back(0);
  const double low[3] = {OKLAB_LOW.l, OKLAB_LOW.a, OKLAB_LOW.b};
  const double high[3] = {OKLAB_HIGH.l, OKLAB_HIGH.a, OKLAB_HIGH.b};
  for (int cell = 0; cell < SIDE * SIDE * SIDE; ++cell) {
    const int at[3] = {cell / (SIDE * SIDE), cell / SIDE % SIDE, cell % SIDE};
    Box box{};
    for (int axis = 0; axis < 3; ++axis) {
      if (distance == Distance::RGB) {
        box.low[axis] = at[axis] * CELL_VALUES;
        box.high[axis] = at[axis] * CELL_VALUES + CELL_VALUES - 1;
      } else {
        const double step = (high[axis] - low[axis]) / SIDE;
        box.low[axis] = low[axis] + at[axis] * step - OKLAB_CELL_PAD;
        box.high[axis] = low[axis] + (at[axis] + 1) * step + OKLAB_CELL_PAD;
      }
    }
    keepCandidates(points, box);
  }
}

// An entry can be nearest to some colour in the box only if its nearest
// point of the box is no farther than the farthest point of the box is
// from some entry: every other entry is dropped, ties kept.
void NearestMatcher::keepCandidates(const std::vector<std::array<double, 3>>& points, const Box& box) {
  double bound = std::numeric_limits<double>::infinity();
  for (const auto& point : points) {
    double farthest = 0;
    for (int axis = 0; axis < 3; ++axis) farthest += farthestSquared(point[axis], box.low[axis], box.high[axis]);
    bound = std::min(bound, farthest);
  }
  for (std::size_t at = 0; at < points.size(); ++at) {
    double nearest = 0;
    for (int axis = 0; axis < 3; ++axis) nearest += nearestSquared(points[at][axis], box.low[axis], box.high[axis]);
    if (nearest <= bound) candidates_.push_back(distinct_[at]);
  }
  first_.push_back(static_cast<std::uint32_t>(candidates_.size()));
}

int NearestMatcher::nearestRgb(const std::uint8_t* pixel) const {
  const std::size_t cell = (std::size_t{pixel[0]} / CELL_VALUES * SIDE + pixel[1] / CELL_VALUES) * SIDE +
                           pixel[2] / CELL_VALUES;
  int best = -1;
  int bestDistance = std::numeric_limits<int>::max();
  for (std::uint32_t at = first_[cell]; at < first_[cell + 1]; ++at) {
    const int entry = candidates_[at];
    const std::array<int, 3>& colour = rgb_[static_cast<std::size_t>(entry)];
    const int dr = pixel[0] - colour[0], dg = pixel[1] - colour[1], db = pixel[2] - colour[2];
    const int distance = dr * dr + dg * dg + db * db;
    if (distance < bestDistance) {
      bestDistance = distance;
      best = entry;
    }
  }
  return best;
}

std::size_t NearestMatcher::oklabCell(const Lab<float>& lab) const {
  const double value[3] = {lab.l, lab.a, lab.b};
  const double low[3] = {OKLAB_LOW.l, OKLAB_LOW.a, OKLAB_LOW.b};
  const double high[3] = {OKLAB_HIGH.l, OKLAB_HIGH.a, OKLAB_HIGH.b};
  std::size_t cell = 0;
  for (int axis = 0; axis < 3; ++axis) {
    const int at = static_cast<int>((value[axis] - low[axis]) / (high[axis] - low[axis]) * SIDE);
    cell = cell * SIDE + static_cast<std::size_t>(std::clamp(at, 0, SIDE - 1));
  }
  return cell;
}

int NearestMatcher::nearestOklab(const std::uint8_t* pixel) const {
  const Lab<float> lab = oklabFast(pixel);
  const std::size_t cell = oklabCell(lab);
  const std::uint8_t* from = candidates_.data() + first_[cell];
  const std::uint8_t* to = candidates_.data() + first_[cell + 1];
  int best = -1;
  float bestDistance = std::numeric_limits<float>::max();
  float second = bestDistance;
  for (const std::uint8_t* at = from; at != to; ++at) {
    const float distance = squaredDistance(lab, labFast_[*at]);
    if (distance < bestDistance) {
      second = bestDistance;
      bestDistance = distance;
      best = *at;
    } else if (distance < second) {
      second = distance;
    }
  }
  if (second - bestDistance > OKLAB_MARGIN) return best;
  return settleOklab(pixel, from, to, bestDistance + OKLAB_MARGIN);
}

int NearestMatcher::settleOklab(const std::uint8_t* pixel, const std::uint8_t* from, const std::uint8_t* to,
                                float bound) const {
  const Lab<double> lab = oklab(pixel);
  const Lab<float> fast = oklabFast(pixel);
  int best = -1;
  double bestDistance = std::numeric_limits<double>::max();
  for (const std::uint8_t* at = from; at != to; ++at) {
    if (squaredDistance(fast, labFast_[*at]) > bound) continue;
    const double distance = squaredDistance(lab, lab_[*at]);
    if (distance < bestDistance) {
      bestDistance = distance;
      best = *at;
    }
  }
  return best;
}

std::uint8_t* NearestMatcher::matchPixels(const std::uint8_t* pixels, std::size_t count, std::uint8_t* out) const {
  const std::uint8_t* end = pixels + count * 3;
  if (distance_ == Distance::RGB) {
    for (; pixels != end; pixels += 3) *out++ = static_cast<std::uint8_t>(nearestRgb(pixels));
  } else {
    for (; pixels != end; pixels += 3) *out++ = static_cast<std::uint8_t>(nearestOklab(pixels));
  }
  return out;
}

}  // namespace ombrett
