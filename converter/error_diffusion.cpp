#include "converter/error_diffusion.h"

#include <algorithm>
#include <cmath>

namespace ombrett {
namespace {

constexpr int ROOM = 2;  // pixels of error room at either end of a row

constexpr Kernel FLOYD_STEINBERG_KERNEL = {{{{1, 0, 7}, {-1, 1, 3}, {0, 1, 5}, {1, 1, 1}}}, 4, 16};
constexpr Kernel JARVIS_KERNEL = {{{{1, 0, 7},
                                    {2, 0, 5},
                                    {-2, 1, 3},
                                    {-1, 1, 5},
                                    {0, 1, 7},
                                    {1, 1, 5},
                                    {2, 1, 3},
                                    {-2, 2, 1},
                                    {-1, 2, 3},
                                    {0, 2, 5},
                                    {1, 2, 3},
                                    {2, 2, 1}}},
                                  12,
                                  48};
constexpr Kernel STUCKI_KERNEL = {{{{1, 0, 8},
                                    {2, 0, 4},
                                    {-2, 1, 2},
                                    {-1, 1, 4},
                                    {0, 1, 8},
                                    {1, 1, 4},
                                    {2, 1, 2},
                                    {-2, 2, 1},
                                    {-1, 2, 2},
                                    {0, 2, 4},
                                    {1, 2, 2},
                                    {2, 2, 1}}},
                                  12,
                                  42};
constexpr Kernel BURKES_KERNEL = {
    {{{1, 0, 8}, {2, 0, 4}, {-2, 1, 2}, {-1, 1, 4}, {0, 1, 8}, {1, 1, 4}, {2, 1, 2}}}, 7, 32};
constexpr Kernel SIERRA_KERNEL = {
    {{{1, 0, 5}, {2, 0, 3}, {-2, 1, 2}, {-1, 1, 4}, {0, 1, 5}, {1, 1, 4}, {2, 1, 2}, {-1, 2, 2}, {0, 2, 3}, {1, 2, 2}}},
    10,
    32};
constexpr Kernel SIERRA2_KERNEL = {
    {{{1, 0, 4}, {2, 0, 3}, {-2, 1, 1}, {-1, 1, 2}, {0, 1, 3}, {1, 1, 2}, {2, 1, 1}}}, 7, 16};
constexpr Kernel SIERRA_LITE_KERNEL = {{{{1, 0, 2}, {-1, 1, 1}, {0, 1, 1}}}, 3, 4};
constexpr Kernel ATKINSON_KERNEL = {{{{1, 0, 1}, {2, 0, 1}, {-1, 1, 1}, {0, 1, 1}, {1, 1, 1}, {0, 2, 1}}}, 6, 8};

// Riemersma's weights, newest last: 16 ^ (i / 15) rounded, from 1 to 16,
// out of 16.
constexpr int RIEMERSMA_WEIGHTS[16] = {1, 1, 1, 2, 2, 3, 3, 4, 4, 5, 6, 8, 9, 11, 13, 16};
constexpr int RIEMERSMA_DIVISOR = 16;
constexpr int RIEMERSMA_SQUARE = 64;
constexpr std::size_t RIEMERSMA_STRIP_PIXELS = std::size_t{4} << 20;

// `value` divided by `divisor`, rounded half up, negative values too.
int dividedRounded(int value, int divisor) {
  const int shifted = value + divisor / 2;
  return shifted >= 0 ? shifted / divisor : -((-shifted + divisor - 1) / divisor);
}

std::array<int, 256> linearValues() {
  std::array<int, 256> table{};
  for (int value = 0; value < 256; ++value) {
    const double c = value / 255.0;
    const double linear = c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
    table[static_cast<std::size_t>(value)] = static_cast<int>(std::lround(linear * 65535));
  }
  return table;
}

// The nearest 8-bit sRGB value of every linear value in 65535ths: where a
// value lies between two bytes' linear values, the byte whose sRGB value is
// the nearer once the linear value is encoded.
std::vector<std::uint8_t> srgbBytes() {
  std::vector<std::uint8_t> table(65536);
  for (std::size_t value = 0; value < table.size(); ++value) {
    const double linear = static_cast<double>(value) / 65535;
    const double c = linear <= 0.0031308 ? 12.92 * linear : 1.055 * std::pow(linear, 1 / 2.4) - 0.055;
    table[value] = static_cast<std::uint8_t>(std::clamp(std::lround(c * 255), 0L, 255L));
  }
  return table;
}

const std::vector<std::uint8_t>& srgbByteTable() {
  static const std::vector<std::uint8_t> table = srgbBytes();
  return table;
}

}  // namespace

const std::array<int, 256> DiffusionColours::LINEAR = linearValues();

bool diffusesError(Dither dither) {
  return dither != Dither::NONE && dither != Dither::ORDERED && dither != Dither::POSITIONAL;
}

const Kernel& kernelOf(Dither dither) {
  switch (dither) {
    case Dither::JARVIS:
      return JARVIS_KERNEL;
    case Dither::STUCKI:
      return STUCKI_KERNEL;
    case Dither::BURKES:
      return BURKES_KERNEL;
    case Dither::SIERRA:
      return SIERRA_KERNEL;
    case Dither::SIERRA2:
      return SIERRA2_KERNEL;
    case Dither::SIERRA_LITE:
      return SIERRA_LITE_KERNEL;
    case Dither::ATKINSON:
      return ATKINSON_KERNEL;
    default:
      return FLOYD_STEINBERG_KERNEL;
  }
}

std::size_t ErrorDiffusionSource::heldBytes(int width, Dither kind) {
  const auto pixels = static_cast<std::size_t>(width);
  // A row and its marks, and three rows of error or Riemersma's strip.
  const std::size_t row = pixels * (PIXEL_BYTES + 1);
  if (kind != Dither::RIEMERSMA) return row + 3 * (pixels + 2 * ROOM) * PIXEL_BYTES * sizeof(int);
  return row * (1 + std::clamp<std::size_t>(RIEMERSMA_STRIP_PIXELS / pixels, 1, RIEMERSMA_SQUARE));
}

DiffusionColours::DiffusionColours(const Palette& palette, DiffusionSpace space)
    : linear_(space == DiffusionSpace::LINEAR), entries_(static_cast<std::size_t>(3) * palette.entries) {
  for (std::size_t at = 0; at < entries_.size(); ++at) entries_[at] = valueOf(palette.colours[at]);
  if (linear_) srgbByteTable();  // made once, before any row
}

std::uint8_t DiffusionColours::byteOf(int value) const {
  return linear_ ? srgbByteTable()[static_cast<std::size_t>(value)] : static_cast<std::uint8_t>(value);
}

std::array<int, 2> hilbertPoint(int size, int at) {
  int x = 0, y = 0;
  for (int side = 1; side < size; side *= 2) {
    const int rx = 1 & (at / 2);
    const int ry = 1 & (at ^ rx);
    if (ry == 0) {
      if (rx == 1) {
        x = side - 1 - x;
        y = side - 1 - y;
      }
      std::swap(x, y);
    }
    x += side * rx;
    y += side * ry;
    at /= 4;
  }
  return {x, y};
}

ErrorDiffusionSource::ErrorDiffusionSource(PixelSource& inner, int width, const Palette& palette, EntryChoice choose,
                                           Dither kind, const Diffusion& diffusion,
                                           const DiffusedTransparency& transparency)
    : inner_(inner),
      width_(width),
      choose_(choose),
      kind_(kind),
      diffusion_(diffusion),
      transparency_(transparency),
      colours_(palette, diffusion.space) {
  if (kind != Dither::RIEMERSMA) {
    kernel_ = &kernelOf(kind);
    for (std::vector<int>& errors : error_) errors.assign((static_cast<std::size_t>(width) + 2 * ROOM) * 3, 0);
    row().resize(static_cast<std::size_t>(width) * PIXEL_BYTES);
  }
}

std::size_t ErrorDiffusionSource::readRow(std::vector<std::uint8_t>& pixels, std::vector<std::uint8_t>& marks) {
  pixels.resize(static_cast<std::size_t>(width_) * PIXEL_BYTES);
  const std::size_t length = readFully(inner_, pixels);
  // A last partial pixel has its mark too, as it gives an index.
  const std::size_t count = (length + PIXEL_BYTES - 1) / PIXEL_BYTES;
  marks.assign(count, 0);
  if (transparency_.marks != nullptr && length > 0) {
    TransparencyMarks& all = *transparency_.marks;
    const std::span<std::uint8_t> held =
        transparency_.innerMarks ? all.held(rowNumber_ * width_, count) : all.append(count);
    if (const std::optional<Colour>& key = transparency_.key) {
      const std::uint8_t* pixel = pixels.data();
      for (std::size_t at = 0; at < length / PIXEL_BYTES; ++at, pixel += PIXEL_BYTES) {
        if (std::equal(key->begin(), key->end(), pixel)) held[at] = 1;
      }
    }
    std::copy(held.begin(), held.end(), marks.begin());
  }
  ++rowNumber_;
  return length;
}

const int* ErrorDiffusionSource::move(std::uint8_t* pixel, const int* received, int divisor, int* moved) const {
  for (int c = 0; c < 3; ++c) {
    moved[c] = std::clamp(colours_.valueOf(pixel[c]) + dividedRounded(received[c], divisor), 0, colours_.most());
    pixel[c] = colours_.byteOf(moved[c]);
  }
  return colours_.entry(choose_(pixel));
}

int ErrorDiffusionSource::scaled(int error) const {
  return diffusion_.strength == FULL_STRENGTH ? error : dividedRounded(error * diffusion_.strength, FULL_STRENGTH);
}

std::size_t ErrorDiffusionSource::fillRow() {
  return kernel_ != nullptr ? fillKernelRow() : fillRiemersmaRow();
}

std::size_t ErrorDiffusionSource::fillKernelRow() {
  const std::size_t length = readRow(row(), marks_);
  const bool forward = diffusion_.scan == Scan::RASTER || rowNumber_ % 2 == 1;
  // Whole pixels only: a last group of one or two bytes passes as it is.
  const auto pixels = static_cast<std::ptrdiff_t>(length / PIXEL_BYTES);
  const bool marked = transparency_.marks != nullptr;
  const std::ptrdiff_t direction = forward ? 1 : -1;
  const Kernel& kernel = *kernel_;
  for (std::ptrdiff_t step = 0; step < pixels; ++step) {
    const std::ptrdiff_t x = forward ? step : pixels - 1 - step;
    // A transparent pixel drops the error that reaches it and passes none on.
    if (marked && marks_[static_cast<std::size_t>(x)] != 0) continue;
    const std::ptrdiff_t slot = (x + ROOM) * 3;
    int moved[3];
    const int* colour = move(row().data() + x * PIXEL_BYTES, error_[0].data() + slot, kernel.divisor, moved);
    const int given[3] = {scaled(moved[0] - colour[0]), scaled(moved[1] - colour[1]), scaled(moved[2] - colour[2])};
    for (int tap = 0; tap < kernel.count; ++tap) {
      const KernelTap& t = kernel.taps[static_cast<std::size_t>(tap)];
      int* to = error_[static_cast<std::size_t>(t.below)].data() + slot + t.ahead * direction * 3;
      for (int c = 0; c < 3; ++c) to[c] += t.weight * given[c];
    }
  }
  std::rotate(error_.begin(), error_.begin() + 1, error_.end());
  std::fill(error_[2].begin(), error_[2].end(), 0);
  return length;
}

std::size_t ErrorDiffusionSource::fillRiemersmaRow() {
  if (stripRow_ == stripRows_) riemersmaStrip();
  if (stripRow_ == stripRows_) return 0;
  std::vector<std::uint8_t>& out = row();
  std::swap(out, strip_[stripRow_]);
  return stripLengths_[stripRow_++];
}

void ErrorDiffusionSource::riemersmaStrip() {
  const std::size_t most =
      std::clamp<std::size_t>(RIEMERSMA_STRIP_PIXELS / static_cast<std::size_t>(width_), 1, RIEMERSMA_SQUARE);
  strip_.resize(most);
  stripMarks_.resize(most);
  stripLengths_.assign(most, 0);
  stripRows_ = stripRow_ = 0;
  while (stripRows_ < most) {
    const std::size_t length = readRow(strip_[stripRows_], stripMarks_[stripRows_]);
    if (length == 0) break;
    stripLengths_[stripRows_++] = length;
    if (length < static_cast<std::size_t>(width_) * PIXEL_BYTES) break;  // the picture's last
  }
  const bool marked = transparency_.marks != nullptr;
  std::array<std::array<int, 3>, 16> history{};
  for (int left = 0; left < width_; left += RIEMERSMA_SQUARE) {
    for (int at = 0; at < RIEMERSMA_SQUARE * RIEMERSMA_SQUARE; ++at) {
      const auto [dx, y] = hilbertPoint(RIEMERSMA_SQUARE, at);
      const auto x = static_cast<std::size_t>(left + dx);
      if (static_cast<std::size_t>(y) >= stripRows_ ||
          (x + 1) * PIXEL_BYTES > stripLengths_[static_cast<std::size_t>(y)]) {
        continue;
      }
      if (marked && stripMarks_[static_cast<std::size_t>(y)][x] != 0) continue;
      int received[3] = {0, 0, 0};
      for (std::size_t age = 0; age < history.size(); ++age) {
        for (int c = 0; c < 3; ++c) received[c] += RIEMERSMA_WEIGHTS[age] * history[age][static_cast<std::size_t>(c)];
      }
      std::uint8_t* pixel = strip_[static_cast<std::size_t>(y)].data() + x * PIXEL_BYTES;
      int own[3];
      for (int c = 0; c < 3; ++c) own[c] = colours_.valueOf(pixel[c]);
      int moved[3];
      const int* colour = move(pixel, received, RIEMERSMA_DIVISOR, moved);
      std::rotate(history.begin(), history.begin() + 1, history.end());
      // The pixel's own colour less its entry's, not the moved colour's:
      // the error does not build up along the curve.
      for (int c = 0; c < 3; ++c) history.back()[static_cast<std::size_t>(c)] = scaled(own[c] - colour[c]);
    }
  }
}

}  // namespace ombrett
