#include "error_diffusion.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "oklab.h"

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
constexpr std::size_t RIEMERSMA_HISTORY = 16;
constexpr int RIEMERSMA_WEIGHTS[RIEMERSMA_HISTORY] = {1, 1, 1, 2, 2, 3, 3, 4, 4, 5, 6, 8, 9, 11, 13, 16};
constexpr int RIEMERSMA_DIVISOR = 16;
// The weights by slot of a ring of the errors before the newest, 16 of
// them, whose oldest (which the newest is about to replace, weighing
// nothing) is at slot `oldest`.
constexpr auto RIEMERSMA_RING = [] {
  std::array<std::array<std::int16_t, RIEMERSMA_HISTORY>, RIEMERSMA_HISTORY> ring{};
  for (std::size_t oldest = 0; oldest < RIEMERSMA_HISTORY; ++oldest) {
    for (std::size_t slot = 0; slot < RIEMERSMA_HISTORY; ++slot) {
      const std::size_t age = (slot + RIEMERSMA_HISTORY - oldest) % RIEMERSMA_HISTORY;
      ring[oldest][slot] = static_cast<std::int16_t>(age == 0 ? 0 : RIEMERSMA_WEIGHTS[age - 1]);
    }
  }
  return ring;
}();
constexpr int RIEMERSMA_NEWEST = RIEMERSMA_WEIGHTS[RIEMERSMA_HISTORY - 1];
// An error in the history as two halves of 16 bits, error = high * 2^15 +
// low, low its 15 lowest bits: weighed, each half's sum is that of
// products of 16 bits, which the compiler's vector code finds several at
// an instruction. Errors are within the whole range of linear light
// either way, so the high halves are small.
constexpr int RIEMERSMA_LOW_BITS = 15;
using RiemersmaHalves = std::array<std::int16_t, RIEMERSMA_HISTORY>;

// Sets `slot` of a history's halves to `value` by rewriting the eight
// around it whole, in a vector: the next pixel's loads of eight then take
// them from a store of their own size, where a store of the one value
// would keep them waiting until it reached the cache.
using RiemersmaEight = std::int16_t __attribute__((vector_size(16)));
constexpr std::array<RiemersmaEight, 8> RIEMERSMA_LANES = {
    RiemersmaEight{-1, 0, 0, 0, 0, 0, 0, 0}, RiemersmaEight{0, -1, 0, 0, 0, 0, 0, 0},
    RiemersmaEight{0, 0, -1, 0, 0, 0, 0, 0}, RiemersmaEight{0, 0, 0, -1, 0, 0, 0, 0},
    RiemersmaEight{0, 0, 0, 0, -1, 0, 0, 0}, RiemersmaEight{0, 0, 0, 0, 0, -1, 0, 0},
    RiemersmaEight{0, 0, 0, 0, 0, 0, -1, 0}, RiemersmaEight{0, 0, 0, 0, 0, 0, 0, -1}};
void setHalf(RiemersmaHalves& halves, std::size_t slot, std::int16_t value) {
  constexpr std::size_t EIGHT = 8;
  std::int16_t* const at = halves.data() + slot / EIGHT * EIGHT;
  RiemersmaEight eight;
  std::memcpy(&eight, at, sizeof eight);
  const RiemersmaEight lane = RIEMERSMA_LANES[slot % EIGHT];
  eight = (eight & ~lane) | (lane & value);
  std::memcpy(at, &eight, sizeof eight);
}

// A history's halves summed by their weights: a loop of its own, which
// the compiler makes vector code of.
int weighedHalves(const RiemersmaHalves& weights, const RiemersmaHalves& halves) {
  int sum = 0;
  for (std::size_t slot = 0; slot < RIEMERSMA_HISTORY; ++slot) sum += weights[slot] * halves[slot];
  return sum;
}

// The errors a pixel receives from a history of halves by their weights,
// but for the newest; component by component written out, as a loop over
// them would be unrolled before the vector code is made.
void weighedHistory(const RiemersmaHalves& weights, const std::array<RiemersmaHalves, 3>& highs,
                    const std::array<RiemersmaHalves, 3>& lows, int* received) {
  constexpr int HIGH = 1 << RIEMERSMA_LOW_BITS;
  received[0] = weighedHalves(weights, highs[0]) * HIGH + weighedHalves(weights, lows[0]);
  received[1] = weighedHalves(weights, highs[1]) * HIGH + weighedHalves(weights, lows[1]);
  received[2] = weighedHalves(weights, highs[2]) * HIGH + weighedHalves(weights, lows[2]);
}
constexpr int RIEMERSMA_SQUARE = 64;
constexpr std::size_t RIEMERSMA_STRIP_PIXELS = std::size_t{4} << 20;

// `value` divided by DIVISOR, rounded half up, negative values too: moved
// above 0 first, so that the division is an unsigned one by a constant,
// which costs a multiplication. Errors stay far within the room.
template <int DIVISOR>
int dividedRounded(int value) {
  constexpr unsigned ROOM_ABOVE = (1u << 24) * DIVISOR;
  return static_cast<int>((static_cast<unsigned>(value + DIVISOR / 2) + ROOM_ABOVE) / DIVISOR) - (1 << 24);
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

// The nearest 8-bit sRGB value of linear values in 65535ths, by sixteen:
// small enough to stay in the nearest cache. Each byte's own linear value
// gives that byte back, so that a colour not moved is kept.
constexpr int SRGB_SHIFT = 4;
std::vector<std::uint8_t> srgbBytes() {
  std::vector<std::uint8_t> table(std::size_t{65536} >> SRGB_SHIFT);
  for (std::size_t at = 0; at < table.size(); ++at) {
    const double linear = (static_cast<double>(at << SRGB_SHIFT) + (1 << SRGB_SHIFT) / 2.0) / 65535;
    const double c = linear <= 0.0031308 ? 12.92 * linear : 1.055 * std::pow(linear, 1 / 2.4) - 0.055;
    table[at] = static_cast<std::uint8_t>(std::clamp(std::lround(c * 255), 0L, 255L));
  }
  for (int value = 0; value < 256; ++value) {
    table[static_cast<std::size_t>(DiffusionColours::LINEAR[static_cast<std::size_t>(value)]) >> SRGB_SHIFT] =
        static_cast<std::uint8_t>(value);
  }
  return table;
}

const std::vector<std::uint8_t>& srgbByteTable() {
  static const std::vector<std::uint8_t> table = srgbBytes();
  return table;
}

}  // namespace

