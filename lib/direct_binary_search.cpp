#include "direct_binary_search.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <functional>
#include <numbers>

namespace ombrett {
namespace {

// sRGB (D65) to CIE XYZ, and XYZ to the opponent planes of Poirson and
// Wandell.
constexpr double RGB_TO_XYZ[3][3] = {{0.4124, 0.3576, 0.1805}, {0.2126, 0.7152, 0.0722}, {0.0193, 0.1192, 0.9505}};
constexpr double XYZ_TO_OPPONENT[3][3] = {{0.279, 0.72, -0.107}, {-0.449, 0.29, -0.077}, {0.086, -0.59, 0.501}};
// Zhang and Wandell's Gaussians exp(-r^2 / s^2) by plane: weight and spread
// in degrees. Luminance's third, negative and degrees wide, weighs only on
// the mean over far more than a blur's reach: it is left out but for its
// share of the plane's gain.
constexpr double LUMINANCE_SURROUND = -0.108;
struct Gaussian {
  double weight, spread;
};
constexpr Gaussian SPREADS[3][2] = {{{0.921, 0.0283}, {0.105, 0.133}},   // luminance
                                    {{0.531, 0.0392}, {0.330, 0.494}},   // red-green
                                    {{0.488, 0.0536}, {0.371, 0.386}}};  // blue-yellow
// The widest spread blurred by taps, in pixels, and the taps' widest
// reach: a wider Gaussian blurs the picture and its error at its full
// spread (by boxes), but a change's own sight, kept up to date through a
// pass, takes it cut to the widest, nearly flat over the reach: at its
// true, far lower middle, the changes of a pass would all chase the wide
// error seen at its start, and overshoot it.
constexpr double WIDEST_SPREAD = 6.0;
constexpr int MOST_RADIUS = 3;
// The passes over a band: one from each start, then those from the best;
// later passes change little.
constexpr int PASSES = 3;
constexpr int STARTS = 3;
constexpr int TILE_COLUMNS = 64;  // at least, a strip searched on one thread
constexpr int TRIAL_PASSES = 1;
// Below this CIELAB distance the error seen weighs as its square, above
// it as the distance itself.
constexpr double LEAST_DISTANCE = 2.0;
constexpr int PERIOD = 256;  // of the blur's taps' making
constexpr std::size_t BAND_PIXELS = std::size_t{512} << 10;
constexpr std::size_t NEARBY = 8;      // the nearest other entries a pixel tries
constexpr std::size_t ALL_UP_TO = 16;  // a palette this small is tried whole
constexpr double GREY = 0.2;           // the light CIELAB's weights are taken at

using Matrix = std::array<std::array<double, 3>, 3>;

Matrix inverse(const double m[3][3]) {
  const double det = m[0][0] * (m[1][1] * m[2][2] - m[1][2] * m[2][1]) -
                     m[0][1] * (m[1][0] * m[2][2] - m[1][2] * m[2][0]) +
                     m[0][2] * (m[1][0] * m[2][1] - m[1][1] * m[2][0]);
  Matrix out{};
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 3; ++c) {
      const int r1 = (c + 1) % 3, r2 = (c + 2) % 3, c1 = (r + 1) % 3, c2 = (r + 2) % 3;
      out[static_cast<std::size_t>(r)][static_cast<std::size_t>(c)] =
          (m[r1][c1] * m[r2][c2] - m[r1][c2] * m[r2][c1]) / det;
    }
  }
  return out;
}

// CIELAB's slope of f(t) = cbrt(t), with its straight part below (6/29)^3.
double labSlope(double t) {
  constexpr double EDGE = 6.0 / 29;
  return t > EDGE * EDGE * EDGE ? std::pow(t, -2.0 / 3) / 3 : 1 / (3 * EDGE * EDGE);
}

}  // namespace

// The planes' product weights at a colour (in XYZ): how far CIELAB moves for
// a change in them there, M = J^T J with J the slope of CIELAB in the
// planes, scaled so that a mid grey's luminance weighs 1.
std::array<std::array<double, 3>, 3> planeWeights(const std::array<double, 3>& xyz) {
  static const Matrix toXyz = inverse(XYZ_TO_OPPONENT);
  double white[3];
  for (int r = 0; r < 3; ++r) white[r] = RGB_TO_XYZ[r][0] + RGB_TO_XYZ[r][1] + RGB_TO_XYZ[r][2];
  // L = 116 fy - 16, a = 500 (fx - fy), b = 200 (fy - fz).
  const double fx = labSlope(xyz[0] / white[0]) / white[0] / labSlope(GREY);
  const double fy = labSlope(xyz[1] / white[1]) / white[1] / labSlope(GREY);
  const double fz = labSlope(xyz[2] / white[2]) / white[2] / labSlope(GREY);
  const double lab[3][3] = {{0, 116 * fy, 0}, {500 * fx, -500 * fy, 0}, {0, 200 * fy, -200 * fz}};
  double jacobian[3][3];
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 3; ++c) {
      jacobian[r][c] = 0;
      for (int k = 0; k < 3; ++k)
        jacobian[r][c] += lab[r][k] * toXyz[static_cast<std::size_t>(k)][static_cast<std::size_t>(c)];
    }
  }
  Matrix m{};
  for (std::size_t k = 0; k < 3; ++k) {
    for (std::size_t l = 0; l < 3; ++l) {
      for (std::size_t r = 0; r < 3; ++r) m[k][l] += jacobian[r][k] * jacobian[r][l];
    }
  }
  for (auto& row : m) {
    for (double& v : row) v /= 116.0 * 116.0;
  }
  return m;
}

