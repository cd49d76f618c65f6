#include "subpalettes.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <limits>
#include <unordered_map>
#include <utility>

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
  // `points`: every pixel where its distances are measured, where dithering
  // needs them; one chooser a thread, each with tables of its own.
  Chooser(std::span<const std::uint8_t> rgb, std::span<const std::uint8_t> matched, std::uint32_t width,
          const Palette& palette, const SubpaletteRequest& request, const std::vector<Point>& points)
      : rgb_(rgb),
        matched_(matched),
        width_(width),
        request_(request),
        size_(palette.entries / request.count),
        points_(points) {
    for (int entry = 0; entry < palette.entries; ++entry) {
      const bool shared = request.sharedZero && entry % size_ == 0;
      entries_.push_back(pointOf(palette.colours.data() + std::ptrdiff_t{3} * (shared ? 0 : entry), request.match));
    }
    errors_.resize(static_cast<std::size_t>(request.areaWidth) * static_cast<std::size_t>(request.areaHeight));
  }
  // The area's error under sub-palette `sub`, its indices written where
  // asked; past `bound` the count stops, the area then no better.
  double match(const Area& area, int sub, std::vector<std::uint8_t>* indices,
               double bound = std::numeric_limits<double>::max());
  // Whether two areas of one size hold the same colours, transparent
  // alike: they get the same choice.
  bool sameArea(const Area& a, const Area& b, std::span<const std::uint8_t> rgb) const;
  std::uint64_t hashOf(const Area& area, std::span<const std::uint8_t> rgb) const;
  // Without dithering each pixel's nearest entry of each sub-palette is its
  // colour's alone: worked out once a colour, the area's errors summed.
  // Returns the sub-palette chosen, its indices written.
  int chooseByColours(const Area& area, std::vector<std::uint8_t>& indices);

 private:
  // The colour of the pixel at `at` in the table of colours met so far.
  std::uint32_t slotOf(std::size_t at);
  bool transparent(std::size_t at) const {
    return request_.transparent && matched_[at] == static_cast<std::uint8_t>(*request_.transparent);
  }
  void spread(const Area& area, std::uint32_t x, std::uint32_t y, const Point& error);
  static std::size_t errorAt(const Area& area, std::uint32_t x, std::uint32_t y) {
    return static_cast<std::size_t>(y - area.top) * area.width + (x - area.left);
  }

  std::span<const std::uint8_t> rgb_;
  std::span<const std::uint8_t> matched_;
  std::uint32_t width_;
  const SubpaletteRequest& request_;
  int size_;
  const std::vector<Point>& points_;
  std::vector<Point> entries_;
  std::vector<Point> errors_;                               // the error diffused onto each pixel of the area
  std::unordered_map<std::uint32_t, std::uint32_t> slots_;  // by the colour's bytes
  std::vector<float> slotErrors_;                           // a slot's error under each sub-palette
  std::vector<std::uint8_t> slotIndices_;                   // and its entry there
  std::vector<std::uint32_t> areaSlots_;
  std::vector<double> sums_;
};

std::uint32_t Chooser::slotOf(std::size_t at) {
  const std::uint8_t* rgb = rgb_.data() + 3 * at;
  const std::uint32_t key = static_cast<std::uint32_t>(rgb[0]) | rgb[1] << 8 | rgb[2] << 16;
  const auto [place, added] = slots_.try_emplace(key, static_cast<std::uint32_t>(slots_.size()));
  if (!added) return place->second;
  const Point point = pointOf(rgb, request_.match);
  const int lowest = request_.transparent ? 1 : 0;
  for (int sub = 0; sub < request_.count; ++sub) {
    int best = lowest;
    float bestDistance = std::numeric_limits<float>::max();
    for (int entry = lowest; entry < size_; ++entry) {
      const float d = distance(
          point,
          entries_[static_cast<std::size_t>(sub) * static_cast<std::size_t>(size_) + static_cast<std::size_t>(entry)]);
      if (d < bestDistance) {
        bestDistance = d;
        best = entry;
      }
    }
    slotErrors_.push_back(bestDistance);
    slotIndices_.push_back(static_cast<std::uint8_t>(best));
  }
  return place->second;
}