const std::array<int, 256> DiffusionColours::LINEAR = linearValues();

namespace {

// How far beyond black and white a moved colour may go under the Oklab
// choice, in 65535ths.
constexpr int OKLAB_BEYOND = 65535 / 2;
// The share of the local measure in the Oklab choice's distance, the rest
// the Oklab distance itself: as the benchmark's pictures bear out.
constexpr double LOCAL_SHARE = 0.3;

// The share of `error` that `strength` passes on, toward 0.
int passedOn(int error, int strength) { return strength == FULL_STRENGTH ? error : error * strength / FULL_STRENGTH; }

// The cone responses of linear light (0 to 1), Oklab's first step.
void coneResponses(const double* light, float* cones) {
  for (int row = 0; row < 3; ++row) {
    cones[row] =
        static_cast<float>(OKLAB_M1[row][0] * light[0] + OKLAB_M1[row][1] * light[1] + OKLAB_M1[row][2] * light[2]);
  }
}

// The Oklab colour whose cone responses have the cube roots `roots`.
Lab<double> oklabOfRoots(const double* roots) {
  Lab<double> lab{};
  double* const out[3] = {&lab.l, &lab.a, &lab.b};
  for (int row = 0; row < 3; ++row) {
    *out[row] = OKLAB_M2[row][0] * roots[0] + OKLAB_M2[row][1] * roots[1] + OKLAB_M2[row][2] * roots[2];
  }
  return lab;
}

// Oklab's second matrix squared, M2' M2.
constexpr auto OKLAB_M2_SQUARED = [] {
  std::array<std::array<double, 3>, 3> square{};
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) {
      for (int k = 0; k < 3; ++k) square[i][j] += OKLAB_M2[k][i] * OKLAB_M2[k][j];
    }
  }
  return square;
}();

// The form by which Oklab measures a small difference of cone responses
// at a colour whose cone responses have the cube roots `roots`: with D
// the cube roots' slopes there, D M2' M2 D.
OklabTerms::Form localForm(const float* roots) {
  double slope[3];
  for (int row = 0; row < 3; ++row) slope[row] = 1 / (3.0 * roots[row] * roots[row]);
  OklabTerms::Form form{};
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) form.q[i][j] = slope[i] * OKLAB_M2_SQUARED[i][j] * slope[j];
  }
  return form;
}

// The measure of the choice for a pixel of colour `own` moved to `moved`
// (both in linear light, in 65535ths): the moved colour in Oklab, and the
// terms of the local measure, the part that is the same for every entry
// apart (see Mover::nearestLocally).
struct LocalMeasure {
  Lab<double> lab;
  double towards[3];
  double local[6];
  double constant;
};

LocalMeasure localMeasureOf(const int* own, const int* moved) {
  double movedLight[3], inside[3], light[3];
  for (int c = 0; c < 3; ++c) {
    movedLight[c] = moved[c] / 65535.0;
    inside[c] = std::clamp(movedLight[c], 0.0, 1.0);
    light[c] = own[c] / 65535.0;
  }
  // The local measure works on cone responses, a linear map of light.
  double m[3];
  for (int row = 0; row < 3; ++row) {
    m[row] = OKLAB_M1[row][0] * movedLight[0] + OKLAB_M1[row][1] * movedLight[1] + OKLAB_M1[row][2] * movedLight[2];
  }
  // The cube roots of the own colour's cone responses (kept from 0, for
  // the slopes to stay finite at black) and the moved colour's, all at
  // once.
  constexpr float FLOOR = 1e-3F;
  float cones[8] = {};
  coneResponses(light, cones);
  for (int c = 0; c < 3; ++c) cones[c] = std::max(cones[c], FLOOR);
  coneResponses(inside, cones + 4);
  float roots[8];
  std::copy_n(cones, 8, roots);
  cubeRootsFast(roots, 8);
  double exact[3];
  for (int at = 0; at < 3; ++at) exact[at] = cubeRootExact(cones[4 + at], roots[4 + at]);
  const OklabTerms::Form q = localForm(roots);
  LocalMeasure measure{oklabOfRoots(exact), {}, {}, 0};
  // |e - m|^2 by the form is e.Qe - 2 e.Qm + m.Qm, the last the same for
  // every entry; the shares are folded into the form and into Oklab's.
  for (int row = 0; row < 3; ++row) {
    measure.towards[row] = 2 * LOCAL_SHARE * (q.q[row][0] * m[0] + q.q[row][1] * m[1] + q.q[row][2] * m[2]);
  }
  const double local[6] = {LOCAL_SHARE * q.q[0][0],     LOCAL_SHARE * q.q[1][1],     LOCAL_SHARE * q.q[2][2],
                           2 * LOCAL_SHARE * q.q[0][1], 2 * LOCAL_SHARE * q.q[0][2], 2 * LOCAL_SHARE * q.q[1][2]};
  std::copy_n(local, 6, measure.local);
  measure.constant = LOCAL_SHARE * (q.q[0][0] * m[0] * m[0] + q.q[1][1] * m[1] * m[1] + q.q[2][2] * m[2] * m[2] +
                                    2 * (q.q[0][1] * m[0] * m[1] + q.q[0][2] * m[0] * m[2] + q.q[1][2] * m[1] * m[2]));
  return measure;
}

