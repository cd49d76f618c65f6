/*
 * Finds a pixel's nearest entry by integer RGB distance, one candidate at a time, and lays out a
 * record per cell for the vector code. Both ways take the least key of distance and entry, so they
 * agree on ties.
 */
#include "nearest_rgb.h"

#include <algorithm>
#include <array>
#include <limits>

namespace ombrett {

int nearestRgbOf(const NearestEntries& entries, std::span<const std::uint8_t> candidates, const std::uint8_t* pixel) {
  std::uint32_t least = std::numeric_limits<std::uint32_t>::max();
  for (const std::uint8_t entry : candidates) {
    const std::uint32_t colour = entries.packed[entry];
    // Blue is shifted down unmasked, so a packed colour's top byte must be zero.
    const int dr = pixel[0] - int(colour & 0xff), dg = pixel[1] - int(colour >> 8 & 0xff),
              db = pixel[2] - int(colour >> 16);
    // The greatest distance, 3 * 255 * 255 = 195075, takes 18 bits, so the shift by 8 cannot
    // overflow.
    least = std::min(least, static_cast<std::uint32_t>(dr * dr + dg * dg + db * db) << 8 | entry);
  }
  // With no candidates the key stays all ones and this gives 255.
  return static_cast<int>(least & 0xff);
}

int nearestRgbScalar(const NearestCells& cells, const NearestEntries& entries, std::size_t cell, std::uint32_t packed,
                     const std::uint8_t* pixel) {
  std::array<std::uint8_t, 4> room{};
  return nearestRgbOf(entries, candidatesOf(cells, cell, packed, room), pixel);
}

std::uint8_t* matchRgbScalar(const NearestRecords& /*records*/, int /*bits*/, const std::uint8_t* /*pixels*/,
                             std::size_t /*count*/, std::uint8_t* out) {
  return out;
}

NearestRecords recordsOf(const NearestCells& cells, const NearestEntries& entries) {
  NearestRecords records;
  const std::size_t count = std::size_t{1} << (3 * cells.bits());
  records.byCell = HugeTable<NearestRecord>(count);
  const auto wordOfEntry = [&entries](std::uint32_t entry) { return entries.packed[entry] | entry << 24; };
  for (std::size_t cell = 0; cell < count; ++cell) {
    std::array<std::uint32_t, 4>& slots = records.byCell[cell].slots;
    const std::uint32_t packed = cells.fours()[cell];
    if (packed != NearestCells::MORE_THAN_FOUR) {
      for (std::size_t slot = 0; slot < 4; ++slot) slots[slot] = wordOfEntry(packed >> (8 * slot) & 0xff);
      continue;
    }
    const std::span<const std::uint8_t> candidates = cells.candidates(cell);
    const auto first = static_cast<std::uint32_t>(records.many.size());
    // Thirteen candidates become sixteen words: nearestOfMany() loads eight at once, and a
    // repeated word cannot change the least key.
    for (const std::uint8_t entry : candidates) records.many.push_back(wordOfEntry(entry));
    while (records.many.size() % 8 != 0) records.many.push_back(records.many.back());
    // The length counts the padding. matchRgbAvx2() takes a record for a list only where the first
    // slot is NEAREST_MANY and the second is not.
    slots = {NEAREST_MANY, first, static_cast<std::uint32_t>(records.many.size()) - first, NEAREST_MANY};
  }
  return records;
}

}  // namespace ombrett