int Chooser::chooseByColours(const Area& area, std::vector<std::uint8_t>& indices) {
  const auto count = static_cast<std::size_t>(request_.count);
  sums_.assign(count, 0);
  areaSlots_.clear();
  for (std::uint32_t y = area.top; y < area.top + area.height; ++y) {
    for (std::uint32_t x = area.left; x < area.left + area.width; ++x) {
      const std::size_t at = static_cast<std::size_t>(y) * width_ + x;
      if (transparent(at)) {
        areaSlots_.push_back(UINT32_MAX);
        continue;
      }
      const std::uint32_t slot = slotOf(at);
      areaSlots_.push_back(slot);
      const float* errors = slotErrors_.data() + slot * count;
      for (std::size_t sub = 0; sub < count; ++sub) sums_[sub] += errors[sub];
    }
  }
  const auto best = static_cast<std::size_t>(std::min_element(sums_.begin(), sums_.end()) - sums_.begin());
  std::size_t next = 0;
  for (std::uint32_t y = area.top; y < area.top + area.height; ++y) {
    for (std::uint32_t x = area.left; x < area.left + area.width; ++x) {
      const std::uint32_t slot = areaSlots_[next++];
      indices[static_cast<std::size_t>(y) * width_ + x] = slot == UINT32_MAX ? 0 : slotIndices_[slot * count + best];
    }
  }
  return static_cast<int>(best);
}

// Floyd-Steinberg's weights, kept within the area.
void Chooser::spread(const Area& area, std::uint32_t x, std::uint32_t y, const Point& error) {
  const auto add = [&](std::int64_t dx, std::int64_t dy, float weight) {
    const std::int64_t nx = x + dx, ny = y + dy;
    if (nx < area.left || nx >= area.left + area.width || ny >= area.top + area.height) return;
    Point& into = errors_[errorAt(area, static_cast<std::uint32_t>(nx), static_cast<std::uint32_t>(ny))];
    for (int c = 0; c < 3; ++c) into[c] += error[c] * weight;
  };
  add(1, 0, 7.0f / 16);
  add(-1, 1, 3.0f / 16);
  add(0, 1, 5.0f / 16);
  add(1, 1, 1.0f / 16);
}

double Chooser::match(const Area& area, int sub, std::vector<std::uint8_t>* indices, double bound) {
  const int first = sub * size_;
  const int lowest = request_.transparent ? 1 : 0;  // entry 0 is the transparent one
  double total = 0;
  if (request_.dither) std::fill(errors_.begin(), errors_.end(), Point{});
  for (std::uint32_t y = area.top; y < area.top + area.height; ++y) {
    for (std::uint32_t x = area.left; x < area.left + area.width; ++x) {
      const std::size_t at = static_cast<std::size_t>(y) * width_ + x;
      if (transparent(at)) {
        if (indices != nullptr) (*indices)[at] = 0;
        continue;
      }
      Point wanted = points_[at];
      if (request_.dither) {
        for (int c = 0; c < 3; ++c) wanted[c] += errors_[errorAt(area, x, y)][c];
      }
      int best = lowest;
      float bestDistance = std::numeric_limits<float>::max();
      for (int entry = lowest; entry < size_; ++entry) {
        const float d = distance(wanted, entries_[static_cast<std::size_t>(first) + static_cast<std::size_t>(entry)]);
        if (d < bestDistance) {
          bestDistance = d;
          best = entry;
        }
      }
      const Point& chosen = entries_[static_cast<std::size_t>(first) + static_cast<std::size_t>(best)];
      total += distance(points_[at], chosen);
      if (request_.dither) spread(area, x, y, {wanted[0] - chosen[0], wanted[1] - chosen[1], wanted[2] - chosen[2]});
      if (indices != nullptr) (*indices)[at] = static_cast<std::uint8_t>(best);
    }
    if (total > bound) return total;
  }
  return total;
}

std::uint64_t Chooser::hashOf(const Area& area, std::span<const std::uint8_t> rgb) const {
  std::uint64_t hash = 0xcbf29ce484222325u;
  for (std::uint32_t y = area.top; y < area.top + area.height; ++y) {
    for (std::uint32_t x = area.left; x < area.left + area.width; ++x) {
      const std::size_t at = static_cast<std::size_t>(y) * width_ + x;
      const std::uint64_t word = static_cast<std::uint64_t>(rgb[3 * at]) | rgb[3 * at + 1] << 8 |
                                 rgb[3 * at + 2] << 16 | std::uint64_t{transparent(at)} << 24;
      hash = (hash ^ word) * 0x100000001b3u;
    }
  }
  return hash ^ hash >> 31;
}

bool Chooser::sameArea(const Area& a, const Area& b, std::span<const std::uint8_t> rgb) const {
  if (a.width != b.width || a.height != b.height) return false;
  for (std::uint32_t y = 0; y < a.height; ++y) {
    const std::size_t first = (static_cast<std::size_t>(a.top + y) * width_ + a.left);
    const std::size_t second = (static_cast<std::size_t>(b.top + y) * width_ + b.left);
    if (!std::equal(rgb.begin() + static_cast<std::ptrdiff_t>(3 * first),
                    rgb.begin() + static_cast<std::ptrdiff_t>(3 * (first + a.width)),
                    rgb.begin() + static_cast<std::ptrdiff_t>(3 * second)))
      return false;
    for (std::uint32_t x = 0; x < a.width; ++x) {
      if (transparent(first + x) != transparent(second + x)) return false;
    }
  }
  return true;
}