namespace {

const Matrix& opponentToXyz() {
  static const Matrix matrix = inverse(XYZ_TO_OPPONENT);
  return matrix;
}

// CIELAB (in 116ths) of a colour in the opponent planes, and with `slope`
// the slopes of its f by component.
std::array<float, 3> labOf(const float* opponent, float* slope = nullptr) {
  constexpr float WHITE[3] = {0.9505F, 1.0F, 1.089F};
  constexpr float EDGE = 6.0F / 29;
  const Matrix& toXyz = opponentToXyz();
  float f[3];
  for (std::size_t r = 0; r < 3; ++r) {
    const auto t =
        static_cast<float>(toXyz[r][0] * opponent[0] + toXyz[r][1] * opponent[1] + toXyz[r][2] * opponent[2]) /
        WHITE[r];
    if (t > EDGE * EDGE * EDGE) {
      f[r] = std::cbrt(t);
      if (slope != nullptr) slope[r] = 1 / (3 * f[r] * f[r]) / WHITE[r];
    } else {
      f[r] = t / (3 * EDGE * EDGE) + 4.0F / 29;
      if (slope != nullptr) slope[r] = 1 / (3 * EDGE * EDGE) / WHITE[r];
    }
  }
  return {f[1], 500.0F / 116 * (f[0] - f[1]), 200.0F / 116 * (f[1] - f[2])};
}

// How a blurred result `seen` looks beside the blurred original, whose
// CIELAB is `original` (both in the opponent planes): their CIELAB
// distance, and, taken as straight about the result, the planes' weights
// there and the error in the planes that makes that CIELAB difference, in
// 116ths of CIELAB's units.
struct Sight {
  std::array<float, 9> metric;
  std::array<float, 3> error;
  float distance;
};
Sight sightOf(const float* seen, const std::array<float, 3>& original) {
  const Matrix& toXyz = opponentToXyz();
  float slope[3];
  const std::array<float, 3> lab = labOf(seen, slope);
  const float jacobianXyz[3][3] = {{0, slope[1], 0},
                                   {500.0F / 116 * slope[0], -500.0F / 116 * slope[1], 0},
                                   {0, 200.0F / 116 * slope[1], -200.0F / 116 * slope[2]}};
  float jacobian[3][3];
  for (std::size_t r = 0; r < 3; ++r) {
    for (std::size_t c = 0; c < 3; ++c) {
      jacobian[r][c] = static_cast<float>(jacobianXyz[r][0] * toXyz[0][c] + jacobianXyz[r][1] * toXyz[1][c] +
                                          jacobianXyz[r][2] * toXyz[2][c]);
    }
  }
  Sight sight{};
  for (std::size_t k = 0; k < 3; ++k) {
    for (std::size_t l = 0; l < 3; ++l) {
      for (std::size_t r = 0; r < 3; ++r) sight.metric[3 * k + l] += jacobian[r][k] * jacobian[r][l];
    }
  }
  const float dl = lab[0] - original[0], da = lab[1] - original[1], db = lab[2] - original[2];
  sight.distance = 116 * std::sqrt(dl * dl + da * da + db * db);
  const float dy = dl / slope[1];
  const float dx = (da * 116 / 500 + slope[1] * dy) / slope[0];
  const float dz = (slope[1] * dy - db * 116 / 200) / slope[2];
  for (std::size_t k = 0; k < 3; ++k) {
    sight.error[k] =
        static_cast<float>(XYZ_TO_OPPONENT[k][0] * dx + XYZ_TO_OPPONENT[k][1] * dy + XYZ_TO_OPPONENT[k][2] * dz);
  }
  return sight;
}

double linearOf(std::uint8_t value) {
  const double c = value / 255.0;
  return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
}

// Linear light in 4095ths to its nearest 8-bit sRGB value.
constexpr int LINEAR_STEPS = 4095;
const std::vector<std::uint8_t>& encodedBytes() {
  static const std::vector<std::uint8_t> table = [] {
    std::vector<std::uint8_t> bytes(LINEAR_STEPS + 1);
    for (int at = 0; at <= LINEAR_STEPS; ++at) {
      const double linear = static_cast<double>(at) / LINEAR_STEPS;
      const double c = linear <= 0.0031308 ? 12.92 * linear : 1.055 * std::pow(linear, 1 / 2.4) - 0.055;
      bytes[static_cast<std::size_t>(at)] = static_cast<std::uint8_t>(std::clamp(std::lround(c * 255), 0L, 255L));
    }
    return bytes;
  }();
  return table;
}

const std::array<float, 256>& linearTable() {
  static const std::array<float, 256> table = [] {
    std::array<float, 256> values{};
    for (int v = 0; v < 256; ++v)
      values[static_cast<std::size_t>(v)] = static_cast<float>(linearOf(static_cast<std::uint8_t>(v)));
    return values;
  }();
  return table;
}

}  // namespace

std::array<double, 3> opponentOf(const std::array<double, 3>& linear) {
  std::array<double, 3> xyz{}, out{};
  for (std::size_t r = 0; r < 3; ++r) {
    for (std::size_t c = 0; c < 3; ++c) xyz[r] += RGB_TO_XYZ[r][c] * linear[c];
  }
  for (std::size_t r = 0; r < 3; ++r) {
    for (std::size_t c = 0; c < 3; ++c) out[r] += XYZ_TO_OPPONENT[r][c] * xyz[c];
  }
  return out;
}

