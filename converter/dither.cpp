#include "converter/dither.h"

#include <algorithm>

namespace ombrett {
namespace {

constexpr int STEP[3] = {OUTER_DIVISOR, MIDDLE_DIVISOR, OUTER_DIVISOR};

std::uint8_t clampByte(int value) { return static_cast<std::uint8_t>(std::clamp(value, 0, 255)); }

// Sixteenths to whole values, rounded, negative ones too.
int fromSixteenths(int value) { return (value + 8) >> 4; }

}  // namespace

int bayer(int row, int column) {
  // M(2n) = [[4M, 4M + 2], [4M + 3, 4M + 1]] from M(1) = [0], unrolled to 8.
  constexpr int QUADRANT[2][2] = {{0, 2}, {3, 1}};
  return 16 * QUADRANT[row % 2][column % 2] + 4 * QUADRANT[row / 2 % 2][column / 2 % 2] +
         QUADRANT[row / 4 % 2][column / 4 % 2];
}

DitheredSource::DitheredSource(PixelSource& inner, Dither kind, int width, const PaletteTable& palette,
                               const PaletteMatcher& matcher)
    : inner_(inner), kind_(kind), width_(width), palette_(palette), matcher_(matcher),
      row_(static_cast<std::size_t>(width) * PIXEL_BYTES) {
  if (kind == Dither::FLOYD_STEINBERG) {
    error_.assign((static_cast<std::size_t>(width) + 2) * PIXEL_BYTES, 0);
    errorBelow_ = error_;
  } else {
    ordered_.resize(64);
    for (int cell = 0; cell < 64; ++cell) {
      const int threshold = bayer(cell / 8, cell % 8);
      for (int component = 0; component < 3; ++component) {
        // The offset runs from half a step below to half a step above.
        const int step = STEP[component];
        const int offset = (2 * threshold + 1) * step / 128 - step / 2;
        for (int value = 0; value < 256; ++value) ordered_[cell][component][value] = clampByte(value + offset);
      }
    }
  }
}

std::size_t DitheredSource::read(std::span<std::uint8_t> into) {
  std::size_t got = 0;
  while (got < into.size()) {
    if (rowGiven_ == rowLength_) {
      nextRow();
      if (rowLength_ == 0) break;
    }
    const std::size_t count = std::min(into.size() - got, rowLength_ - rowGiven_);
    std::copy_n(row_.begin() + static_cast<std::ptrdiff_t>(rowGiven_), count, into.begin() + static_cast<std::ptrdiff_t>(got));
    rowGiven_ += count;
    got += count;
  }
  return got;
}

void DitheredSource::nextRow() {
  rowLength_ = 0;
  rowGiven_ = 0;
  while (rowLength_ < row_.size()) {
    const std::size_t more = inner_.read({row_.data() + rowLength_, row_.size() - rowLength_});
    if (more == 0) break;
    rowLength_ += more;
  }
  // Whole pixels only: a last group of one or two bytes passes as it is.
  const std::size_t pixels = rowLength_ / PIXEL_BYTES;
  if (kind_ == Dither::FLOYD_STEINBERG) {
    diffuse(pixels);
  } else {
    order(pixels);
  }
  ++rowNumber_;
}

void DitheredSource::diffuse(std::size_t pixels) {
  const bool forward = rowNumber_ % 2 == 0;
  const auto width = static_cast<std::ptrdiff_t>(pixels);
  for (std::ptrdiff_t step = 0; step < width; ++step) {
    const std::ptrdiff_t x = forward ? step : width - 1 - step;
    const std::ptrdiff_t ahead = forward ? 1 : -1;
    std::uint8_t* pixel = row_.data() + x * PIXEL_BYTES;
    // Error slots are shifted by one pixel, for the room at the left end.
    int* here = error_.data() + (x + 1) * PIXEL_BYTES;
    int* below = errorBelow_.data() + (x + 1) * PIXEL_BYTES;
    for (int c = 0; c < 3; ++c) pixel[c] = clampByte(pixel[c] + fromSixteenths(here[c]));
    const int entry = matcher_.entryOf(quantisedColour(pixel[0], pixel[1], pixel[2]));
    for (int c = 0; c < 3; ++c) {
      const int error = pixel[c] - palette_[PIXEL_BYTES * entry + c];
      here[ahead * PIXEL_BYTES + c] += 7 * error;
      below[-ahead * PIXEL_BYTES + c] += 3 * error;
      below[c] += 5 * error;
      below[ahead * PIXEL_BYTES + c] += error;
    }
  }
  std::swap(error_, errorBelow_);
  std::fill(errorBelow_.begin(), errorBelow_.end(), 0);
}

void DitheredSource::order(std::size_t pixels) {
  const int matrixRow = static_cast<int>(rowNumber_ % 8);
  for (std::size_t x = 0; x < pixels; ++x) {
    const auto& moved = ordered_[static_cast<std::size_t>(matrixRow * 8) + x % 8];
    std::uint8_t* pixel = row_.data() + x * PIXEL_BYTES;
    for (int c = 0; c < 3; ++c) pixel[c] = moved[c][pixel[c]];
  }
}

}  // namespace ombrett