// What moving a pixel needs, in locals: the pixel bytes written alias
// everything, so members would be read again after each.
struct Mover {
  ChoiceCache* choose;
  const int* entries;        // the palette's colours in the space
  const std::uint8_t* srgb;  // in linear light, the nearest byte of each value
  // Under the Oklab choice, the entries' linear light and its products
  // (OklabTerms), and their colours as bytes.
  const double* terms;
  std::size_t count;
  const OklabTerms::Neighbour* neighbours;
  const std::uint8_t* colours;
  // Where matched by levels in linear light, the choice's tables
  // (KernelDiffusion's levelCodes_ and levelColours_); else none.
  const std::uint16_t* levelCodes = nullptr;
  const int* levelColours = nullptr;
  // Where matched by levels and each component of the entries' colours
  // follows from that component's level alone, by component, each clamped
  // value's (in linear light by sixteen) entry's component
  // (KernelDiffusion's levelLight_); else none.
  const std::uint16_t* levelLight = nullptr;

  // The entry nearest the moved colour `moved` of a pixel whose own
  // colour is `own`, the lowest of equally near ones. The error is carried
  // in linear light, the Oklab distance from the moved colour (within the
  // cube) does not weigh it as carried: it takes the light green of the
  // C64 for a sky whose error the cyan would carry best, and leaves
  // streaks. So the distance is in part the one by which Oklab measures a
  // small difference of light at the pixel's own colour (its Jacobian
  // there: the eye sees the dithered area's mean, near that colour), and
  // in part the Oklab distance itself, which keeps far entries in their
  // places (a ramp of black and white alone keeps its mean light).
  std::ptrdiff_t nearestLocally(const int* own, const int* moved, std::size_t start) const {
    const LocalMeasure measure = localMeasureOf(own, moved);
    const Lab<double>& lab = measure.lab;
    const double* towards = measure.towards;
    const double* local = measure.local;
    const double constant = measure.constant;
    const double* t[OklabTerms::PER_ENTRY];
    for (std::size_t term = 0; term < OklabTerms::PER_ENTRY; ++term) t[term] = terms + term * count;
    const auto oklabPart = [&](std::size_t entry) {
      const double dl = lab.l - t[9][entry], da = lab.a - t[10][entry], db = lab.b - t[11][entry];
      return (1 - LOCAL_SHARE) * (dl * dl + da * da + db * db);
    };
    const auto localPart = [&](std::size_t entry) {
      return local[0] * t[3][entry] + local[1] * t[4][entry] + local[2] * t[5][entry] + local[3] * t[6][entry] +
             local[4] * t[7][entry] + local[5] * t[8][entry] -
             (towards[0] * t[0][entry] + towards[1] * t[1][entry] + towards[2] * t[2][entry]);
    };
    // The local measure is never below 0 less m.Qm, so an entry nearer
    // than `start` lies within `reach` of the moved colour in Oklab, and
    // within `reach` and the start's own distance of the start: its
    // neighbours are walked, nearest first, up to there.
    double least = oklabPart(start) + localPart(start);
    std::size_t best = start;
    const double dl = lab.l - t[9][start], da = lab.a - t[10][start], db = lab.b - t[11][start];
    const double bound =
        std::sqrt(std::max(0.0, (least + constant) / (1 - LOCAL_SHARE))) + std::sqrt(dl * dl + da * da + db * db);
    const OklabTerms::Neighbour* near = neighbours + start * count;
    for (std::size_t at = 1; at < count && near[at].distance <= bound; ++at) {
      const auto entry = static_cast<std::size_t>(near[at].entry);
      const double part = oklabPart(entry);
      if (part - constant > least) continue;
      const double distance = part + localPart(entry);
      if (distance < least || (distance == least && entry < best)) {
        least = distance;
        best = entry;
      }
    }
    return static_cast<std::ptrdiff_t>(best);
  }

  // move() by the Oklab choice in linear light, for a pixel whose own
  // colour is `own`: apart, as it costs far more than the rest.
  [[gnu::noinline]] void moveByOklab(std::uint8_t* pixel, const int* own, int* moved, int* colour) const {
    constexpr int MOST = 65535;
    // A choice in part by the local measure passes on errors of most of
    // the range less often, so a moved colour is kept within half the
    // range beyond black and white. The pixel takes its entry's colour,
    // which the matching then gives that entry (or the lowest of that
    // colour) again.
    for (int c = 0; c < 3; ++c) moved[c] = std::clamp(moved[c], -OKLAB_BEYOND, MOST + OKLAB_BEYOND);
    // The matching's choice for the moved colour within the cube starts
    // the search.
    for (int c = 0; c < 3; ++c) pixel[c] = srgb[static_cast<std::size_t>(std::clamp(moved[c], 0, MOST)) >> SRGB_SHIFT];
    const std::ptrdiff_t entry = nearestLocally(own, moved, static_cast<std::size_t>((*choose)(pixel)));
    std::copy_n(colours + 3 * entry, 3, pixel);
    std::copy_n(entries + 3 * entry, 3, colour);
  }