namespace {

// A Gaussian blur of spread `s` as 2 * radius + 1 taps summing to 1,
// taken from its frequency response, exp(-pi^2 s^2 f^2), on a long period:
// sampled in space instead, a Gaussian narrower than a pixel would blur
// far less than the eye does.
std::vector<float> gaussianTaps(double s, int radius) {
  const auto side = 2 * static_cast<std::size_t>(radius) + 1;
  double total = 0;
  std::vector<double> taps(side);
  for (int x = -radius; x <= radius; ++x) {
    double sum = 0;
    for (int f = -PERIOD / 2; f < PERIOD / 2; ++f) {
      const double frequency = static_cast<double>(f) / PERIOD;
      sum += std::exp(-std::pow(M_PI * s * frequency, 2)) * std::cos(2 * M_PI * frequency * x);
    }
    const int tap = x + radius;
    taps[static_cast<std::size_t>(tap)] = sum;
    total += sum;
  }
  std::vector<float> out(side);
  for (std::size_t at = 0; at < side; ++at) out[at] = static_cast<float>(taps[at] / total);
  return out;
}

// sum_p a(p) b(p + d) of two blurs of 2 * radius + 1 a side, for d of up
// to `reach` each way, row by row.
std::vector<float> correlationOf(const std::vector<double>& a, const std::vector<double>& b, int radius, int reach) {
  const int wide = 2 * reach + 1;
  std::vector<float> out(static_cast<std::size_t>(wide) * wide, 0);
  for (int dy = -reach; dy <= reach; ++dy) {
    for (int dx = -reach; dx <= reach; ++dx) {
      double sum = 0;
      for (int y = -radius; y <= radius; ++y) {
        const int y2 = y + dy;
        if (y2 < -radius || y2 > radius) continue;
        for (int x = -radius; x <= radius; ++x) {
          const int x2 = x + dx;
          if (x2 < -radius || x2 > radius) continue;
          const int from = (y + radius) * (2 * radius + 1) + x + radius;
          const int to = (y2 + radius) * (2 * radius + 1) + x2 + radius;
          sum += a[static_cast<std::size_t>(from)] * b[static_cast<std::size_t>(to)];
        }
      }
      const int at = (dy + reach) * wide + dx + reach;
      out[static_cast<std::size_t>(at)] = static_cast<float>(sum);
    }
  }
  return out;
}

// The product of two planes' blurs, h_k h_l, of unit sum: a sum of
// separable parts, each the product of a part of each.
std::vector<EyeModel::Part> overlapOf(const std::vector<EyeModel::Part>& a, const std::vector<EyeModel::Part>& b) {
  std::vector<EyeModel::Part> out;
  double total = 0;
  for (const EyeModel::Part& p : a) {
    for (const EyeModel::Part& q : b) {
      EyeModel::Part part{p.weight * q.weight, {}};
      double sum = 0;
      for (std::size_t at = 0; at < p.taps.size(); ++at) {
        part.taps.push_back(p.taps[at] * q.taps[at]);
        sum += static_cast<double>(part.taps.back());
      }
      // The part's taps of unit sum, their sum squared in its weight.
      for (float& tap : part.taps) tap = static_cast<float>(tap / sum);
      part.weight *= sum * sum;
      total += part.weight;
      out.push_back(std::move(part));
    }
  }
  for (EyeModel::Part& part : out) part.weight /= total;
  return out;
}

// The radii of three boxes whose blur in turn is nearest a Gaussian of
// `deviation` pixels (boxes of two sizes, the smaller first).
std::vector<int> boxRadii(double deviation) {
  constexpr int BOXES = 3;
  const double variance = deviation * deviation;
  auto lower = static_cast<int>(std::floor(std::sqrt(12 * variance / BOXES + 1)));
  if (lower % 2 == 0) --lower;
  const auto smaller = static_cast<int>(
      std::lround((12 * variance - BOXES * lower * lower - 4 * BOXES * lower - 3 * BOXES) / (-4.0 * lower - 4)));
  std::vector<int> radii;
  radii.reserve(BOXES);
  for (int box = 0; box < BOXES; ++box) radii.push_back(box < smaller ? (lower - 1) / 2 : (lower + 1) / 2);
  return radii;
}

// A box of 2 * radius + 1 along a line of `size` values `step` apart, in
// place (`spare` holds `size`), nothing beyond its ends (as beyond the
// narrow blurs' and by transparent pixels); its running sum in double, so
// that its order and so its result are fixed.
void boxAlong(float* line, float* spare, int size, std::ptrdiff_t step, int radius) {
  const double scale = 1.0 / (2 * radius + 1);
  const auto value = [&](int at) { return at >= 0 && at < size ? static_cast<double>(line[at * step]) : 0.0; };
  double sum = 0;
  for (int d = -radius; d <= radius; ++d) sum += value(d);
  for (int x = 0; x < size; ++x) {
    spare[x] = static_cast<float>(sum * scale);
    sum += value(x + radius + 1) - value(x - radius);
  }
  for (int x = 0; x < size; ++x) line[x * step] = spare[x];
}

// The same down `rows` rows of `columns` values, rows `stride` apart, all
// the columns at once.
void boxDown(float* plane, int columns, int rows, std::ptrdiff_t stride, int radius) {
  const double scale = 1.0 / (2 * radius + 1);
  std::vector<double> sum(static_cast<std::size_t>(columns), 0);
  std::vector<float> spare(static_cast<std::size_t>(columns) * static_cast<std::size_t>(rows));
  const auto add = [&](int y, double sign) {
    if (y < 0 || y >= rows) return;
    const float* from = plane + y * stride;
    for (int x = 0; x < columns; ++x) sum[static_cast<std::size_t>(x)] += sign * from[x];
  };
  for (int d = -radius; d <= radius; ++d) add(d, 1);
  for (int y = 0; y < rows; ++y) {
    float* to = spare.data() + static_cast<std::ptrdiff_t>(y) * columns;
    for (int x = 0; x < columns; ++x) to[x] = static_cast<float>(sum[static_cast<std::size_t>(x)] * scale);
    add(y + radius + 1, 1);
    add(y - radius, -1);
  }
  for (int y = 0; y < rows; ++y)
    std::copy_n(spare.data() + static_cast<std::ptrdiff_t>(y) * columns, columns, plane + y * stride);
}

}  // namespace

EyeModel::EyeModel(int ppd) {
  const double widest = WIDEST_SPREAD;
  double spreadMost = 0;
  for (const auto& plane : SPREADS) {
    for (const Gaussian& g : plane) spreadMost = std::max(spreadMost, std::min(g.spread * ppd, widest));
  }
  radius = std::clamp(static_cast<int>(std::ceil(2 * spreadMost)), 1, MOST_RADIUS);
  reach = 2 * radius;
  const auto side = 2 * static_cast<std::size_t>(radius) + 1;
  for (std::size_t k = 0; k < 3; ++k) {
    // Luminance's gain is that of all three, its negative third's too.
    double sum = k == 0 ? LUMINANCE_SURROUND : 0;
    for (const Gaussian& g : SPREADS[k]) sum += g.weight;
    for (const Gaussian& g : SPREADS[k]) {
      const double s = g.spread * ppd;
      if (s > widest) {
        // Seen at its full spread; about a change, only its middle.
        parts[k].push_back(Part{g.weight / sum, gaussianTaps(widest, radius)});
        wide[k].push_back(Wide{g.weight / sum, s / std::numbers::sqrt2});
      } else {
        parts[k].push_back(Part{g.weight / sum, gaussianTaps(s, radius)});
        narrow[k].push_back(parts[k].back());
      }
    }
  }
  weight = planeWeights({GREY * 0.9505, GREY, GREY * 1.089});
  // Each plane's blur as a whole, then the weighted autocorrelations.
  std::array<std::vector<double>, 3> blur;
  for (std::size_t k = 0; k < 3; ++k) {
    blur[k].assign(side * side, 0);
    for (const Part& part : parts[k]) {
      for (std::size_t y = 0; y < side; ++y) {
        for (std::size_t x = 0; x < side; ++x) blur[k][y * side + x] += part.weight * part.taps[y] * part.taps[x];
      }
    }
  }
  for (std::size_t k = 0; k < 3; ++k) {
    for (std::size_t l = 0; l < 3; ++l) {
      correlation[3 * k + l] = correlationOf(blur[k], blur[l], radius, reach);
      overlap[3 * k + l] = overlapOf(parts[k], parts[l]);
    }
  }
}

