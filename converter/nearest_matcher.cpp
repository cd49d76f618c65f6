#include "converter/nearest_matcher.h"

#include <algorithm>
#include <cmath>
#ifdef __SSE2__
#include <emmintrin.h>
#endif
#include <limits>
#include <system_error>

namespace ombrett {
namespace {

// Single precision is trusted to tell two entries apart only when their
// distances differ by more than this; its errors are far smaller.
constexpr float OKLAB_MARGIN = 1e-5f;
// The corners' cube roots in single precision, widened by this so that the
// box still holds every colour of the cell.
constexpr double ROOT_PAD = 1e-5;
// Cells a side, as a power of two: fine enough that most hold one entry,
// coarse enough to be made in a few milliseconds.
constexpr int RGB_BITS = 5;
// Oklab cells cost more to make: finer ones only where threads make them.
constexpr int OKLAB_BITS = 5;
constexpr int OKLAB_BITS_ON_THREADS = 6;

double nearestSquared(double value, double low, double high) {
  const double gap = std::max(std::max(low - value, value - high), 0.0);
  return gap * gap;
}

double farthestSquared(double value, double low, double high) {
  const double gap = std::max(value - low, high - value);
  return gap * gap;
}

constexpr double M1[3][3] = {{0.4122214708, 0.5363325363, 0.0514459929},
                             {0.2119034982, 0.6806995451, 0.1073969566},
                             {0.0883024619, 0.2817188376, 0.6299787005}};
constexpr double M2[3][3] = {{0.2104542553, 0.7936177850, -0.0040720468},
                             {1.9779984951, -2.4285922050, 0.4505937099},
                             {0.0259040371, 0.7827717662, -0.8086757660}};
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

// The cube roots of the cone responses of a colour, in single precision.
std::array<double, 3> rootResponses(int red, int green, int blue) {
  const std::uint8_t rgb[3] = {std::uint8_t(red), std::uint8_t(green), std::uint8_t(blue)};
  const Lab<float> lab = oklabFast(rgb);
  // Undo the last matrix: l', m' and s' from L, a and b.
  return {lab.l + 0.3963377774 * lab.a + 0.2158037573 * lab.b, lab.l - 0.1055613458 * lab.a - 0.0638541728 * lab.b,
          lab.l - 0.0894841775 * lab.a - 1.2914855480 * lab.b};
}

}  // namespace

NearestMatcher::NearestMatcher(const Palette& palette, Distance distance, Threads* threads, int count)
    : distance_(distance),
      bits_(distance == Distance::RGB         ? RGB_BITS
            : threads != nullptr && count > 1 ? OKLAB_BITS_ON_THREADS
                                              : OKLAB_BITS),
      shift_(8 - bits_),
      cells_(std::size_t{1} << (3 * bits_)),
      four_(cells_.size()) {
  std::vector<std::uint8_t> distinct;
  for (int entry = 0; entry < palette.entries; ++entry) {
    const std::uint8_t* colour = palette.colours.data() + std::size_t{3} * static_cast<std::size_t>(entry);
    lanes_[static_cast<std::size_t>(entry)] = {colour[0], colour[1], colour[2], 0};
    labFast_.push_back(oklabFast(colour));
    lab_.push_back(oklab(colour));
    const Lab<double>& lab = lab_.back();
    point_.push_back(distance == Distance::RGB
                         ? std::array<double, 3>{double(colour[0]), double(colour[1]), double(colour[2])}
                         : std::array<double, 3>{lab.l, lab.a, lab.b});
    // A later entry of an earlier one's colour is never the lowest nearest.
    const auto earlier = lanes_.begin() + entry;
    if (std::find(lanes_.begin(), earlier, *earlier) == earlier) {
      distinct.push_back(static_cast<std::uint8_t>(entry));
    }
  }
  if (threads == nullptr || count < 2 || distinct.size() < 2) {
    Arena arena;
    refine(arena, 0, {0, 0, 0}, distinct);
    candidates_ = std::move(arena.candidates);
    return;
  }
  buildOnThreads(*threads, count, distinct);
}

// The eight halves of the cube a side are made apart, on up to `count`
// threads, each into its own list of candidates; the lists are then joined
// and each cell's start moved by where its list landed.
void NearestMatcher::buildOnThreads(Threads& threads, int count, std::span<const std::uint8_t> distinct) {
  std::array<Arena, 8> arenas;
  const auto makeOctants = [&](int first) {
    for (int octant = first; octant < 8; octant += count) {
      refine(arenas[static_cast<std::size_t>(octant)], 1, octantAt(octant), distinct);
    }
  };
  {
    std::vector<std::jthread> workers;
    int started = 1;
    for (; started < std::min(count, 8); ++started) {
      try {
        workers.push_back(threads.start([&makeOctants, started](const std::stop_token&) { makeOctants(started); }));
      } catch (const std::system_error&) {
        break;
      }
    }
    // What no thread took, this one makes; the workers are joined here.
    for (int first = started; first < std::min(count, 8); ++first) makeOctants(first);
    makeOctants(0);
  }
  const int half = 1 << (bits_ - 1);
  for (int octant = 0; octant < 8; ++octant) {
    const auto base = static_cast<std::uint32_t>(candidates_.size());
    const std::vector<std::uint8_t>& list = arenas[static_cast<std::size_t>(octant)].candidates;
    candidates_.insert(candidates_.end(), list.begin(), list.end());
    const std::array<int, 3> at = octantAt(octant);
    for (int r = at[0] * half; r < (at[0] + 1) * half; ++r) {
      for (int g = at[1] * half; g < (at[1] + 1) * half; ++g) {
        const std::size_t row = static_cast<std::size_t>(r) << (2 * bits_) | static_cast<std::size_t>(g) << bits_;
        for (int b = at[2] * half; b < (at[2] + 1) * half; ++b)
          cells_[row | static_cast<std::size_t>(b)] += base << COUNT_BITS;
      }
    }
  }
}

// The cell `at` of level `level` (2^level cells a side) keeps those of its
// parent's candidates that can be nearest within it, then passes them on.
void NearestMatcher::refine(Arena& arena, int level, const std::array<int, 3>& at,
                            std::span<const std::uint8_t> parent) {
  const int side = 256 >> level;
  const std::array<int, 3> low = {at[0] * side, at[1] * side, at[2] * side};
  const std::array<int, 3> high = {low[0] + side - 1, low[1] + side - 1, low[2] + side - 1};
  if (arena.scratch.empty()) arena.scratch.resize(static_cast<std::size_t>(bits_ + 1) * PALETTE_ENTRIES);
  std::uint8_t* room = arena.scratch.data() + static_cast<std::size_t>(level) * PALETTE_ENTRIES;
  const std::span<const std::uint8_t> kept = parent.size() == 1 ? parent : keptFor(boxOf(low, high), parent, room);
  if (level < bits_ && kept.size() > 1) {
    for (int child = 0; child < 8; ++child) {
      refine(arena, level + 1, {2 * at[0] + (child >> 2), 2 * at[1] + (child >> 1 & 1), 2 * at[2] + (child & 1)}, kept);
    }
    return;
  }
  // One entry, or the finest cells: every finest cell within takes the list.
  const auto first = static_cast<std::uint32_t>(arena.candidates.size());
  arena.candidates.insert(arena.candidates.end(), kept.begin(), kept.end());
  const std::uint32_t cell = first << COUNT_BITS | static_cast<std::uint32_t>(kept.size());
  // Entry bytes that fall where they should rise mark a cell of more than four.
  std::uint32_t four = 1;
  if (kept.size() <= 4) {
    four = 0;
    for (std::size_t slot = 0; slot < 4; ++slot)
      four |= std::uint32_t{kept[std::min(slot, kept.size() - 1)]} << (8 * slot);
  }
  const int span = 1 << (bits_ - level);
  for (int r = 0; r < span; ++r) {
    for (int g = 0; g < span; ++g) {
      const std::size_t row = (static_cast<std::size_t>(at[0] * span + r) << (2 * bits_)) |
                              (static_cast<std::size_t>(at[1] * span + g) << bits_);
      const auto start = static_cast<std::ptrdiff_t>(row + static_cast<std::size_t>(at[2] * span));
      std::fill_n(cells_.begin() + start, span, cell);
      std::fill_n(four_.begin() + start, span, four);
    }
  }
}

NearestMatcher::Box NearestMatcher::boxOf(const std::array<int, 3>& low, const std::array<int, 3>& high) const {
  Box box{};
  if (distance_ == Distance::RGB) {
    for (int axis = 0; axis < 3; ++axis) {
      box.low[axis] = low[axis];
      box.high[axis] = high[axis];
    }
    return box;
  }
  // The cone responses, and so their roots, are least at the low corner and
  // greatest at the high one; L, a and b are then linear in the roots.
  const std::array<double, 3> from = rootResponses(low[0], low[1], low[2]);
  const std::array<double, 3> to = rootResponses(high[0], high[1], high[2]);
  for (int axis = 0; axis < 3; ++axis) {
    for (int root = 0; root < 3; ++root) {
      const double a = M2[axis][root] * (from[root] - ROOT_PAD), b = M2[axis][root] * (to[root] + ROOT_PAD);
      box.low[axis] += std::min(a, b);
      box.high[axis] += std::max(a, b);
    }
  }
  tighten(box, low, high);
  return box;
}

// Narrows an Oklab box by a second bound on the cell's colours: the
// first-order expansion about the centre, whose range over the cell is
// exact, widened by what the second derivatives can add. Where the cell
// holds black or the transfer's knee, the box stays as it is.
void NearestMatcher::tighten(Box& box, const std::array<int, 3>& low, const std::array<int, 3>& high) const {
  double response[3] = {0, 0, 0};  // at the low corner: the least in the cell
  for (int k = 0; k < 3; ++k) {
    for (int j = 0; j < 3; ++j) response[k] += M1[k][j] * linear(2 * low[j]);
    if (response[k] < 1e-6) return;
  }
  int centre[3];  // twice the centre's value
  double half[3];
  for (int j = 0; j < 3; ++j) {
    if (low[j] < KNEE + 1 && high[j] > KNEE - 1) return;
    centre[j] = low[j] + high[j];
    half[j] = (high[j] - low[j]) / 2.0;
  }
  double root[3], slope[3][3], rest[3];  // by response: its root, gradient, remainder bound
  for (int k = 0; k < 3; ++k) {
    double u = 0;
    for (int j = 0; j < 3; ++j) u += M1[k][j] * linear(centre[j]);
    root[k] = std::cbrt(u);
    for (int j = 0; j < 3; ++j) slope[k][j] = M1[k][j] * linearSlope(centre[j]) / (3 * root[k] * root[k]);
    // The second derivatives of the root at their greatest in the cell.
    const double least = std::cbrt(response[k]);
    rest[k] = 0;
    for (int i = 0; i < 3; ++i) {
      for (int j = 0; j < 3; ++j) {
        double bend = 2.0 / 9.0 / (least * least * least * least * least) * M1[k][i] * linearSlope(2 * high[i]) *
                      M1[k][j] * linearSlope(2 * high[j]);
        if (i == j) bend += M1[k][j] * linearBend(2 * high[j]) / (3 * least * least);
        rest[k] += bend * half[i] * half[j] / 2;
      }
    }
  }
  for (int axis = 0; axis < 3; ++axis) {
    double value = 0, reach = 0;
    for (int k = 0; k < 3; ++k) {
      value += M2[axis][k] * root[k];
      reach += std::abs(M2[axis][k]) * rest[k];
    }
    for (int j = 0; j < 3; ++j) {
      double gradient = 0;
      for (int k = 0; k < 3; ++k) gradient += M2[axis][k] * slope[k][j];
      reach += std::abs(gradient) * half[j];
    }
    reach = reach * (1 + 1e-9) + 1e-9;  // and the rounding
    box.low[axis] = std::max(box.low[axis], value - reach);
    box.high[axis] = std::min(box.high[axis], value + reach);
  }
}

// An entry can be nearest to some colour in the box only if its nearest
// point of the box is no farther than the farthest point of the box is
// from some entry: every other entry is dropped, ties kept.
std::span<const std::uint8_t> NearestMatcher::keptFor(const Box& box, std::span<const std::uint8_t> parent,
                                                      std::uint8_t* room) const {
  double bound = std::numeric_limits<double>::infinity();
  for (const std::uint8_t entry : parent) {
    double farthest = 0;
    for (int axis = 0; axis < 3; ++axis)
      farthest += farthestSquared(point_[entry][axis], box.low[axis], box.high[axis]);
    bound = std::min(bound, farthest);
  }
  std::size_t kept = 0;
  for (const std::uint8_t entry : parent) {
    double nearest = 0;
    for (int axis = 0; axis < 3; ++axis) nearest += nearestSquared(point_[entry][axis], box.low[axis], box.high[axis]);
    if (nearest <= bound) room[kept++] = entry;
  }
  return {room, kept};
}

int NearestMatcher::nearestRgbOfMany(const std::uint8_t* pixel, std::uint32_t cell) const {
  const std::uint8_t* at = candidates_.data() + (cell >> COUNT_BITS);
  const std::uint8_t* end = at + (cell & COUNT_MASK);
  std::uint32_t least = std::numeric_limits<std::uint32_t>::max();
  for (; at != end; ++at) least = std::min(least, rgbKey(pixel, *at));
  return static_cast<int>(least & 0xff);
}

int NearestMatcher::nearestOklab(const std::uint8_t* pixel, std::uint32_t cell) const {
  const std::uint8_t* from = candidates_.data() + (cell >> COUNT_BITS);
  const std::uint8_t* to = from + (cell & COUNT_MASK);
  const Lab<float> lab = oklabFast(pixel);
  int best = *from;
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
  return settleOklab(pixel, from, to);
}

int NearestMatcher::settleOklab(const std::uint8_t* pixel, const std::uint8_t* from, const std::uint8_t* to) const {
  const Lab<double> lab = oklab(pixel);
  int best = *from;
  double bestDistance = std::numeric_limits<double>::max();
  for (const std::uint8_t* at = from; at != to; ++at) {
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
  if (!table_.empty()) {
    const std::uint8_t* table = table_.data();
    for (; pixels != end; pixels += 3) *out++ = table[std::size_t{pixels[0]} << 16 | pixels[1] << 8 | pixels[2]];
    return out;
  }
  if (distance_ == Distance::RGB) return matchRgb(pixels, end, out);
  for (; pixels != end; pixels += 3) *out++ = static_cast<std::uint8_t>(nearest(pixels));
  return out;
}

void NearestMatcher::prepareTable(Threads& threads, int count) {
  table_.resize(std::size_t{1} << 24);
  const int cells = 1 << bits_;
  std::vector<std::jthread> workers;
  try {
    for (int part = 1; part < count; ++part) {
      const int from = cells * part / count, to = cells * (part + 1) / count;
      workers.push_back(threads.start([this, from, to](const std::stop_token&) { fillTable(from, to); }));
    }
  } catch (const std::system_error&) {
    // Refused more threads: this one makes what is left.
    const int from = cells * static_cast<int>(workers.size() + 1) / count;
    fillTable(from, cells);
  }
  fillTable(0, cells / count);
  // The workers are joined as they go, before the table is read.
}

void NearestMatcher::fillTable(int from, int to) {
  const int side = 1 << shift_;
  for (int red = from * side; red < to * side; red += side) {
    for (int green = 0; green < 256; green += side) {
      for (int blue = 0; blue < 256; blue += side) {
        const std::uint8_t corner[3] = {std::uint8_t(red), std::uint8_t(green), std::uint8_t(blue)};
        const std::uint32_t cell = cells_[cellOf(corner)];
        const bool one = (cell & COUNT_MASK) == 1;
        for (int r = red; r < red + side; ++r) {
          for (int g = green; g < green + side; ++g) {
            std::uint8_t* row = table_.data() + (std::size_t(r) << 16 | std::size_t(g) << 8 | std::size_t(blue));
            if (one) {
              std::fill_n(row, side, candidates_[cell >> COUNT_BITS]);
              continue;
            }
            for (int b = 0; b < side; ++b) {
              const std::uint8_t colour[3] = {std::uint8_t(r), std::uint8_t(g), std::uint8_t(blue + b)};
              row[b] = static_cast<std::uint8_t>(distance_ == Distance::RGB ? nearestRgb(colour, cellOf(colour))
                                                                            : nearestOklab(colour, cell));
            }
          }
        }
      }
    }
  }
}

#ifdef __SSE2__

namespace {

// The least of four keys, in every lane.
// The lesser of two keys in each lane (the processors of every x86-64 have
// no 32-bit minimum of their own).
__m128i lesser(__m128i one, __m128i other) {
  const __m128i less = _mm_cmplt_epi32(other, one);
  return _mm_or_si128(_mm_and_si128(less, other), _mm_andnot_si128(less, one));
}

// The least of four keys, in every lane: the halves, then the pairs.
__m128i leastOfFour(__m128i key) {
  key = lesser(key, _mm_shuffle_epi32(key, 0x4E));
  return lesser(key, _mm_shuffle_epi32(key, 0xB1));
}

}  // namespace

std::uint8_t* NearestMatcher::matchRgb(const std::uint8_t* pixels, const std::uint8_t* end, std::uint8_t* out) const {
  const auto lane = [this](std::uint32_t entry) {
    return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(lanes_[entry].data()));
  };
  const __m128i zero = _mm_setzero_si128();
  for (; pixels != end; pixels += 3) {
    const std::size_t at = cellOf(pixels);
    const std::uint32_t four = four_[at];
    if ((four & 0xff) > (four >> 8 & 0xff)) [[unlikely]] {
      *out++ = static_cast<std::uint8_t>(nearestRgbOfMany(pixels, cells_[at]));
      continue;
    }
    const auto packed = static_cast<long long>(std::uint64_t{pixels[0]} | std::uint64_t{pixels[1]} << 16 |
                                               std::uint64_t{pixels[2]} << 32);
    const __m128i pixel = _mm_set1_epi64x(packed);
    // Differences from two candidates a register, squared and summed in pairs.
    const __m128i low = _mm_sub_epi16(pixel, _mm_unpacklo_epi64(lane(four & 0xff), lane(four >> 8 & 0xff)));
    const __m128i high = _mm_sub_epi16(pixel, _mm_unpacklo_epi64(lane(four >> 16 & 0xff), lane(four >> 24)));
    __m128i lowSums = _mm_madd_epi16(low, low);
    __m128i highSums = _mm_madd_epi16(high, high);
    lowSums = _mm_add_epi32(lowSums, _mm_shuffle_epi32(lowSums, 0xB1));
    highSums = _mm_add_epi32(highSums, _mm_shuffle_epi32(highSums, 0xB1));
    const __m128i distances =
        _mm_castps_si128(_mm_shuffle_ps(_mm_castsi128_ps(lowSums), _mm_castsi128_ps(highSums), 0x88));
    // Each distance with its entry below it: the least is the nearest entry,
    // of equals the lowest.
    const __m128i entries =
        _mm_unpacklo_epi16(_mm_unpacklo_epi8(_mm_cvtsi32_si128(static_cast<int>(four)), zero), zero);
    const __m128i keys = _mm_or_si128(_mm_slli_epi32(distances, 8), entries);
    *out++ = static_cast<std::uint8_t>(_mm_cvtsi128_si32(leastOfFour(keys)));
  }
  return out;
}

#else

std::uint8_t* NearestMatcher::matchRgb(const std::uint8_t* pixels, const std::uint8_t* end, std::uint8_t* out) const {
  for (; pixels != end; pixels += 3) *out++ = static_cast<std::uint8_t>(nearestRgb(pixels, cellOf(pixels)));
  return out;
}

#endif

}  // namespace ombrett
