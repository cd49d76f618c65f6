#include "subpalettes.h"

#include <array>
#include <limits>

#include "oklab.h"

namespace ombrett {
namespace {

using Point = std::array<float, 3>;

// A colour where its distances are measured.
Point pointOf(const std::uint8_t* rgb, MatchKind match) {
  if (match == MatchKind::OKLAB) {
    const Lab<float> lab = oklabFast(rgb);
    return {lab.l, lab.a, lab.b};
  }
  return {static_cast<float>(rgb[0]), static_cast<float>(rgb[1]), static_cast<float>(rgb[2])};
}

float distance(const Point& x, const Point& y) {
  const float l = x[0] - y[0], a = x[1] - y[1], b = x[2] - y[2];
  return l * l + a * a + b * b;
}

struct Area {
  std::uint32_t left, top, width, height;
};

class Chooser {
 public:
  Chooser(std::span<const std::uint8_t> rgb, std::span<const std::uint8_t> matched, std::uint32_t width,
          const Palette& palette, const SubpaletteRequest& request)
      : matched_(matched), width_(width), request_(request), size_(palette.entries / request.count) {
    points_.reserve(matched.size());
    for (std::size_t at = 0; at < matched.size(); ++at) points_.push_back(pointOf(rgb.data() + 3 * at, request.match));
    for (int entry = 0; entry < palette.entries; ++entry) {
      const bool shared = request.sharedZero && entry % size_ == 0;
      entries_.push_back(pointOf(palette.colours.data() + std::ptrdiff_t{3} * (shared ? 0 : entry), request.match));
    }
    errors_.resize(request.dither ? matched.size() : 0);
  }
  // The area's error under sub-palette `sub`, its indices written where asked.
  double match(const Area& area, int sub, std::vector<std::uint8_t>* indices);

 private:
  bool transparent(std::size_t at) const {
    return request_.transparent && matched_[at] == static_cast<std::uint8_t>(*request_.transparent);
  }
  void spread(const Area& area, std::uint32_t x, std::uint32_t y, const Point& error);

  std::span<const std::uint8_t> matched_;
  std::uint32_t width_;
  const SubpaletteRequest& request_;
  int size_;
  std::vector<Point> points_;
  std::vector<Point> entries_;
  std::vector<Point> errors_;  // the error diffused onto each pixel, within its area
};

// Floyd-Steinberg's weights, kept within the area.
void Chooser::spread(const Area& area, std::uint32_t x, std::uint32_t y, const Point& error) {
  const auto add = [&](std::int64_t dx, std::int64_t dy, float weight) {
    const std::int64_t nx = x + dx, ny = y + dy;
    if (nx < area.left || nx >= area.left + area.width || ny >= area.top + area.height) return;
    Point& into = errors_[static_cast<std::size_t>(ny) * width_ + static_cast<std::size_t>(nx)];
    for (int c = 0; c < 3; ++c) into[c] += error[c] * weight;
  };
  add(1, 0, 7.0f / 16);
  add(-1, 1, 3.0f / 16);
  add(0, 1, 5.0f / 16);
  add(1, 1, 1.0f / 16);
}

double Chooser::match(const Area& area, int sub, std::vector<std::uint8_t>* indices) {
  const int first = sub * size_;
  const int lowest = request_.transparent ? 1 : 0;  // entry 0 is the transparent one
  double total = 0;
  if (request_.dither) {
    for (std::uint32_t y = area.top; y < area.top + area.height; ++y)
      for (std::uint32_t x = area.left; x < area.left + area.width; ++x) errors_[y * width_ + x] = {};
  }
  for (std::uint32_t y = area.top; y < area.top + area.height; ++y) {
    for (std::uint32_t x = area.left; x < area.left + area.width; ++x) {
      const std::size_t at = static_cast<std::size_t>(y) * width_ + x;
      if (transparent(at)) {
        if (indices != nullptr) (*indices)[at] = 0;
        continue;
      }
      Point wanted = points_[at];
      if (request_.dither) {
        for (int c = 0; c < 3; ++c) wanted[c] += errors_[at][c];
      }
      int best = lowest;
      float bestDistance = std::numeric_limits<float>::max();
      for (int entry = lowest; entry < size_; ++entry) {
        const float d = distance(wanted, entries_[static_cast<std::size_t>(first + entry)]);
        if (d < bestDistance) {
          bestDistance = d;
          best = entry;
        }
      }
      const Point& chosen = entries_[static_cast<std::size_t>(first + best)];
      total += distance(points_[at], chosen);
      if (request_.dither) spread(area, x, y, {wanted[0] - chosen[0], wanted[1] - chosen[1], wanted[2] - chosen[2]});
      if (indices != nullptr) (*indices)[at] = static_cast<std::uint8_t>(best);
    }
  }
  return total;
}

}  // namespace

SubpaletteChoice chooseSubpalettes(std::span<const std::uint8_t> rgb, std::span<const std::uint8_t> matched,
                                   std::uint32_t width, const Palette& palette, const SubpaletteRequest& request) {
  SubpaletteChoice choice;
  choice.indices.assign(matched.size(), 0);
  if (width == 0) return choice;
  const auto height = static_cast<std::uint32_t>(matched.size() / width);
  const auto areaWidth = static_cast<std::uint32_t>(request.areaWidth);
  const auto areaHeight = static_cast<std::uint32_t>(request.areaHeight);
  choice.areaColumns = (width + areaWidth - 1) / areaWidth;
  Chooser chooser(rgb, matched, width, palette, request);
  for (std::uint32_t top = 0; top < height; top += areaHeight) {
    for (std::uint32_t left = 0; left < width; left += areaWidth) {
      const Area area{left, top, std::min(areaWidth, width - left), std::min(areaHeight, height - top)};
      int best = 0;
      double bestError = std::numeric_limits<double>::max();
      for (int sub = 0; sub < request.count; ++sub) {
        const double error = chooser.match(area, sub, nullptr);
        if (error < bestError) {
          bestError = error;
          best = sub;
        }
      }
      chooser.match(area, best, &choice.indices);
      choice.areas.push_back(best);
    }
  }
  return choice;
}

int subpaletteOfTile(const SubpaletteChoice& choice, const SubpaletteRequest& request, std::uint32_t column,
                     std::uint32_t row, int tileWidth, int tileHeight) {
  const std::uint32_t x =
      column * static_cast<std::uint32_t>(tileWidth) / static_cast<std::uint32_t>(request.areaWidth);
  const std::uint32_t y = row * static_cast<std::uint32_t>(tileHeight) / static_cast<std::uint32_t>(request.areaHeight);
  return choice.areas.at(static_cast<std::size_t>(y) * choice.areaColumns + x);
}

}  // namespace ombrett