struct SearchSource::Window {
  int rows = 0;
  int width = 0;
  int first = 0, last = 0;  // the band: its first row and the one past it
  std::vector<Row*> row;
  std::array<std::vector<float>, 3> q;            // by plane, the blurred error's own blur
  std::array<std::vector<float>, 3> original;     // by plane, the original as seen
  std::vector<std::array<float, 3>> originalLab;  // and in CIELAB, in 116ths
  std::vector<std::uint8_t> absent;               // by pixel, transparent or past the picture's end
  std::vector<std::uint8_t> dirty;                // by pixel, whether a change near it may make it change
  std::vector<float> weighed;                     // those weights as a pass takes them
  std::vector<float> near;                        // and over the reach of a change at each pixel
  const float* metricAt(int y, int x) const { return &near[(static_cast<std::size_t>(y) * width + x) * 9]; }
  float* at(int plane, int y) {
    return q[static_cast<std::size_t>(plane)].data() + static_cast<std::ptrdiff_t>(y) * width;
  }
  int pixels(int y) const { return static_cast<int>(row[static_cast<std::size_t>(y)]->length / PIXEL_BYTES); }
};

SearchSource::SearchSource(PixelSource& inner, int width, const Palette& palette, EntryChoice choose, int ppd,
                           const DiffusedTransparency& transparency, ShareWork share)
    : inner_(inner),
      palette_(palette),
      width_(width),
      choose_(choose),
      transparency_(transparency),
      eye_(ppd),
      share_(std::move(share)),
      positional_(palette, Distance::OKLAB, DitherMatrix::BAYER2, width),
      bandRows_(bandRowsFor(width)) {
  const int entries = palette.entries;
  for (int e = 0; e < entries; ++e) {
    const std::uint8_t* colour = &palette.colours[static_cast<std::size_t>(3) * e];
    const std::array<double, 3> o = opponentOf({linearOf(colour[0]), linearOf(colour[1]), linearOf(colour[2])});
    entryOpponent_.push_back({static_cast<float>(o[0]), static_cast<float>(o[1]), static_cast<float>(o[2])});
    reach_.push_back(static_cast<std::uint8_t>(choose(colour)));
  }
  for (int e = 0; e < entries; ++e) {
    if (reach_[static_cast<std::size_t>(e)] == e) candidates_.push_back(static_cast<std::uint8_t>(e));
  }
  nearby_.resize(static_cast<std::size_t>(entries));
  const auto distance = [&](std::size_t a, std::size_t b) {
    double sum = 0;
    for (std::size_t k = 0; k < 3; ++k) {
      for (std::size_t l = 0; l < 3; ++l) {
        sum += eye_.weight[k][l] * (entryOpponent_[a][k] - entryOpponent_[b][k]) *
               (entryOpponent_[a][l] - entryOpponent_[b][l]);
      }
    }
    return sum;
  };
  for (std::size_t e = 0; e < nearby_.size(); ++e) {
    std::vector<std::uint8_t> others = candidates_;
    std::erase(others, static_cast<std::uint8_t>(e));
    if (candidates_.size() > ALL_UP_TO) {
      const std::size_t kept = std::min(NEARBY, others.size());
      std::partial_sort(others.begin(), others.begin() + static_cast<std::ptrdiff_t>(kept), others.end(),
                        [&](std::uint8_t a, std::uint8_t b) {
                          const double da = distance(e, a), db = distance(e, b);
                          return da != db ? da < db : a < b;
                        });
      others.resize(kept);
    }
    nearby_[e] = std::move(others);
  }
  for (std::vector<float>& e : error_) e.assign((static_cast<std::size_t>(width) + 2) * 3, 0);
  encodedBytes();
  linearTable();
}

std::size_t SearchSource::bandRowsFor(int width) {
  return std::clamp<std::size_t>(BAND_PIXELS / static_cast<std::size_t>(width), 8, 1024);
}

std::size_t SearchSource::heldBytes(int width, int ppd) {
  const std::size_t rows = bandRowsFor(width) + 2 * static_cast<std::size_t>(rowsBelowBand(ppd));
  // A row's bytes, marks, four kinds of entries and colours; the window's
  // planes (the error seen and its blur, the weights, the original as
  // seen, and those a pass is made with, at each pixel and about it) and
  // its marks; the planes that blur the weights, and those of a wide blur.
  return rows * static_cast<std::size_t>(width) * (PIXEL_BYTES + 5 + 3 * sizeof(float) + 39 * sizeof(float) + 2);
}

bool SearchSource::readRow() {
  if (ended_) return false;
  Row row;
  row.length = readMarkedRow(inner_, width_, transparency_, read_, row.pixels, row.marks);
  if (row.length == 0) {
    ended_ = true;
    return false;
  }
  const std::size_t pixels = row.length / PIXEL_BYTES;
  row.entries.assign(pixels, 0);
  row.own.assign(pixels, 0);
  row.opponent.assign(pixels * 3, 0);

  const std::array<float, 256>& linear = linearTable();
  for (std::size_t x = 0; x < pixels; ++x) {
    const std::uint8_t* p = &row.pixels[x * PIXEL_BYTES];
    const std::array<double, 3> o = opponentOf({linear[p[0]], linear[p[1]], linear[p[2]]});
    for (std::size_t k = 0; k < 3; ++k) row.opponent[x * 3 + k] = static_cast<float>(o[k]);

    row.own[x] = reach_[static_cast<std::size_t>(choose_(p))];
  }
  diffuse(row);
  row.mixed.resize(pixels);
  positional_.matchPixels(row.pixels.data(), pixels, read_ * width_, row.mixed.data());
  for (std::uint8_t& entry : row.mixed) entry = reach_[entry];
  if (row.length < static_cast<std::size_t>(width_) * PIXEL_BYTES) ended_ = true;  // the picture's last
  rows_.push_back(std::move(row));
  ++read_;
  return true;
}

