/*
 * Finds a pixel's nearest entry by the cheapest test that can decide: the cell's only candidate,
 * then its plane, then distances in float, then in double. A step whose margin is too small hands
 * the pixel on to the next. The batch function runs this chain over the pixels the matcher has set
 * apart.
 */
#include "nearest_oklab.h"

#include <array>
#include <limits>

namespace ombrett {

int settleOklab(const NearestEntries& entries, std::span<const std::uint8_t> candidates, const std::uint8_t* pixel) {
  const Lab<double> lab = oklab(pixel);
  int best = candidates.front();
  double bestDistance = std::numeric_limits<double>::max();
  for (const std::uint8_t entry : candidates) {
    const double distance = squaredDistance(lab, entries.exact[entry]);
    // Strictly less, with the candidates in ascending order, leaves a tie to the lowest numbered
    // entry.
    if (distance < bestDistance) {
      bestDistance = distance;
      best = entry;
    }
  }
  return best;
}

int nearestOklabOf(const NearestEntries& entries, std::span<const std::uint8_t> candidates, const Lab<float>& lab,
                   const std::uint8_t* pixel) {
  int best = candidates.front();
  float bestDistance = std::numeric_limits<float>::max(), second = bestDistance;
  for (const std::uint8_t entry : candidates) {
    const std::array<float, 4>& colour = entries.lab[entry];
    const float distance = squaredDistance(lab, Lab<float>{colour[0], colour[1], colour[2]});
    if (distance < bestDistance) {
      second = bestDistance;
      bestDistance = distance;
      best = entry;
    } else if (distance < second) {
      second = distance;
    }
  }
  // An exact tie has a gap of 0, which never exceeds the positive margin, so double decides it.
  // With one candidate, second stays at the float maximum and best is returned.
  return second - bestDistance > apartEnough(bestDistance, second) ? best : settleOklab(entries, candidates, pixel);
}

int nearestOklabScalar(const NearestCells& cells, const NearestEntries& entries, std::size_t cell, std::uint32_t packed,
                       const std::uint8_t* pixel) {
  if (singleCandidate(packed)) return static_cast<int>(packed & 0xff);
  // A cell without a plane holds zeros, so told is 0 and neither test below returns.
  const float told = planeAt(cells.planes()[cell], pixel);
  if (told > 1) return static_cast<int>(packed >> 8 & 0xff);
  if (told < -1) return static_cast<int>(packed & 0xff);
  std::array<std::uint8_t, 4> room{};
  return nearestOklabOf(entries, candidatesOf(cells, cell, packed, room), oklabFast(pixel), pixel);
}

std::size_t sortOutOklabScalar(const NearestCells& /*cells*/, const std::uint8_t* /*pixels*/, std::size_t /*count*/,
                               std::uint8_t* /*out*/, NearestPending& /*pending*/) {
  // Zero makes the matcher's own loop sort the run from its first pixel.
  return 0;
}

void matchPendingOklabScalar(const NearestCells& cells, const NearestEntries& entries, NearestPending& pending,
                             const std::uint8_t* pixels, std::uint8_t* out) {
  for (std::size_t at = 0; at < pending.count; ++at) {
    const std::uint8_t* pixel = pixels + 3 * std::size_t{pending.places[at]};
    out[pending.places[at]] =
        static_cast<std::uint8_t>(nearestOklabScalar(cells, entries, pending.cells[at], pending.fours[at], pixel));
  }
}

}  // namespace ombrett