  // Moves `pixel` by the error it `received` (in DIVISOR parts), sets
  // `moved` to its colour in the space, the pixel to that colour's bytes
  // and `colour` to the colour of the entry chosen for it.
  template <int DIVISOR, bool LINEAR, DiffusedChoice CHOICE>
  [[gnu::always_inline]] void move(std::uint8_t* pixel, const int* received, int* moved, int* colour) const {
    // In linear light the choice's thresholds lie far from the middle
    // between two entries' light, so a moved colour may overshoot black
    // or white by up to the whole range and keep its error; in sRGB values
    // it stays within the range, as it always has.
    constexpr int MOST = LINEAR ? 65535 : 255;
    constexpr int LOW = LINEAR ? -MOST : 0;
    constexpr int HIGH = LINEAR ? 2 * MOST : MOST;
    int own[3];
    int sum[3];
    for (int c = 0; c < 3; ++c) {
      own[c] = LINEAR ? DiffusionColours::LINEAR[pixel[c]] : pixel[c];
      sum[c] = own[c] + dividedRounded<DIVISOR>(received[c]);
      moved[c] = std::clamp(sum[c], LOW, HIGH);
    }
    // The look-ups take the moved colour within the cube, clamped once:
    // the wider clamp above keeps a value within it where it is. The next
    // pixel waits on them.
    std::size_t at[3];
    for (int c = 0; c < 3; ++c) {
      const auto inside = static_cast<std::size_t>(std::clamp(sum[c], 0, MOST));
      at[c] = LINEAR ? inside >> SRGB_SHIFT : inside;
    }
    if constexpr (CHOICE == DiffusedChoice::BY_COMPONENT) {
      constexpr std::size_t VALUES = LINEAR ? std::size_t{65536} >> SRGB_SHIFT : 256;
      for (int c = 0; c < 3; ++c) {
        pixel[c] = LINEAR ? srgb[at[c]] : static_cast<std::uint8_t>(at[c]);
        colour[c] = levelLight[static_cast<std::size_t>(c) * VALUES + at[c]];
      }
      return;
    }
    if constexpr (CHOICE == DiffusedChoice::LEVEL_CODES) {
      // The byte's levels and their entry's colour, each a look-up away.
      std::size_t code = 0;
      for (int c = 0; c < 3; ++c) {
        pixel[c] = srgb[at[c]];
        code |= levelCodes[(static_cast<std::size_t>(c) << (16 - SRGB_SHIFT)) + at[c]];
      }
      std::copy_n(levelColours + 3 * code, 3, colour);
      return;
    }
    // A pixel that no error reaches is matched as without dithering.
    if (CHOICE == DiffusedChoice::OKLAB && (received[0] != 0 || received[1] != 0 || received[2] != 0)) {
      moveByOklab(pixel, own, moved, colour);
      return;
    }
    // The bytes are chosen from as they are written, not read back.
    std::uint32_t word = 0;
    for (int c = 0; c < 3; ++c) {
      const std::uint8_t byte = LINEAR ? srgb[at[c]] : static_cast<std::uint8_t>(at[c]);
      pixel[c] = byte;
      word |= std::uint32_t{byte} << (8 * c);
    }
    std::copy_n(entries + std::ptrdiff_t{3} * choose->ofWord(word), 3, colour);
  }
};

// The mover of a walk whose thread's cache of choices is `choices`.
Mover moverOf(ChoiceCache& choices, const DiffusionColours& colours, const std::uint8_t* srgb,
              const std::vector<double>& oklabTerms, const std::vector<OklabTerms::Neighbour>& neighbours,
              const Palette& palette, const LevelTables& levels) {
  return {&choices,
          colours.entry(0),
          srgb,
          oklabTerms.empty() ? nullptr : oklabTerms.data(),
          oklabTerms.size() / OklabTerms::PER_ENTRY,
          neighbours.data(),
          palette.colours.data(),
          levels.codes.data(),
          levels.colours.data(),
          levels.light.data()};
}

}  // namespace