void SearchSource::diffuse(Row& row) {
  const bool forward = read_ % 2 == 0;
  const auto pixels = static_cast<std::ptrdiff_t>(row.entries.size());
  const std::array<float, 256>& linear = linearTable();
  const std::vector<std::uint8_t>& encoded = encodedBytes();
  float* const here = error_[0].data() + 3;
  float* const below = error_[1].data() + 3;
  const std::ptrdiff_t step = forward ? 1 : -1;
  for (std::ptrdiff_t i = 0; i < pixels; ++i) {
    const std::ptrdiff_t x = forward ? i : pixels - 1 - i;
    if (row.marks[static_cast<std::size_t>(x)] != 0) continue;
    const std::uint8_t* p = &row.pixels[static_cast<std::size_t>(x) * PIXEL_BYTES];
    float moved[3];
    std::uint8_t bytes[3];
    for (std::ptrdiff_t c = 0; c < 3; ++c) {
      moved[c] = std::clamp(linear[p[c]] + here[x * 3 + c], -1.0F, 2.0F);
      bytes[c] = encoded[static_cast<std::size_t>(std::lround(std::clamp(moved[c], 0.0F, 1.0F) * LINEAR_STEPS))];
    }
    const std::uint8_t entry = reach_[static_cast<std::size_t>(choose_(bytes))];
    row.entries[static_cast<std::size_t>(x)] = entry;
    const std::uint8_t* colour = &palette_.colours[static_cast<std::size_t>(3) * entry];
    for (std::ptrdiff_t c = 0; c < 3; ++c) {
      const float error = moved[c] - linear[colour[c]];
      if (x + step >= 0 && x + step < pixels) here[(x + step) * 3 + c] += error * 7 / 16;
      if (x - step >= 0 && x - step < pixels) below[(x - step) * 3 + c] += error * 3 / 16;
      below[x * 3 + c] += error * 5 / 16;
      if (x + step >= 0 && x + step < pixels) below[(x + step) * 3 + c] += error / 16;
    }
  }
  std::swap(error_[0], error_[1]);
  std::fill(error_[1].begin(), error_[1].end(), 0.0F);
}

void SearchSource::filterPlane(const std::vector<float>& in, std::vector<float>& out, int rows, int plane,
                               const std::vector<std::uint8_t>& absent) const {
  filterParts(in, out, rows, eye_.narrow[static_cast<std::size_t>(plane)]);
  filterWide(in, out, rows, eye_.wide[static_cast<std::size_t>(plane)], absent);
}

void SearchSource::filterWide(const std::vector<float>& in, std::vector<float>& out, int rows,
                              const std::vector<EyeModel::Wide>& wide, const std::vector<std::uint8_t>& absent) const {
  const int w = width_;
  constexpr int COLUMNS = 64;  // a block of columns blurred down on one thread
  const int blocks = (w + COLUMNS - 1) / COLUMNS;
  // Each box leaves nothing where there is no pixel, as beyond the edges;
  // the blur is then taken over the pixels it finds, so that a wide blur
  // near an edge or a transparent hole sees the picture's own colours
  // there, not black.
  const auto blur = [&](std::vector<float>& plane, const std::vector<int>& radii) {
    forRows(rows, [&](int first, int last) {
      std::vector<float> line(static_cast<std::size_t>(w));
      for (int y = first; y < last; ++y) {
        float* at = plane.data() + static_cast<std::ptrdiff_t>(y) * w;
        const std::uint8_t* none = absent.data() + static_cast<std::ptrdiff_t>(y) * w;
        for (const int r : radii) {
          boxAlong(at, line.data(), w, 1, r);
          for (int x = 0; x < w; ++x) at[x] = none[x] != 0 ? 0.0F : at[x];
        }
      }
    });
    forRows(blocks, [&](int first, int last) {
      for (int block = first; block < last; ++block) {
        const int left = block * COLUMNS, right = std::min(w, left + COLUMNS);
        for (const int r : radii) {
          boxDown(plane.data() + left, right - left, rows, w, r);
          for (int y = 0; y < rows; ++y) {
            float* at = plane.data() + static_cast<std::ptrdiff_t>(y) * w;
            const std::uint8_t* none = absent.data() + static_cast<std::ptrdiff_t>(y) * w;
            for (int x = left; x < right; ++x) at[x] = none[x] != 0 ? 0.0F : at[x];
          }
        }
      }
    });
  };
  std::vector<float> plane, found(in.size());
  for (const EyeModel::Wide& part : wide) {
    const std::vector<int> radii = boxRadii(part.deviation);
    plane = in;
    blur(plane, radii);
    for (std::size_t at = 0; at < found.size(); ++at) found[at] = absent[at] != 0 ? 0.0F : 1.0F;
    blur(found, radii);
    const auto weight = static_cast<float>(part.weight);
    for (std::size_t at = 0; at < out.size(); ++at) {
      if (found[at] > 0) out[at] += weight * plane[at] / found[at];
    }
  }
}

void SearchSource::filterParts(const std::vector<float>& in, std::vector<float>& out, int rows,
                               const std::vector<EyeModel::Part>& parts) const {
  const int w = width_;
  const int r = eye_.radius;
  out.assign(in.size(), 0);
  std::vector<float> across(in.size());
  for (const EyeModel::Part& part : parts) {
    const float* taps = part.taps.data() + r;
    forRows(rows, [&](int first, int last) {
      for (int y = first; y < last; ++y) {
        const float* from = in.data() + static_cast<std::ptrdiff_t>(y) * w;
        float* to = across.data() + static_cast<std::ptrdiff_t>(y) * w;
        std::fill(to, to + w, 0.0F);
        for (int d = -r; d <= r; ++d) {
          const float tap = taps[d];
          const int left = std::max(0, -d), right = std::min(w, w - d);
          for (int x = left; x < right; ++x) to[x] += tap * from[x + d];
        }
      }
    });
    const auto partWeight = static_cast<float>(part.weight);
    forRows(rows, [&](int first, int last) {
      for (int y = first; y < last; ++y) {
        float* to = out.data() + static_cast<std::ptrdiff_t>(y) * w;
        for (int d = std::max(-r, -y); d <= std::min(r, rows - 1 - y); ++d) {
          const float tap = partWeight * taps[d];
          const float* from = across.data() + static_cast<std::ptrdiff_t>(y + d) * w;
          for (int x = 0; x < w; ++x) to[x] += tap * from[x];
        }
      }
    });
  }
}

