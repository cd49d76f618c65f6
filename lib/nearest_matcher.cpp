#include "nearest_matcher.h"

#include <algorithm>
#include <cstdint>

#include "nearest_oklab.h"
#include "nearest_rgb.h"
#ifdef OMBRETT_X86_KERNELS
#include "nearest_rgb_x86.h"
#endif

namespace ombrett {
namespace {

// Pictures of at least this many pixels take the finer cells: about where
// what they save on the pixels pays for their making.
constexpr std::int64_t LARGE_PICTURE = std::int64_t{1} << 23;

}  // namespace

int NearestMatcher::cellBitsFor(Distance distance, std::optional<std::int64_t> pixels) {
  return distance == Distance::OKLAB && pixels && *pixels >= LARGE_PICTURE ? LARGE_PICTURE_BITS : SMALL_PICTURE_BITS;
}

namespace {

NearestEntries entriesOf(const Palette& palette) {
  NearestEntries entries;
  for (int entry = 0; entry < palette.entries; ++entry) {
    const auto at = static_cast<std::size_t>(entry);
    const std::uint8_t* colour = palette.colours.data() + 3 * at;
    entries.packed[at] = wordOf(colour);
    entries.exact.push_back(oklab(colour));
    const Lab<double>& lab = entries.exact.back();
    entries.lab[at] = {static_cast<float>(lab.l), static_cast<float>(lab.a), static_cast<float>(lab.b), 0};
  }
  return entries;
}

// Each entry where the distance measures it: its components, or its Oklab colour.
std::vector<std::array<double, 3>> pointsOf(const NearestEntries& entries, Distance distance) {
  std::vector<std::array<double, 3>> points;
  for (std::size_t entry = 0; entry < entries.exact.size(); ++entry) {
    const std::uint32_t colour = entries.packed[entry];
    const Lab<double>& lab = entries.exact[entry];
    points.push_back(distance == Distance::RGB ? std::array<double, 3>{double(colour & 0xff),
                                                                       double(colour >> 8 & 0xff), double(colour >> 16)}
                                               : std::array<double, 3>{lab.l, lab.a, lab.b});
  }
  return points;
}

}  // namespace

NearestMatcher::NearestMatcher(const Palette& palette, Distance distance, const ShareWork& share, int bits,
                               VectorKind vectors)
    : entries_(entriesOf(palette)),
      distance_(distance),
      kernels_(nearestKernels(vectors)),
      points_(pointsOf(entries_, distance)),
      cells_(palette, distance, points_, bits, share),
      records_(distance == Distance::RGB ? recordsOf(cells_, entries_) : Records{}) {}

int NearestMatcher::nearestOfWord(std::uint32_t word) const {
  const std::size_t cell = cells_.cellOfWord(word);
#ifdef OMBRETT_X86_KERNELS
  // The usual case in RGB, kept apart from the others, whose room on the
  // stack it then does not pay for: a pixel at a time (error diffusion)
  // this is most of its cost. Every x86-64 runs its SSE2. The record
  // alone tells a cell of more than four (see NearestRecord), so its four
  // is not read.
  if (distance_ == Distance::RGB) {
    const NearestRecord& record = records_.byCell[cell];
    if (record.slots[0] != NEAREST_MANY || record.slots[1] == NEAREST_MANY) [[likely]] {
      return nearestRgbOfRecord(record, word);
    }
  }
#endif
  const std::uint8_t pixel[3] = {static_cast<std::uint8_t>(word), static_cast<std::uint8_t>(word >> 8),
                                 static_cast<std::uint8_t>(word >> 16)};
  return nearestOfMany(pixel, cell, cells_.fours()[cell]);
}

int NearestMatcher::nearestOfMany(const std::uint8_t* pixel, std::size_t cell, std::uint32_t packed) const {
  return distance_ == Distance::RGB ? nearestRgbScalar(cells_, entries_, cell, packed, pixel)
                                    : nearestOklabScalar(cells_, entries_, cell, packed, pixel);
}

std::uint8_t* NearestMatcher::matchPixels(const std::uint8_t* pixels, std::size_t count, std::uint8_t* out) const {
  if (distance_ == Distance::OKLAB) {
    for (std::size_t done = 0; done < count; done += NEAREST_RUN)
      matchOklabRun(pixels + 3 * done, std::min(NEAREST_RUN, count - done), out + done);
    return out + count;
  }
  // In RGB measuring every pixel costs less than sorting them first.
  std::size_t done = static_cast<std::size_t>(kernels_.matchRgb(records_, cells_.bits(), pixels, count, out) - out);
  for (; done < count; ++done) out[done] = static_cast<std::uint8_t>(nearest(pixels + 3 * done));
  return out + count;
}

// The pixels whose cell has one candidate take it at once, in a quick
// loop; the rest are set apart, so that telling them apart costs no
// guessed branch, and measured together.
void NearestMatcher::matchOklabRun(const std::uint8_t* pixels, std::size_t count, std::uint8_t* out) const {
  NearestPending pending;
  std::size_t place = kernels_.sortOutOklab(cells_, pixels, count, out, pending);
  const std::uint32_t* fours = cells_.fours();
  for (; place < count; ++place) {
    const std::uint8_t* pixel = pixels + 3 * place;
    const std::size_t cell = cells_.cellOf(pixel);
    const std::uint32_t packed = fours[cell];
    out[place] = static_cast<std::uint8_t>(packed);
    if (singleCandidate(packed)) continue;
    pending.add(wordOf(pixel), static_cast<std::uint32_t>(cell), packed, place);
  }
  kernels_.matchPendingOklab(cells_, entries_, pending, pixels, out);
}

}  // namespace ombrett