// The indices an area takes copied from another of the same colours.
void copyArea(const Area& from, const Area& to, std::uint32_t width, std::vector<std::uint8_t>& indices) {
  for (std::uint32_t y = 0; y < from.height; ++y) {
    const auto source =
        indices.begin() + static_cast<std::ptrdiff_t>(static_cast<std::size_t>(from.top + y) * width + from.left);
    std::copy_n(source, from.width,
                indices.begin() + static_cast<std::ptrdiff_t>(static_cast<std::size_t>(to.top + y) * width + to.left));
  }
}

// Areas already chosen for, by the hash of their colours, with their choice.
using ChosenAreas = std::unordered_multimap<std::uint64_t, std::pair<Area, int>>;

// The sub-palette of an area under dithering, its indices written: a
// repeat of an area chosen before takes the same choice; else each of the
// `count` is tried and the best one kept.
int chooseDithered(Chooser& chooser, ChosenAreas& chosen, const Area& area, std::span<const std::uint8_t> rgb,
                   std::uint32_t width, int count, std::vector<std::uint8_t>& indices) {
  const std::uint64_t hash = chooser.hashOf(area, rgb);
  const auto [from, to] = chosen.equal_range(hash);
  const auto same =
      std::find_if(from, to, [&](const auto& seen) { return chooser.sameArea(seen.second.first, area, rgb); });
  if (same != to) {
    copyArea(same->second.first, area, width, indices);
    return same->second.second;
  }
  int best = 0;
  double bestError = std::numeric_limits<double>::max();
  for (int sub = 0; sub < count; ++sub) {
    const double error = chooser.match(area, sub, nullptr, bestError);
    if (error < bestError) {
      bestError = error;
      best = sub;
    }
  }
  chooser.match(area, best, &indices);
  chosen.emplace(hash, std::pair{area, best});
  return best;
}

}  // namespace

SubpaletteChoice chooseSubpalettes(std::span<const std::uint8_t> rgb, std::span<const std::uint8_t> matched,
                                   std::uint32_t width, const Palette& palette, const SubpaletteRequest& request,
                                   const ShareWork& share) {
  SubpaletteChoice choice;
  choice.indices.assign(matched.size(), 0);
  if (width == 0) return choice;
  const auto height = static_cast<std::uint32_t>(matched.size() / width);
  const auto areaWidth = static_cast<std::uint32_t>(request.areaWidth);
  const auto areaHeight = static_cast<std::uint32_t>(request.areaHeight);
  choice.areaColumns = (width + areaWidth - 1) / areaWidth;
  const std::uint32_t areaRows = (height + areaHeight - 1) / areaHeight;
  choice.areas.assign(static_cast<std::size_t>(choice.areaColumns) * areaRows, 0);
  // Dithering measures every pixel as moved; without, a colour is measured
  // once, when first met.
  std::vector<Point> points;
  if (request.dither) {
    points.reserve(matched.size());
    for (std::size_t at = 0; at < matched.size(); ++at) points.push_back(pointOf(rgb.data() + 3 * at, request.match));
  }
  // Each thread takes the next row of areas; an area's choice is its own,
  // whichever thread makes it, and each writes only its areas' indices.
  std::atomic<std::uint32_t> nextRow = 0;
  const auto work = [&] {
    Chooser chooser(rgb, matched, width, palette, request, points);
    // Areas already chosen for, by the hash of their colours: art repeats
    // its tiles, and a repeat takes the same choice.
    ChosenAreas chosen;
    for (std::uint32_t row = nextRow++; row < areaRows; row = nextRow++) {
      const std::uint32_t top = row * areaHeight;
      for (std::uint32_t column = 0; column < choice.areaColumns; ++column) {
        const std::uint32_t left = column * areaWidth;
        const Area area{left, top, std::min(areaWidth, width - left), std::min(areaHeight, height - top)};
        int& best = choice.areas[static_cast<std::size_t>(row) * choice.areaColumns + column];
        // Without dithering the colours' table does what the areas' would.
        if (!request.dither) {
          best = chooser.chooseByColours(area, choice.indices);
          continue;
        }
        best = chooseDithered(chooser, chosen, area, rgb, width, request.count, choice.indices);
      }
    }
  };
  if (share) {
    share(work);
  } else {
    work();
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