void SearchSource::change(Window& window, int y, int x, const std::array<float, 3>& delta) const {
  const int reach = eye_.reach;
  const int side = 2 * reach + 1;
  const int top = std::max(window.first, y - reach), bottom = std::min(window.last - 1, y + reach);
  const int left = std::max(0, x - reach), right = std::min(window.width - 1, x + reach);
  const float* m = window.metricAt(y, x);
  for (std::size_t k = 0; k < 3; ++k) {
    // The change in the weighed error of plane k, by the planes it comes from.
    const float d0 = m[3 * k] * delta[0], d1 = m[3 * k + 1] * delta[1], d2 = m[3 * k + 2] * delta[2];
    const float* c0 = eye_.correlation[3 * k].data();
    const float* c1 = eye_.correlation[3 * k + 1].data();
    const float* c2 = eye_.correlation[3 * k + 2].data();
    for (int yy = top; yy <= bottom; ++yy) {
      float* q = window.at(static_cast<int>(k), yy);
      const std::ptrdiff_t at = static_cast<std::ptrdiff_t>(yy - y + reach) * side + reach - x;
      const float* r0 = c0 + at;
      const float* r1 = c1 + at;
      const float* r2 = c2 + at;
      for (int xx = left; xx <= right; ++xx) q[xx] += d0 * r0[xx] + d1 * r1[xx] + d2 * r2[xx];
    }
  }
}

void SearchSource::markNear(Window& window, int y, int x) const {
  const int r = eye_.radius;
  for (int yy = std::max(window.first, y - r); yy < std::min(window.last, y + r + 1); ++yy) {
    std::uint8_t* dirty = &window.dirty[static_cast<std::size_t>(yy) * static_cast<std::size_t>(width_)];
    std::fill(dirty + std::max(0, x - r), dirty + std::min(width_, x + r + 1), std::uint8_t{1});
  }
}

std::size_t SearchSource::pass(Window& window) const {
  // Strips of columns far enough apart that a change in one is not seen in
  // the next but one: the even strips are searched at once, then the odd
  // ones, so that the result is the same on any number of threads.
  const int strip = std::max(TILE_COLUMNS, 2 * eye_.reach + 1);
  const int strips = (width_ + strip - 1) / strip;
  std::atomic<std::size_t> changes = 0;
  for (int parity = 0; parity < 2; ++parity) {
    std::atomic<int> next = 0;
    const auto work = [&] {
      for (int at = next++; 2 * at + parity < strips; at = next++) {
        const int left = (2 * at + parity) * strip;
        changes += passStrip(window, left, std::min(width_, left + strip));
      }
    };
    // One strip of a parity is searched where it stands.
    if (share_ && strips - parity > 2) {
      share_(work);
    } else {
      work();
    }
  }
  return changes;
}

// Kept whole past the lint's length: one pass's toggles and swaps, whose
// float sums keep their order.
// NOLINTNEXTLINE(readability-function-size)
std::size_t SearchSource::passStrip(Window& window, int left, int right) const {
  std::size_t changes = 0;
  // d^T (M * C) e, M a pixel's weights and C the correlations at an offset.
  const auto product = [this](const float* m, const float* d, const float* e, int dy, int dx) {
    float sum = 0;
    for (int k = 0; k < 3; ++k) {
      for (int l = 0; l < 3; ++l) sum += d[k] * e[l] * m[3 * k + l] * eye_.correlationAt(k, l, dy, dx);
    }
    return sum;
  };
  constexpr int NEIGHBOURS[8][2] = {{-1, -1}, {-1, 0}, {-1, 1}, {0, -1}, {0, 1}, {1, -1}, {1, 0}, {1, 1}};
  std::vector<std::uint8_t> tried;
  for (int y = window.first; y < window.last; ++y) {
    Row& row = *window.row[static_cast<std::size_t>(y)];
    const int pixels = window.pixels(y);
    std::uint8_t* dirty = &window.dirty[static_cast<std::size_t>(y) * static_cast<std::size_t>(width_)];
    for (int x = left; x < std::min(pixels, right); ++x) {
      if (row.marks[static_cast<std::size_t>(x)] != 0 || dirty[x] == 0) continue;
      dirty[x] = 0;
      const std::uint8_t own = row.entries[static_cast<std::size_t>(x)];
      const float* m = window.metricAt(y, x);
      const float q[3] = {window.at(0, y)[x], window.at(1, y)[x], window.at(2, y)[x]};
      const std::array<float, 3>& from = entryOpponent_[own];
      // Toggles: the nearby entries, the neighbours', the colour's own.
      tried = nearby_[own];
      for (const auto& [dy, dx] : NEIGHBOURS) {
        const int ny = y + dy, nx = x + dx;
        if (ny < 0 || ny >= window.rows || nx < 0 || nx >= window.pixels(ny)) continue;
        const Row& other = *window.row[static_cast<std::size_t>(ny)];
        if (other.marks[static_cast<std::size_t>(nx)] == 0)
          tried.push_back(other.entries[static_cast<std::size_t>(nx)]);
      }
      tried.push_back(row.own[static_cast<std::size_t>(x)]);
      float best = -1e-7F;
      int bestEntry = -1, bestY = -1, bestX = 0;
      std::array<float, 3> bestDelta{}, bestOther{};
      for (const std::uint8_t entry : tried) {
        if (entry == own) continue;
        float d[3];
        for (std::size_t k = 0; k < 3; ++k) d[k] = entryOpponent_[entry][k] - from[k];
        const float gain = 2 * (d[0] * q[0] + d[1] * q[1] + d[2] * q[2]) + product(m, d, d, 0, 0);
        if (gain < best) {
          best = gain;
          bestEntry = entry;
          bestY = -1;
          bestDelta = {d[0], d[1], d[2]};
        }
      }
      // Swaps with each neighbour in the band.
      for (const auto& [dy, dx] : NEIGHBOURS) {
        const int ny = y + dy, nx = x + dx;
        if (ny < window.first || ny >= window.last || nx < left || nx >= std::min(right, window.pixels(ny))) continue;
        const Row& other = *window.row[static_cast<std::size_t>(ny)];
        if (other.marks[static_cast<std::size_t>(nx)] != 0) continue;
        const std::uint8_t theirs = other.entries[static_cast<std::size_t>(nx)];
        if (theirs == own) continue;
        const float* n = window.metricAt(ny, nx);
        float d1[3], d2[3], mean[9];
        for (std::size_t k = 0; k < 3; ++k) {
          d1[k] = entryOpponent_[theirs][k] - from[k];
          d2[k] = -d1[k];
        }
        for (std::size_t k = 0; k < 9; ++k) mean[k] = (m[k] + n[k]) / 2;
        const float gain =
            2 * (d1[0] * q[0] + d1[1] * q[1] + d1[2] * q[2]) + product(m, d1, d1, 0, 0) +
            2 * (d2[0] * window.at(0, ny)[nx] + d2[1] * window.at(1, ny)[nx] + d2[2] * window.at(2, ny)[nx]) +
            product(n, d2, d2, 0, 0) + 2 * product(mean, d1, d2, dy, dx);
        if (gain < best) {
          best = gain;
          bestEntry = theirs;
          bestY = ny;
          bestX = nx;
          bestDelta = {d1[0], d1[1], d1[2]};
          bestOther = {d2[0], d2[1], d2[2]};
        }
      }
      if (bestEntry < 0) continue;
      row.entries[static_cast<std::size_t>(x)] = static_cast<std::uint8_t>(bestEntry);
      change(window, y, x, bestDelta);
      markNear(window, y, x);
      if (bestY >= 0) markNear(window, bestY, bestX);
      if (bestY >= 0) {
        window.row[static_cast<std::size_t>(bestY)]->entries[static_cast<std::size_t>(bestX)] = own;
        change(window, bestY, bestX, bestOther);
      }
      ++changes;
    }
  }
  return changes;
}