bool diffusesError(Dither dither) {
  return dither != Dither::NONE && dither != Dither::ORDERED && dither != Dither::POSITIONAL &&
         dither != Dither::SEARCH;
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

std::size_t ErrorDiffusionSource::heldBytes(int width, Dither kind, DitherMap map) {
  const auto pixels = static_cast<std::size_t>(width);
  // A row and its marks, and three rows of error or Riemersma's strip;
  // under the edge map, the row before and the weights of a row or a strip.
  const std::size_t row = pixels * (PIXEL_BYTES + 1);
  const std::size_t mapped = map == DitherMap::EDGES ? row : 0;
  if (kind != Dither::RIEMERSMA) {
    return row + mapped + 3 * (pixels + std::size_t{2} * ROOM) * PIXEL_BYTES * sizeof(int);
  }
  return (row + (mapped != 0 ? pixels : 0)) * (1 + riemersmaStripRows(width)) + mapped;
}

std::size_t riemersmaStripRows(int width) {
  return std::clamp<std::size_t>(RIEMERSMA_STRIP_PIXELS / static_cast<std::size_t>(width), 1, RIEMERSMA_SQUARE);
}

DiffusionColours::DiffusionColours(const Palette& palette, DiffusionSpace space)
    : linear_(space == DiffusionSpace::LINEAR),
      entries_(static_cast<std::size_t>(3) * palette.entries),
      colours_(palette.colours.begin(), palette.colours.begin() + std::ptrdiff_t{3} * palette.entries) {
  for (std::size_t at = 0; at < entries_.size(); ++at) entries_[at] = valueOf(palette.colours[at]);
  if (linear_) srgbByteTable();  // made once, before any row
}

std::vector<double> OklabTerms::of(const DiffusionColours& colours, int entries) {
  const auto count = static_cast<std::size_t>(entries);
  std::vector<double> terms(PER_ENTRY * count);
  for (std::size_t entry = 0; entry < count; ++entry) {
    const int* light = colours.entry(static_cast<int>(entry));
    double cone[3];
    for (int row = 0; row < 3; ++row) {
      cone[row] = (OKLAB_M1[row][0] * light[0] + OKLAB_M1[row][1] * light[1] + OKLAB_M1[row][2] * light[2]) / 65535.0;
    }
    const double r = cone[0], g = cone[1], b = cone[2];
    const Lab<double> lab = ombrett::oklab(colours.colour(static_cast<int>(entry)));
    const double values[PER_ENTRY] = {
        r, g, b, r * r, g * g, b * b, r * g, r * b, g * b, lab.l, lab.a, lab.b, squaredDistance(lab, Lab<double>{})};
    for (std::size_t term = 0; term < PER_ENTRY; ++term) terms[term * count + entry] = values[term];
  }
  return terms;
}

std::vector<OklabTerms::Neighbour> OklabTerms::neighbours(const Palette& palette) {
  const auto count = static_cast<std::size_t>(palette.entries);
  std::vector<Lab<double>> labs(count);
  for (std::size_t entry = 0; entry < count; ++entry) labs[entry] = ombrett::oklab(&palette.colours[3 * entry]);
  std::vector<Neighbour> all(count * count);
  for (std::size_t from = 0; from < count; ++from) {
    Neighbour* row = &all[from * count];
    for (std::size_t to = 0; to < count; ++to) {
      row[to] = {std::sqrt(squaredDistance(labs[from], labs[to])), static_cast<int>(to)};
    }
    // The entry itself first, then by distance, the lower of equals first.
    std::sort(row, row + count, [from](const Neighbour& x, const Neighbour& y) {
      const bool xSelf = x.entry == static_cast<int>(from), ySelf = y.entry == static_cast<int>(from);
      if (xSelf != ySelf) return xSelf;
      return x.distance != y.distance ? x.distance < y.distance : x.entry < y.entry;
    });
  }
  return all;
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

namespace {

// The contrast (the largest difference of a component, of 255) up to
// which a pixel takes all its error, past the grain of a photograph; that
// from which it takes the least share; and that share, of FULL_WEIGHT: as
// the benchmark's pictures bear out (the least share none, the edges of a
// logo lose their dither, and its flat areas next to them their colour).
constexpr int EDGE_SMOOTH = 32;
constexpr int EDGE_SHARP = 96;
constexpr int EDGE_LEAST = 48;

// The largest difference of a component between the pixels at `a` and `b`.
int contrast(const std::uint8_t* a, const std::uint8_t* b) {
  return std::max({std::abs(a[0] - b[0]), std::abs(a[1] - b[1]), std::abs(a[2] - b[2])});
}

}  // namespace

void edgeWeights(const std::uint8_t* above, const std::uint8_t* row, std::ptrdiff_t count, std::uint8_t* weights) {
  for (std::ptrdiff_t x = 0; x < count; ++x) {
    const std::uint8_t* pixel = row + x * PIXEL_BYTES;
    int most = 0;
    for (std::ptrdiff_t dx = -1; dx <= 1; ++dx) {
      if (x + dx < 0 || x + dx >= count) continue;
      if (dx != 0) most = std::max(most, contrast(pixel, pixel + dx * PIXEL_BYTES));
      if (above != nullptr) most = std::max(most, contrast(pixel, above + (x + dx) * PIXEL_BYTES));
    }
    const int over = std::clamp(most - EDGE_SMOOTH, 0, EDGE_SHARP - EDGE_SMOOTH);
    weights[x] =
        static_cast<std::uint8_t>(FULL_WEIGHT - (FULL_WEIGHT - EDGE_LEAST) * over / (EDGE_SHARP - EDGE_SMOOTH));
  }
}

KernelDiffusion::KernelDiffusion(const Palette& palette, EntryChoice choose, Dither kind, const Diffusion& diffusion,
                                 MatchKind match)
    : palette_(palette),
      choose_(choose),
      scan_(diffusion.scan),
      strength_(diffusion.strength),
      mapped_(diffusion.map == DitherMap::EDGES),
      colours_(palette, diffusion.space),
      kernel_(kernelOf(kind)) {
  if (colours_.linear()) srgb_ = srgbByteTable().data();
  levels_ = LevelTables::of(colours_, choose, srgb_);
  const DiffusedChoice choice = levels_.choice(colours_.linear(), match);
  if (choice == DiffusedChoice::OKLAB) {
    oklabTerms_ = OklabTerms::of(colours_, palette.entries);
    neighbours_ = OklabTerms::neighbours(palette);
  }
  steps_ = stepsOf(kind, colours_.linear(), choice);
}

LevelTables LevelTables::of(const DiffusionColours& colours, const EntryChoice& choose, const std::uint8_t* srgb) {
  LevelTables tables;
  if (choose.levels == nullptr) return tables;
  constexpr int WEIGHT[3] = {32, 8, 1};  // as quantisedColour packs the levels
  const bool linear = colours.linear();
  const std::size_t values = linear ? std::size_t{65536} >> SRGB_SHIFT : 256;
  std::vector<int> byCode(std::size_t{3} * 256);
  // By component and level, the entries' component where all of that
  // level share it; -1 where none has been met yet.
  std::array<std::array<int, 8>, 3> byLevel{};
  for (auto& levels : byLevel) levels.fill(-1);
  bool separable = true;
  for (int code = 0; code < 256; ++code) {
    const int entry = choose.levels->entryOf(code);
    if (entry < 0) return tables;  // a palette without one entry for every level: chosen as without the tables
    std::copy_n(colours.entry(entry), 3, byCode.begin() + std::ptrdiff_t{3} * code);
    const int levels[3] = {code / WEIGHT[0], code / WEIGHT[1] % 4, code % WEIGHT[1]};
    for (std::size_t c = 0; c < 3; ++c) {
      int& shared = byLevel[c][static_cast<std::size_t>(levels[c])];
      const int value = colours.entry(entry)[c];
      if (shared < 0) shared = value;
      separable = separable && shared == value;
    }
  }
  const auto byteAt = [&](std::size_t at) { return linear ? srgb[at] : static_cast<std::uint8_t>(at); };
  if (separable) {
    tables.light.resize(3 * values);
    for (int c = 0; c < 3; ++c) {
      for (std::size_t at = 0; at < values; ++at) {
        tables.light[static_cast<std::size_t>(c) * values + at] = static_cast<std::uint16_t>(
            byLevel[static_cast<std::size_t>(c)][static_cast<std::size_t>(quantise(byteAt(at), c + 1))]);
      }
    }
    return tables;
  }
  if (!linear) return tables;
  tables.codes.resize(3 * values);
  for (int c = 0; c < 3; ++c) {
    for (std::size_t at = 0; at < values; ++at) {
      tables.codes[static_cast<std::size_t>(c) * values + at] =
          static_cast<std::uint16_t>(quantise(srgb[at], c + 1) * WEIGHT[c]);
    }
  }
  tables.colours = std::move(byCode);
  return tables;
}

DiffusedChoice LevelTables::choice(bool linear, MatchKind match) const {
  if (!light.empty()) return DiffusedChoice::BY_COMPONENT;
  if (!codes.empty()) return DiffusedChoice::LEVEL_CODES;
  return linear && match == MatchKind::OKLAB ? DiffusedChoice::OKLAB : DiffusedChoice::ENTRY;
}

std::size_t KernelDiffusion::errorInts(int width) {
  return (static_cast<std::size_t>(width) + std::size_t{2} * ROOM) * 3;
}

ErrorDiffusionSource::ErrorDiffusionSource(PixelSource& inner, int width, const Palette& palette, EntryChoice choose,
                                           Dither kind, const Diffusion& diffusion, MatchKind match,
                                           const DiffusedTransparency& transparency)
    : inner_(inner),
      palette_(palette),
      width_(width),
      diffusion_(diffusion),
      transparency_(transparency),
      colours_(palette, diffusion.space),
      choices_(choose) {
  if (colours_.linear()) srgb_ = srgbByteTable().data();
  if (kind == Dither::RIEMERSMA) {
    levels_ = LevelTables::of(colours_, choose, srgb_);
    choice_ = levels_.choice(colours_.linear(), match);
    if (choice_ == DiffusedChoice::OKLAB) {
      oklabTerms_ = OklabTerms::of(colours_, palette.entries);
      neighbours_ = OklabTerms::neighbours(palette);
    }
  } else {
    kernels_.emplace(palette, choose, kind, diffusion, match);
    for (std::vector<int>& errors : error_) errors.assign(KernelDiffusion::errorInts(width), 0);
    row().resize(static_cast<std::size_t>(width) * PIXEL_BYTES);
  }
}

std::size_t ErrorDiffusionSource::readRow(std::vector<std::uint8_t>& pixels, std::vector<std::uint8_t>& marks) {
  return readMarkedRow(inner_, width_, transparency_, rowNumber_++, pixels, marks);
}

const std::uint8_t* ErrorDiffusionSource::mappedRow(const std::uint8_t* pixels, std::ptrdiff_t count) {
  const auto bytes = static_cast<std::size_t>(count) * PIXEL_BYTES;
  weights_.resize(static_cast<std::size_t>(count));
  // The row before is whole wherever this one has pixels: only a last row is short.
  edgeWeights(above_.empty() ? nullptr : above_.data(), pixels, count, weights_.data());
  above_.assign(pixels, pixels + bytes);
  return weights_.data();
}

std::size_t ErrorDiffusionSource::fillRow() {
  if (!kernels_) return fillRiemersmaRow();
  const bool forward = kernels_->forward(rowNumber_);
  const std::size_t length = readRow(row(), marks_);
  // Whole pixels only: a last group of one or two bytes passes as it is.
  const auto pixels = static_cast<std::ptrdiff_t>(length / PIXEL_BYTES);
  DiffusedRow diffused{row().data(), transparency_.marks != nullptr ? marks_.data() : nullptr, pixels,
                       forward,      {error_[0].data(), error_[1].data(), error_[2].data()},   &choices_};
  if (kernels_->mapped()) diffused.weights = mappedRow(row().data(), pixels);
  kernels_->diffuse(diffused, 0, pixels);
  std::rotate(error_.begin(), error_.begin() + 1, error_.end());
  std::fill(error_[2].begin(), error_[2].end(), 0);
  return length;
}

// The weight of a kernel's tap `ahead` pixels on and `below` rows down, 0
// where it has none.
constexpr int tapWeight(const Kernel& kernel, int below, int ahead) {
  for (int tap = 0; tap < kernel.count; ++tap) {
    const KernelTap& t = kernel.taps[static_cast<std::size_t>(tap)];
    if (t.below == below && t.ahead == ahead) return t.weight;
  }
  return 0;
}
constexpr int alongWeight(const Kernel& kernel, int ahead) { return tapWeight(kernel, 0, ahead); }

// The pixels of the row `below` rows down that a kernel's taps reach, from
// the nearest behind to the farthest ahead: {first, last}, last below
// first where none.
constexpr std::array<int, 2> reachBelow(const Kernel& kernel, int below) {
  std::array<int, 2> reach = {ROOM + 1, -ROOM - 1};
  for (int tap = 0; tap < kernel.count; ++tap) {
    const KernelTap& t = kernel.taps[static_cast<std::size_t>(tap)];
    if (t.below != below) continue;
    reach[0] = std::min(reach[0], t.ahead);
    reach[1] = std::max(reach[1], t.ahead);
  }
  return reach;
}

// What a pixel gives the row BELOW rows down, its weights from the
// nearest pixel its taps reach there (FIRST ahead) to the farthest: added
// straight to that row's error, at places the walk's known direction
// makes constants.
template <const Kernel& KERNEL, int BELOW>
struct TapsBelow {
  static constexpr int FIRST = reachBelow(KERNEL, BELOW)[0];
  static constexpr int LAST = reachBelow(KERNEL, BELOW)[1];
  static constexpr int SPAN = LAST >= FIRST ? LAST - FIRST + 1 : 0;
  static constexpr auto WEIGHTS = [] {
    std::array<int, static_cast<std::size_t>(SPAN)> weights{};
    for (int at = 0; at < SPAN; ++at) weights[static_cast<std::size_t>(at)] = tapWeight(KERNEL, BELOW, FIRST + at);
    return weights;
  }();

  // Adds the pixel's error `given`; `row` is its place in the row below,
  // `direction` the ints from one pixel to the next in the walk.
  static void add(const int* given, int* row, std::ptrdiff_t direction) {
    for (std::size_t at = 0; at < WEIGHTS.size(); ++at) {
      if (WEIGHTS[at] == 0) continue;
      int* to = row + (FIRST + static_cast<int>(at)) * direction;
      for (std::size_t c = 0; c < 3; ++c) to[c] += WEIGHTS[at] * given[c];
    }
  }
};

// The steps of a run of a row, `count` of them, walked DIRECTION ints
// from one pixel's error to the next's (3 or -3): known to the compiler,
// so that the taps' places are constants. `pixel`, `mark` (none: every
// pixel takes part) and `errors` are those of the run's first step.
template <const Kernel& KERNEL, bool LINEAR, DiffusedChoice CHOICE, int DIRECTION>
void walkRun(const Mover& mover, std::uint8_t* pixel, const std::uint8_t* mark, const std::uint8_t* weight,
             const std::array<int*, 3>& errors, std::ptrdiff_t count, int strength) {
  static_assert(alongWeight(KERNEL, 3) == 0, "a row's own taps reach two pixels ahead at most");
  constexpr std::ptrdiff_t ONE = DIRECTION / 3;  // a pixel on, in pixels
  // What the row gives the next pixel and the one after, carried here
  // rather than in its row of error: the next pixel's colour waits on it,
  // and a load would wait for the store. The sums are the same.
  constexpr int NEXT = alongWeight(KERNEL, 1), AFTER = alongWeight(KERNEL, 2);
  int next[3] = {0, 0, 0}, after[3] = {0, 0, 0};
  for (std::ptrdiff_t step = 0; step < count; ++step) {
    const std::ptrdiff_t slot = step * DIRECTION;
    // A transparent pixel drops the error that reaches it and passes none on.
    if (mark == nullptr || mark[step * ONE] == 0) [[likely]] {
      int received[3];
      for (int c = 0; c < 3; ++c) received[c] = errors[0][slot + c] + next[c];
      // Under the edge map the pixel takes its share of all that reaches it.
      if (weight != nullptr && weight[step * ONE] != FULL_WEIGHT) {
        for (int& error : received) error = error * weight[step * ONE] / FULL_WEIGHT;
      }
      int moved[3], colour[3];
      mover.move<KERNEL.divisor, LINEAR, CHOICE>(pixel + step * ONE * PIXEL_BYTES, received, moved, colour);
      int given[3];
      for (int c = 0; c < 3; ++c) {
        given[c] = passedOn(moved[c] - colour[c], strength);
        next[c] = after[c] + NEXT * given[c];
        after[c] = AFTER * given[c];
      }
      TapsBelow<KERNEL, 1>::add(given, errors[1] + slot, DIRECTION);
      TapsBelow<KERNEL, 2>::add(given, errors[2] + slot, DIRECTION);
    } else {
      for (int c = 0; c < 3; ++c) {
        next[c] = after[c];
        after[c] = 0;
      }
    }
  }
  // The pixels past the last moved take what was carried to them (within
  // the row's room where it ends): only those its taps reach, as a row
  // before may be adding to those beyond on another thread.
  const std::ptrdiff_t past = count * DIRECTION;
  for (int c = 0; c < 3; ++c) {
    if constexpr (NEXT != 0 || AFTER != 0) errors[0][past + c] += next[c];
    if constexpr (AFTER != 0) errors[0][past + DIRECTION + c] += after[c];
  }
}

template <const Kernel& KERNEL, bool LINEAR, DiffusedChoice CHOICE>
void KernelDiffusion::steps(const DiffusedRow& row, std::ptrdiff_t from, std::ptrdiff_t to) const {
  if (from >= to) return;
  const Mover mover = moverOf(*row.choices, colours_, srgb_, oklabTerms_, neighbours_, palette_, levels_);
  const std::ptrdiff_t x = row.forward ? from : row.count - 1 - from;
  std::uint8_t* const pixel = row.pixels + x * PIXEL_BYTES;
  const std::uint8_t* const mark = row.marks == nullptr ? nullptr : row.marks + x;
  const std::uint8_t* const weight = row.weights == nullptr ? nullptr : row.weights + x;
  const std::ptrdiff_t slot = (x + ROOM) * 3;
  const std::array<int*, 3> errors = {row.errors[0] + slot, row.errors[1] + slot, row.errors[2] + slot};
  if (row.forward) {
    walkRun<KERNEL, LINEAR, CHOICE, 3>(mover, pixel, mark, weight, errors, to - from, strength_);
  } else {
    walkRun<KERNEL, LINEAR, CHOICE, -3>(mover, pixel, mark, weight, errors, to - from, strength_);
  }
}

KernelDiffusion::Steps KernelDiffusion::stepsOf(Dither kind, bool linear, DiffusedChoice choice) {
  const auto of = [linear, choice]<const Kernel & KERNEL>() -> Steps {
    const auto in = [choice]<bool LINEAR>() -> Steps {
      switch (choice) {
        case DiffusedChoice::BY_COMPONENT:
          return &KernelDiffusion::steps<KERNEL, LINEAR, DiffusedChoice::BY_COMPONENT>;
        case DiffusedChoice::LEVEL_CODES:
          return LINEAR ? &KernelDiffusion::steps<KERNEL, LINEAR, DiffusedChoice::LEVEL_CODES> : nullptr;
        case DiffusedChoice::OKLAB:
          return LINEAR ? &KernelDiffusion::steps<KERNEL, LINEAR, DiffusedChoice::OKLAB> : nullptr;
        default:
          return &KernelDiffusion::steps<KERNEL, LINEAR, DiffusedChoice::ENTRY>;
      }
    };
    return linear ? in.template operator()<true>() : in.template operator()<false>();
  };
  switch (kind) {
    case Dither::JARVIS:
      return of.template operator()<JARVIS_KERNEL>();
    case Dither::STUCKI:
      return of.template operator()<STUCKI_KERNEL>();
    case Dither::BURKES:
      return of.template operator()<BURKES_KERNEL>();
    case Dither::SIERRA:
      return of.template operator()<SIERRA_KERNEL>();
    case Dither::SIERRA2:
      return of.template operator()<SIERRA2_KERNEL>();
    case Dither::SIERRA_LITE:
      return of.template operator()<SIERRA_LITE_KERNEL>();
    case Dither::ATKINSON:
      return of.template operator()<ATKINSON_KERNEL>();
    default:
      return of.template operator()<FLOYD_STEINBERG_KERNEL>();
  }
}

std::size_t ErrorDiffusionSource::fillRiemersmaRow() {
  if (stripRow_ == stripRows_) riemersmaStrip();
  if (stripRow_ == stripRows_) return 0;
  std::vector<std::uint8_t>& out = row();
  std::swap(out, strip_[stripRow_]);
  return stripLengths_[stripRow_++];
}

void ErrorDiffusionSource::riemersmaStrip() {
  const std::size_t most = riemersmaStripRows(width_);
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
  if (diffusion_.map == DitherMap::EDGES) {
    // Each row's weights by the row above it as read, before the walk moves either.
    stripWeights_.resize(most);
    for (std::size_t y = 0; y < stripRows_; ++y) {
      const auto pixels = static_cast<std::ptrdiff_t>(stripLengths_[y] / PIXEL_BYTES);
      stripWeights_[y].resize(static_cast<std::size_t>(pixels));
      const std::uint8_t* above = y > 0 ? strip_[y - 1].data() : above_.empty() ? nullptr : above_.data();
      edgeWeights(above, strip_[y].data(), pixels, stripWeights_[y].data());
    }
    if (stripRows_ > 0) above_ = strip_[stripRows_ - 1];
  }
  // The choices by level codes and by Oklab are made in linear light only.
  if (!colours_.linear()) {
    if (choice_ == DiffusedChoice::BY_COMPONENT) return walkStrip<false, DiffusedChoice::BY_COMPONENT>();
    return walkStrip<false, DiffusedChoice::ENTRY>();
  }
  switch (choice_) {
    case DiffusedChoice::BY_COMPONENT:
      return walkStrip<true, DiffusedChoice::BY_COMPONENT>();
    case DiffusedChoice::LEVEL_CODES:
      return walkStrip<true, DiffusedChoice::LEVEL_CODES>();
    case DiffusedChoice::OKLAB:
      return walkStrip<true, DiffusedChoice::OKLAB>();
    case DiffusedChoice::ENTRY:
      return walkStrip<true, DiffusedChoice::ENTRY>();
  }
}

template <bool LINEAR, DiffusedChoice CHOICE>
void ErrorDiffusionSource::walkStrip() {
  static const std::vector<std::array<std::uint8_t, 2>> curve = [] {
    std::vector<std::array<std::uint8_t, 2>> points(std::size_t{RIEMERSMA_SQUARE} * RIEMERSMA_SQUARE);
    for (std::size_t at = 0; at < points.size(); ++at) {
      const auto [x, y] = hilbertPoint(RIEMERSMA_SQUARE, static_cast<int>(at));
      points[at] = {static_cast<std::uint8_t>(x), static_cast<std::uint8_t>(y)};
    }
    return points;
  }();
  const bool marked = transparency_.marks != nullptr;
  const int strength = diffusion_.strength;
  const Mover mover = moverOf(choices_, colours_, srgb_, oklabTerms_, neighbours_, palette_, levels_);
  // The strip's rows, their marks and whole pixels (none past its last),
  // in locals: the pixel bytes written alias the members.
  std::array<std::uint8_t*, RIEMERSMA_SQUARE> rows{};
  std::array<const std::uint8_t*, RIEMERSMA_SQUARE> marks{};
  std::array<std::size_t, RIEMERSMA_SQUARE> whole{};
  std::array<const std::uint8_t*, RIEMERSMA_SQUARE> shares{};  // under the edge map
  const bool mapped = diffusion_.map == DitherMap::EDGES;
  for (std::size_t y = 0; y < stripRows_; ++y) {
    rows[y] = strip_[y].data();
    marks[y] = stripMarks_[y].data();
    whole[y] = stripLengths_[y] / PIXEL_BYTES;
    if (mapped) shares[y] = stripWeights_[y].data();
  }
  // By component, a ring of the 16 errors before the newest, whose oldest
  // is at `oldest`, so that no error moves as the history goes on, and
  // the newest apart: the next pixel waits on the newest alone, the sum of
  // the others found while it is. The errors before the strip are 0.
  alignas(16) std::array<RiemersmaHalves, 3> lows{};
  alignas(16) std::array<RiemersmaHalves, 3> highs{};
  int newest[3] = {0, 0, 0};
  std::size_t oldest = 0;
  for (int left = 0; left < width_; left += RIEMERSMA_SQUARE) {
    for (const auto& [dx, dy] : curve) {
      const std::size_t x = static_cast<std::size_t>(left) + dx;
      const std::size_t y = dy;
      if (x >= whole[y]) continue;
      if (marked && marks[y][x] != 0) continue;
      int received[3];
      weighedHistory(RIEMERSMA_RING[oldest], highs, lows, received);
      for (std::size_t c = 0; c < 3; ++c) {
        received[c] += RIEMERSMA_NEWEST * newest[c];
        setHalf(lows[c], oldest, static_cast<std::int16_t>(newest[c] & ((1 << RIEMERSMA_LOW_BITS) - 1)));
        setHalf(highs[c], oldest, static_cast<std::int16_t>(newest[c] >> RIEMERSMA_LOW_BITS));
      }
      oldest = (oldest + 1) % RIEMERSMA_HISTORY;
      if (mapped)
        for (int& error : received) error = error * shares[y][x] / FULL_WEIGHT;
      std::uint8_t* pixel = rows[y] + x * PIXEL_BYTES;
      int own[3];
      for (std::size_t c = 0; c < 3; ++c) own[c] = LINEAR ? DiffusionColours::LINEAR[pixel[c]] : pixel[c];
      int moved[3], colour[3];
      mover.move<RIEMERSMA_DIVISOR, LINEAR, CHOICE>(pixel, received, moved, colour);
      // The pixel's own colour less its entry's, not the moved colour's:
      // the error does not build up along the curve.
      for (std::size_t c = 0; c < 3; ++c) newest[c] = passedOn(own[c] - colour[c], strength);
    }
  }
}

}  // namespace ombrett
