#include "nearest_cells.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <tuple>
#include <utility>

#include "oklab.h"

namespace ombrett {
namespace {

// The corners' cube roots in single precision, widened by this so that the
// box still holds every colour of the cell.
constexpr double ROOT_PAD = 1e-5;

double nearestSquared(double value, double low, double high) {
  const double gap = std::max(std::max(low - value, value - high), 0.0);
  return gap * gap;
}

double farthestSquared(double value, double low, double high) {
  const double gap = std::max(value - low, high - value);
  return gap * gap;
}

constexpr const auto& M1 = OKLAB_M1;
constexpr const auto& M2 = OKLAB_M2;
// Where the sRGB transfer turns from its straight part to its power, in
// component values: a cell across it is bounded the plain way.
constexpr double KNEE = 0.04045 * 255;

// Linear light of a component value v (0 to 255 by halves), and its first
// and second derivatives by v, looked up by 2v.
struct Transfer {
  std::array<double, 511> value, slope, bend;
  Transfer() {
    for (std::size_t twice = 0; twice < 511; ++twice) {
      const double c = static_cast<double>(twice) / 2 / 255;
      const bool straight = c <= 0.04045;
      const double base = (c + 0.055) / 1.055;
      value[twice] = straight ? c / 12.92 : std::pow(base, 2.4);
      slope[twice] = (straight ? 1 / 12.92 : 2.4 / 1.055 * std::pow(base, 1.4)) / 255;
      bend[twice] = straight ? 0 : 2.4 * 1.4 / (1.055 * 1.055) * std::pow(base, 0.4) / (255.0 * 255.0);
    }
  }
};
const Transfer TRANSFER;

double linear(int twice) { return TRANSFER.value[static_cast<std::size_t>(twice)]; }
double linearSlope(int twice) { return TRANSFER.slope[static_cast<std::size_t>(twice)]; }
double linearBend(int twice) { return TRANSFER.bend[static_cast<std::size_t>(twice)]; }

// The cone responses of a colour, in single precision.
std::array<float, 3> responsesOf(const std::array<int, 3>& colour) {
  const std::uint8_t rgb[3] = {std::uint8_t(colour[0]), std::uint8_t(colour[1]), std::uint8_t(colour[2])};
  return coneResponsesFast(rgb);
}

}  // namespace

NearestCells::NearestCells(const Palette& palette, Distance distance, std::span<const std::array<double, 3>> points,
                           int bits, const ShareWork& share)
    : distance_(distance),
      points_(points),
      bits_(bits),
      shift_(8 - bits),
      lists_(std::size_t{1} << (3 * bits)),
      fours_(std::size_t{1} << (3 * bits)),
      planes_(distance == Distance::OKLAB ? std::size_t{1} << (3 * bits) : 0) {
  for (std::size_t entry = 0; entry < points.size(); ++entry) {
    const std::array<double, 3>& p = points[entry];
    Term& term = terms_[entry];
    term.square = p[0] * p[0] + p[1] * p[1] + p[2] * p[2];
    for (std::size_t root = 0; root < 3; ++root)
      term.linear[root] =
          distance == Distance::RGB ? p[root] : M2[0][root] * p[0] + M2[1][root] * p[1] + M2[2][root] * p[2];
  }
  // A later entry of an earlier one's colour is never the lowest nearest.
  std::vector<std::uint8_t> distinct;
  const auto colourOf = [&palette](int entry) {
    return palette.colours.begin() + 3 * static_cast<std::ptrdiff_t>(entry);
  };
  for (int entry = 0; entry < palette.entries; ++entry) {
    bool repeated = false;
    for (int earlier = 0; earlier < entry && !repeated; ++earlier)
      repeated = std::equal(colourOf(entry), colourOf(entry) + 3, colourOf(earlier));
    if (!repeated) distinct.push_back(static_cast<std::uint8_t>(entry));
  }
  makeParts(distinct.size() < 2 ? ShareWork{} : share, distinct);
}

// The cube's parts are made apart, each taking the next not yet taken,
// on the threads that `share` gives, the caller's among them. A part that
// fails (out of memory) stops the others at their next part, and `share`
// throws it.
void NearestCells::makeParts(const ShareWork& share, std::span<const std::uint8_t> distinct) {
  std::atomic<int> next = 0;
  std::atomic<bool> failed = false;
  const std::function<void()> make = [&] {
    try {
      for (int part = next++; part < PARTS && !failed.load(std::memory_order_acquire); part = next++)
        refine(arenas_[static_cast<std::size_t>(part)], PART_LEVEL, partAt(part), distinct);
    } catch (...) {
      failed.store(true, std::memory_order_release);
      throw;
    }
  };
  if (share)
    share(make);
  else
    make();
  for (Arena& arena : arenas_) arena.scratch = {};
}

// The cell `at` of level `level` (2^level cells a side) keeps those of its
// parent's candidates that can be nearest within it, then passes them on.
void NearestCells::refine(Arena& arena, int level, const std::array<int, 3>& at, std::span<const std::uint8_t> parent) {
  const int side = 256 >> level;
  const std::array<int, 3> low = {at[0] * side, at[1] * side, at[2] * side};
  const std::array<int, 3> high = {low[0] + side - 1, low[1] + side - 1, low[2] + side - 1};
  if (arena.scratch.empty()) arena.scratch.resize(static_cast<std::size_t>(bits_ + 1) * PALETTE_ENTRIES);
  std::uint8_t* room = arena.scratch.data() + static_cast<std::size_t>(level) * PALETTE_ENTRIES;
  const CellBounds bounds = parent.size() == 1 ? CellBounds{} : boundsOf(low, high);
  const std::span<const std::uint8_t> kept = parent.size() == 1 ? parent : keptFor(bounds, parent, room);
  if (level < bits_ && kept.size() > 1) {
    for (int child = 0; child < 8; ++child) {
      refine(arena, level + 1, {2 * at[0] + (child >> 2), 2 * at[1] + (child >> 1 & 1), 2 * at[2] + (child & 1)}, kept);
    }
    return;
  }
  // One entry, or the finest cells: every finest cell within takes the list.
  const auto first = static_cast<std::uint32_t>(arena.candidates.size());
  arena.candidates.insert(arena.candidates.end(), kept.begin(), kept.end());
  const std::uint32_t list = first << COUNT_BITS | static_cast<std::uint32_t>(kept.size());
  std::uint32_t four = MORE_THAN_FOUR;
  if (kept.size() <= 4) {
    four = 0;
    for (std::size_t slot = 0; slot < 4; ++slot)
      four |= std::uint32_t{kept[std::min(slot, kept.size() - 1)]} << (8 * slot);
  }
  const Plane plane = planes_.data() != nullptr && kept.size() == 2 && level == bits_ && bounds.expanded
                          ? planeOf(bounds, kept[0], kept[1], low, high)
                          : Plane{};
  const int span = 1 << (bits_ - level);
  for (int r = 0; r < span; ++r) {
    for (int g = 0; g < span; ++g) {
      const std::size_t row = (static_cast<std::size_t>(at[0] * span + r) << (2 * bits_)) |
                              (static_cast<std::size_t>(at[1] * span + g) << bits_);
      const auto start = static_cast<std::ptrdiff_t>(row + static_cast<std::size_t>(at[2] * span));
      std::fill_n(lists_.data() + start, span, list);
      std::fill_n(fours_.data() + start, span, four);
      if (planes_.data() != nullptr) std::fill_n(planes_.data() + start, span, plane);
    }
  }
}

// In RGB the cell's colours themselves; in Oklab the cube roots of their
// cone responses, which grow with every component, so that the corners
// bound them, and of which L, a and b are linear.
NearestCells::CellBounds NearestCells::boundsOf(const std::array<int, 3>& low, const std::array<int, 3>& high) const {
  CellBounds bounds{};
  if (distance_ == Distance::RGB) {
    for (std::size_t axis = 0; axis < 3; ++axis) {
      bounds.low[axis] = low[axis];
      bounds.high[axis] = high[axis];
    }
    return bounds;
  }
  // The corners' roots and the centre's, found together so that their
  // steps overlap.
  int centre[3];  // twice the centre's value
  double response[3] = {0, 0, 0};
  for (std::size_t j = 0; j < 3; ++j) centre[j] = low[j] + high[j];
  for (std::size_t k = 0; k < 3; ++k)
    for (std::size_t j = 0; j < 3; ++j) response[k] += M1[k][j] * linear(centre[j]);
  std::array<float, 9> roots{};
  const std::array<float, 3> from = responsesOf(low);
  const std::array<float, 3> to = responsesOf(high);
  for (std::size_t k = 0; k < 3; ++k) {
    roots[k] = from[k];
    roots[3 + k] = to[k];
    roots[6 + k] = static_cast<float>(response[k]);
  }
  cubeRootsFast(roots.data(), roots.size());
  for (std::size_t k = 0; k < 3; ++k) {
    bounds.low[k] = roots[k] - ROOT_PAD;
    bounds.high[k] = roots[3 + k] + ROOT_PAD;
    bounds.centre[k] = cubeRootExact(response[k], roots[6 + k]);
  }
  expand(bounds, low, high);
  return bounds;
}

// A second bound on the roots over the cell: the first-order expansion
// about the centre, whose roots `bounds` holds, its range over the cell
// exact, widened by what the second derivatives can add. Where the cell
// holds black or the transfer's knee, there is none.
void NearestCells::expand(CellBounds& bounds, const std::array<int, 3>& low, const std::array<int, 3>& high) const {
  double response[3] = {0, 0, 0};  // at the low corner: the least in the cell
  for (int k = 0; k < 3; ++k) {
    for (int j = 0; j < 3; ++j) response[k] += M1[k][j] * linear(2 * low[j]);
    if (response[k] < 1e-6) return;
  }
  int centre[3];  // twice the centre's value
  for (std::size_t j = 0; j < 3; ++j) {
    if (low[j] < KNEE + 1 && high[j] > KNEE - 1) return;
    centre[j] = low[j] + high[j];
    bounds.half[j] = (high[j] - low[j]) / 2.0;
  }
  for (int k = 0; k < 3; ++k) {
    const double root = bounds.centre[k];
    for (int j = 0; j < 3; ++j) bounds.slope[k][j] = M1[k][j] * linearSlope(centre[j]) / (3 * root * root);
    // The second derivatives of the root at their greatest in the cell,
    // where the root is least: at the low corner, no more than its bound.
    // Of the root of u, the second derivative by components i and j is
    // -2/9 u^(-5/3) u_i u_j + 1/3 u^(-2/3) u_ij, u_ij nonzero only where i
    // is j; the first term summed over i and j is a square.
    const double least = bounds.low[k];
    double slopes = 0, bends = 0;
    for (int j = 0; j < 3; ++j) {
      slopes += M1[k][j] * linearSlope(2 * high[j]) * bounds.half[j];
      bends += M1[k][j] * linearBend(2 * high[j]) * bounds.half[j] * bounds.half[j];
    }
    const double least2 = least * least;
    bounds.rest[k] = (2.0 / 9.0 / (least2 * least2 * least) * slopes * slopes + bends / (3 * least2)) / 2;
  }
  bounds.expanded = true;
}

// The least and greatest of w . x over the cell, x as measured by `bounds`.
std::pair<double, double> NearestCells::CellBounds::of(const double (&w)[3]) const {
  double least = 0, greatest = 0;
  for (std::size_t k = 0; k < 3; ++k) {
    least += std::min(w[k] * low[k], w[k] * high[k]);
    greatest += std::max(w[k] * low[k], w[k] * high[k]);
  }
  if (!expanded) return {least, greatest};
  const auto [value, spread] = model(w);
  return {std::max(least, value - spread), std::min(greatest, value + spread)};
}

double NearestCells::CellBounds::least(const double (&w)[3]) const {
  double least = 0;
  for (std::size_t k = 0; k < 3; ++k) least += std::min(w[k] * low[k], w[k] * high[k]);
  if (!expanded) return least;
  const auto [value, spread] = model(w);
  return std::max(least, value - spread);
}

// The model's w . x at the centre, and the most it can be off by anywhere
// in the cell.
std::pair<double, double> NearestCells::CellBounds::model(const double (&w)[3]) const {
  double value = 0, spread = 0;
  for (std::size_t k = 0; k < 3; ++k) {
    value += w[k] * centre[k];
    spread += std::abs(w[k]) * rest[k];
  }
  for (std::size_t j = 0; j < 3; ++j) {
    double gradient = 0;
    for (std::size_t k = 0; k < 3; ++k) gradient += w[k] * slope[k][j];
    spread += std::abs(gradient) * half[j];
  }
  return {value, spread * (1 + 1e-9) + 1e-9};  // and the rounding
}

// Those of `parent` that can be nearest to some colour of the cell. First
// by a box around the cell in the space measured: an entry whose nearest
// point of the box is farther than the farthest point of the box is from
// some entry is dropped. Then entry against entry: e is dropped where some
// f is nearer to every colour of the cell, which, the difference of their
// squared distances being linear in the colour, is told by its least over
// the cell. Ties are kept.
std::span<const std::uint8_t> NearestCells::keptFor(const CellBounds& bounds, std::span<const std::uint8_t> parent,
                                                    std::uint8_t* room) const {
  constexpr std::size_t JUDGES = 3;
  const auto keepUndominated = [&](std::span<const std::uint8_t> entries, std::span<const std::uint8_t> judges) {
    std::size_t kept = 0;
    for (const std::uint8_t entry : entries) {
      bool dominated = false;
      for (std::size_t by = 0; by < judges.size() && !dominated; ++by)
        dominated = judges[by] != entry && nearerThroughout(bounds, judges[by], entry);
      if (!dominated) room[kept++] = entry;
    }
    return std::span<const std::uint8_t>{room, kept};
  };
  // A few are each measured against all the others, the box aside.
  if (parent.size() <= JUDGES) return keepUndominated(parent, parent);
  Box box{};
  for (std::size_t axis = 0; axis < 3; ++axis) {
    if (distance_ == Distance::RGB) {
      box.low[axis] = bounds.low[axis];
      box.high[axis] = bounds.high[axis];
      continue;
    }
    std::tie(box.low[axis], box.high[axis]) = bounds.of(M2[axis]);
  }
  double bound = std::numeric_limits<double>::infinity();
  for (const std::uint8_t entry : parent) {
    double farthest = 0;
    for (int axis = 0; axis < 3; ++axis)
      farthest += farthestSquared(points_[entry][axis], box.low[axis], box.high[axis]);
    bound = std::min(bound, farthest);
  }
  std::uint8_t near[PALETTE_ENTRIES];
  std::size_t count = 0;
  for (const std::uint8_t entry : parent) {
    double nearest = 0;
    for (int axis = 0; axis < 3; ++axis) nearest += nearestSquared(points_[entry][axis], box.low[axis], box.high[axis]);
    if (nearest <= bound) near[count++] = entry;
  }
  // The entries nearest the box's centre are those likeliest nearer
  // throughout than others: each is measured against a few of them.
  std::array<std::pair<double, std::uint8_t>, JUDGES> nearest;
  std::size_t judged = 0;
  for (std::size_t at = 0; at < count; ++at) {
    double distance = 0;
    for (std::size_t axis = 0; axis < 3; ++axis) {
      const double by = points_[near[at]][axis] - (box.low[axis] + box.high[axis]) / 2;
      distance += by * by;
    }
    // Kept in order, nearest first.
    std::size_t place = std::min(judged, JUDGES - 1);
    if (judged == JUDGES && distance >= nearest[place].first) continue;
    for (; place > 0 && nearest[place - 1].first > distance; --place) nearest[place] = nearest[place - 1];
    nearest[place] = {distance, near[at]};
    judged = std::min(judged + 1, JUDGES);
  }
  std::array<std::uint8_t, JUDGES> judges{};
  for (std::size_t at = 0; at < judged; ++at) judges[at] = nearest[at].second;
  return keepUndominated({near, count}, {judges.data(), judged});
}

// The difference |x - e|^2 - |x - f|^2 over the cell as the first-order
// model of the roots gives it: linear in the components, off by no more
// than what the rest can add, widened by what single precision may round,
// and divided by the two, so that beyond 1 either way it tells.
NearestCells::Plane NearestCells::planeOf(const CellBounds& bounds, std::uint8_t e, std::uint8_t f,
                                          const std::array<int, 3>& low, const std::array<int, 3>& high) const {
  const Term& x = terms_[f];
  const Term& y = terms_[e];
  double w[3], off = 0, value = y.square - x.square;
  for (std::size_t k = 0; k < 3; ++k) {
    w[k] = x.linear[k] - y.linear[k];
    off += std::abs(w[k]) * bounds.rest[k];
    value += 2 * w[k] * bounds.centre[k];
  }
  double a[4] = {value, 0, 0, 0}, size = 0;
  for (std::size_t j = 0; j < 3; ++j) {
    for (std::size_t k = 0; k < 3; ++k) a[j + 1] += 2 * w[k] * bounds.slope[k][j];
    a[0] -= a[j + 1] * (low[j] + high[j]) / 2.0;
    size += 255 * std::abs(a[j + 1]);
  }
  size += std::abs(a[0]);
  // The rest as CellBounds::of() widens it, the slack of nearerThroughout(), and
  // a few units of single precision of the largest terms.
  const double band = (2 * off * (1 + 1e-9) + 1e-9) + 1e-9 + 4e-6 * size;
  Plane plane{};
  for (std::size_t at = 0; at < 4; ++at) plane.p[at] = static_cast<float>(a[at] / band);
  return plane;
}

// Whether `f` is nearer than `e` to every colour of the cell: the least of
// |x - e|^2 - |x - f|^2 = 2 x . (f - e) + |e|^2 - |f|^2 is above 0, x the
// colour in the space measured, which in Oklab is the second matrix times
// the roots.
bool NearestCells::nearerThroughout(const CellBounds& bounds, std::uint8_t f, std::uint8_t e) const {
  const Term& x = terms_[f];
  const Term& y = terms_[e];
  double w[3];
  for (std::size_t axis = 0; axis < 3; ++axis) w[axis] = x.linear[axis] - y.linear[axis];
  // In Oklab what the rounding may have moved, the distances being at most about 1.
  const double slack = distance_ == Distance::RGB ? 0 : 1e-9;
  return 2 * bounds.least(w) + y.square - x.square > slack;
}

}  // namespace ombrett