double SearchSource::blurError(Window& window) const {
  const std::size_t size = static_cast<std::size_t>(window.rows) * static_cast<std::size_t>(width_);
  // The error in each plane, blurred, weighed where it is seen, and blurred
  // again.
  std::array<std::vector<float>, 3> error, blurred;
  for (std::size_t k = 0; k < 3; ++k) {
    error[k].assign(size, 0);
    for (int y = 0; y < window.rows; ++y) {
      const Row& row = *window.row[static_cast<std::size_t>(y)];
      float* out = error[k].data() + static_cast<std::ptrdiff_t>(y) * width_;
      for (int x = 0; x < window.pixels(y); ++x) {
        const auto at = static_cast<std::size_t>(x);
        if (row.marks[at] != 0) continue;
        out[x] = entryOpponent_[row.entries[at]][k] - row.opponent[at * 3 + k];
      }
    }
    filterPlane(error[k], blurred[k], window.rows, static_cast<int>(k), window.absent);
  }
  // Taken as straight about the result as it is seen, CIELAB's distance
  // is the planes' error weighed there. Where the distance is large, it
  // weighs less, as the mean of CIELAB's distances (not of their squares)
  // has it.
  window.weighed.assign(size * 9, 0);
  // By row, summed in order afterwards, the same on any number of threads.
  std::vector<double> totals(static_cast<std::size_t>(window.rows));
  const auto seeRows = [&](int firstRow, int lastRow) {
    for (std::size_t at = static_cast<std::size_t>(firstRow) * static_cast<std::size_t>(width_);
         at < static_cast<std::size_t>(lastRow) * static_cast<std::size_t>(width_); ++at) {
      // Where there is no pixel of the picture, no error is seen.
      if (window.absent[at] != 0) {
        for (std::size_t k = 0; k < 3; ++k) error[k][at] = 0;
        continue;
      }
      float seen[3];
      for (std::size_t k = 0; k < 3; ++k) seen[k] = window.original[k][at] + blurred[k][at];
      const Sight sight = sightOf(seen, window.originalLab[at]);
      totals[at / static_cast<std::size_t>(width_)] += sight.distance;
      const double w = LEAST_DISTANCE / std::max(LEAST_DISTANCE, static_cast<double>(sight.distance));
      float* m = &window.weighed[at * 9];
      for (std::size_t k = 0; k < 9; ++k) m[k] = static_cast<float>(w * sight.metric[k]);
      for (std::size_t k = 0; k < 3; ++k) {
        error[k][at] = static_cast<float>(m[3 * k] * sight.error[0] + m[3 * k + 1] * sight.error[1] +
                                          m[3 * k + 2] * sight.error[2]);
      }
    }
  };
  forRows(window.rows, seeRows);
  weighAbout(window);
  for (std::size_t k = 0; k < 3; ++k)
    filterPlane(error[k], window.q[k], window.rows, static_cast<int>(k), window.absent);
  double total = 0;
  for (int y = window.first; y < window.last; ++y) total += totals[static_cast<std::size_t>(y)];
  return total;
}

void SearchSource::weighAbout(Window& window) const {
  // A change is seen over its blur's reach, at pixels whose weights may be
  // far from its own (across an edge between dark and light): a pass
  // takes, at each pixel, the weights about it, each pair of planes'
  // blurred by the product of their blurs (how much of a change at the
  // pixel each one about it sees).
  const std::size_t size = static_cast<std::size_t>(window.rows) * static_cast<std::size_t>(width_);
  window.near.resize(size * 9);
  const auto rowStart = [this](int y) { return static_cast<std::size_t>(y) * static_cast<std::size_t>(width_); };
  std::vector<float> plane(size), smooth;
  for (std::size_t k = 0; k < 3; ++k) {
    for (std::size_t l = k; l < 3; ++l) {
      const std::size_t pair = 3 * k + l, mirror = 3 * l + k;
      forRows(window.rows, [&](int first, int last) {
        for (std::size_t at = rowStart(first); at < rowStart(last); ++at) plane[at] = window.weighed[at * 9 + pair];
      });
      filterParts(plane, smooth, window.rows, eye_.overlap[pair]);
      forRows(window.rows, [&](int first, int last) {
        for (std::size_t at = rowStart(first); at < rowStart(last); ++at)
          window.near[at * 9 + pair] = window.near[at * 9 + mirror] = smooth[at];
      });
    }
  }
}

void SearchSource::forRows(int rows, const std::function<void(int first, int last)>& work) const {
  constexpr int CHUNK = 8;
  // Below this a row's work is over before threads could be started for it.
  constexpr std::size_t SHARED_FROM_PIXELS = std::size_t{1} << 16;
  std::atomic<int> next = 0;
  const auto take = [&] {
    for (int first = CHUNK * next++; first < rows; first = CHUNK * next++) work(first, std::min(rows, first + CHUNK));
  };
  if (share_ && rows > CHUNK &&
      static_cast<std::size_t>(rows) * static_cast<std::size_t>(width_) >= SHARED_FROM_PIXELS) {
    share_(take);
  } else {
    take();
  }
}

void SearchSource::weighWindow(Window& window) const {
  const std::size_t size = static_cast<std::size_t>(window.rows) * static_cast<std::size_t>(width_);
  window.absent.assign(size, 1);
  for (int y = 0; y < window.rows; ++y) {
    const Row& row = *window.row[static_cast<std::size_t>(y)];
    for (int x = 0; x < window.pixels(y); ++x) {
      window.absent[static_cast<std::size_t>(y) * static_cast<std::size_t>(width_) + static_cast<std::size_t>(x)] =
          row.marks[static_cast<std::size_t>(x)];
    }
  }
  std::vector<float> original;
  for (std::size_t k = 0; k < 3; ++k) {
    original.assign(size, 0);
    for (int y = 0; y < window.rows; ++y) {
      const Row& row = *window.row[static_cast<std::size_t>(y)];
      float* out = original.data() + static_cast<std::ptrdiff_t>(y) * width_;
      // A transparent pixel is none of the picture, as beyond its edges.
      for (int x = 0; x < window.pixels(y); ++x) {
        if (row.marks[static_cast<std::size_t>(x)] == 0) out[x] = row.opponent[static_cast<std::size_t>(x) * 3 + k];
      }
    }
    filterPlane(original, window.original[k], window.rows, static_cast<int>(k), window.absent);
  }
  window.originalLab.resize(size);
  forRows(window.rows, [&](int first, int last) {
    for (std::size_t at = static_cast<std::size_t>(first) * static_cast<std::size_t>(width_);
         at < static_cast<std::size_t>(last) * static_cast<std::size_t>(width_); ++at) {
      const float seen[3] = {window.original[0][at], window.original[1][at], window.original[2][at]};
      window.originalLab[at] = labOf(seen);
    }
  });
}

void SearchSource::searchBand(std::size_t first, std::size_t count) {
  const std::size_t reach = static_cast<std::size_t>(eye_.reach);
  const std::size_t from = first > reach ? first - reach : 0;
  const std::size_t to = std::min(rows_.size(), first + count + reach);
  Window window;
  window.rows = static_cast<int>(to - from);
  window.width = width_;
  window.first = static_cast<int>(first - from);
  window.last = static_cast<int>(first + count - from);
  for (std::size_t at = from; at < to; ++at) window.row.push_back(&rows_[at]);
  weighWindow(window);
  // Each pass starts from the blur made afresh: the weights kept up to date
  // are those where a pixel changed, not where its change is seen.
  const auto search = [&](int most) {
    for (int p = 0; p < most; ++p) {
      blurError(window);
      if (pass(window) == 0) break;
    }
    return blurError(window);
  };
  const auto entries = [&](std::vector<std::uint8_t> Row::*start) {
    for (int y = window.first; y < window.last; ++y) {
      Row& row = *window.row[static_cast<std::size_t>(y)];
      if (start != &Row::entries) row.entries = row.*start;
    }
    window.dirty.assign(static_cast<std::size_t>(window.rows) * static_cast<std::size_t>(width_), 1);
  };
  // From the diffused picture, from each pixel's own entry and from
  // positional dithering: a pass or two each, the best then searched on.
  std::vector<std::vector<std::uint8_t>> best;
  std::vector<std::uint8_t> bestDirty;
  double bestSeen = 0;
  for (int start = 0; start < STARTS; ++start) {
    if (start == 0) {
      entries(&Row::entries);
    } else {
      entries(start == 1 ? &Row::own : &Row::mixed);
    }
    const double seen = search(TRIAL_PASSES);
    if (start == 0 || seen < bestSeen) {
      bestSeen = seen;
      best.clear();
      for (int y = window.first; y < window.last; ++y) best.push_back(window.row[static_cast<std::size_t>(y)]->entries);
      bestDirty = window.dirty;
    }
  }
  const auto restore = [&] {
    for (int y = window.first; y < window.last; ++y) {
      window.row[static_cast<std::size_t>(y)]->entries = best[static_cast<std::size_t>(y - window.first)];
    }
  };
  restore();
  window.dirty = bestDirty;
  // A pass keeps changes by their sight about them; the whole band, seen
  // afresh, may yet be worse for them (by the wide blurs' mean): then the
  // best start stays.
  if (search(PASSES - TRIAL_PASSES) > bestSeen) restore();
}

std::size_t SearchSource::fillRow() {
  while (out_.empty()) {
    while (!ended_ && read_ < searched_ + static_cast<std::int64_t>(bandRows_) + eye_.reach) readRow();
    if (searched_ == read_) return 0;
    const auto count =
        static_cast<std::size_t>(std::min<std::int64_t>(static_cast<std::int64_t>(bandRows_), read_ - searched_));
    const auto first = static_cast<std::size_t>(searched_ - top_);
    searchBand(first, count);
    for (std::size_t at = first; at < first + count; ++at) {
      const Row& row = rows_[at];
      std::vector<std::uint8_t> bytes = row.pixels;
      bytes.resize(row.length);
      for (std::size_t x = 0; x < row.entries.size(); ++x) {
        if (row.marks[x] != 0) continue;
        std::copy_n(&palette_.colours[static_cast<std::size_t>(3) * row.entries[x]], 3, &bytes[x * PIXEL_BYTES]);
      }
      out_.push_back(std::move(bytes));
      outLengths_.push_back(row.length);
    }
    searched_ += static_cast<std::int64_t>(count);
    while (top_ + eye_.reach < searched_) {
      rows_.pop_front();
      ++top_;
    }
  }
  std::vector<std::uint8_t>& out = row();
  std::swap(out, out_.front());
  out_.pop_front();
  const std::size_t length = outLengths_.front();
  outLengths_.pop_front();
  return length;
}

}  // namespace ombrett
