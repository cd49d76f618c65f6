// Error diffusion: each pixel's colour is moved by the error its neighbours
// already chosen left it, the entry chosen for the moved colour as the
// matching will choose it, and the difference between the two carried on
// to the pixels not yet chosen.
//   space     the error is measured and carried in linear light (each
//             component's sRGB value decoded, in 65535ths) or in the sRGB
//             values themselves; a moved linear colour is encoded back to
//             an 8-bit sRGB colour for the choice (the nearest, to within a
//             4096th of the range, a byte's own light giving that byte),
//             which keeps the matcher exact and fast.
//   clamping  a pixel's moved colour is kept within a range, so that the
//             error it passes on stays bounded and one bright pixel in a
//             dark palette cannot smear across the picture: in sRGB values
//             within 0 to 255, as it always was; in linear light from the
//             whole range below black to the whole range above white
//             (-1 to 2), since a choice made on the encoded colour may
//             leave an error of most of the range, which must not be lost
//             for the light to be kept. The choice takes the moved colour
//             within black and white; by Oklab a colour beyond them takes
//             its nearest entry in Oklab, found among all, since clipping
//             its components would change its hue.
//   kernels   Floyd-Steinberg and the others below spread the error to the
//             pixels ahead in the row and in up to two rows below, rows
//             walked alternately left to right and right to left
//             (serpentine) or all left to right (raster).
//   Riemersma the picture is walked along a Hilbert curve, strip after strip
//             of 64 rows (fewer where a row is wider than 65536 pixels, so
//             that a strip holds at most 4 Mi pixels), each strip cut into
//             64 x 64 squares walked left to right; a pixel is moved by the
//             last 16 errors along the curve, weighted from 1/16 for the
//             oldest to 1 for the newest, each error the pixel's own colour
//             less its entry's; each strip starts with no error.
// Transparent pixels take no error and give none. Strength scales every
// error passed on; 0 leaves every colour as it was.
//   edge map  each pixel takes a share of the error that reaches it by its
//             contrast with its neighbours (edgeWeights): all of it in a
//             smooth area, less at an edge or in noise, where the dither's
//             grain adds to what is there and error carried across an
//             edge smears one side's colour into the other.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "dither.h"
#include "methods.h"
#include "oklab.h"
#include "streams.h"

namespace ombrett {

// Whether `dither` is a kind of error diffusion.
bool diffusesError(Dither dither);

// One neighbour's share of a pixel's error: `weight` parts of the kernel's
// divisor, `ahead` pixels on in the walking direction and `below` rows down.
struct KernelTap {
  int ahead, below, weight;
};

// A kernel's taps and the divisor of their weights (which may sum to less,
// as Atkinson's do).
struct Kernel {
  std::array<KernelTap, 12> taps;
  int count;
  int divisor;
};

// The kernel of a kind that spreads error by one.
const Kernel& kernelOf(Dither dither);

// The colours of a space: a pixel's components there and the palette's.
class DiffusionColours {
 public:
  DiffusionColours(const Palette& palette, DiffusionSpace space);
  bool linear() const { return linear_; }
  int most() const { return linear_ ? 65535 : 255; }
  int valueOf(std::uint8_t component) const { return linear_ ? LINEAR[component] : component; }
  const int* entry(int index) const { return &entries_[static_cast<std::size_t>(3) * index]; }
  const std::uint8_t* colour(int index) const { return &colours_[static_cast<std::size_t>(3) * index]; }

  // Each 8-bit component value's linear light, in 65535ths.
  static const std::array<int, 256> LINEAR;

 private:
  bool linear_;
  std::vector<int> entries_;
  std::vector<std::uint8_t> colours_;
};

// What the choice by Oklab in linear light measures with: each entry's
// cone responses (Oklab's first step, from linear light 0 to 1) r, g, b
// and their products rr, gg, bb, rg, rb, gb,
// its Oklab L, a, b and L^2 + a^2 + b^2, term after term, entry after
// entry within a term.
struct OklabTerms {
  static constexpr std::size_t PER_ENTRY = 13;
  static std::vector<double> of(const DiffusionColours& colours, int entries);
  // An entry and its distance in Oklab from another.
  struct Neighbour {
    double distance;
    int entry;
  };
  // For each entry, every entry by its distance from it in Oklab, nearest
  // first (itself), the lower of equally far ones first.
  static std::vector<Neighbour> neighbours(const Palette& palette);
  // A quadratic form on differences of cone responses.
  struct Form {
    std::array<std::array<double, 3>, 3> q;
  };
};

// The whole share of the error that a pixel takes under the edge map.
constexpr int FULL_WEIGHT = 128;

// Under the edge map, the share (of FULL_WEIGHT) of the error that each
// of `count` pixels of `row` takes, into `weights`: by the largest
// difference of a component between the pixel and its neighbours before
// and after it in the row and the three above it in `above` (none for a
// picture's first row), both rows as read, before any pixel moved.
void edgeWeights(const std::uint8_t* above, const std::uint8_t* row, std::ptrdiff_t count, std::uint8_t* weights);

// How the entry of a moved colour is found, chosen once for the palette
// and the matching, so that each walk runs only its own:
//   BY_COMPONENT  by levels where each component of the entries' colours
//                 follows from its own level alone: a look-up a component
//   LEVEL_CODES   by levels in linear light otherwise: the levels, then
//                 their entry's colour
//   OKLAB         by Oklab in linear light (see Mover::nearestLocally)
//   ENTRY         the matching's own choice, through the thread's cache
enum class DiffusedChoice { BY_COMPONENT, LEVEL_CODES, OKLAB, ENTRY };

// The tables of the choices by levels, in either space (linear values by
// sixteen): by component, each clamped value's entry's component
// (BY_COMPONENT); by component, each value's share of the packed levels,
// and by packed levels their entry's colour (LEVEL_CODES).
struct LevelTables {
  std::vector<std::uint16_t> light;
  std::vector<std::uint16_t> codes;
  std::vector<int> colours;
  // Those of `choose`'s levels for `colours`, where it chooses by levels
  // and every level has one entry; `srgb` in linear light as the walk's.
  static LevelTables of(const DiffusionColours& colours, const EntryChoice& choose, const std::uint8_t* srgb);
  // The choice they make, or that of `match` where they make none.
  DiffusedChoice choice(bool linear, MatchKind match) const;
};

// One row's share of kernel diffusion, on buffers its holder keeps: its
// whole pixels, moved in place; their marks (none: every pixel takes
// part); and the rows of error it takes (its own, first) and adds to (the
// next two), each of KernelDiffusion::errorInts ints; and the walking
// thread's cache of choices; under the edge map, the pixels' weights
// (edgeWeights; none: each takes all its error).
struct DiffusedRow {
  std::uint8_t* pixels;
  const std::uint8_t* marks;
  std::ptrdiff_t count;
  bool forward;
  std::array<int*, 3> errors;
  ChoiceCache* choices;
  const std::uint8_t* weights = nullptr;
};

// The moves of a kind that spreads error by a kernel, on any row's
// buffers: safe on several threads at once, each on rows of its own.
class KernelDiffusion {
 public:
  // `match` is the matching's kind, whose choice `choose` makes; `palette`
  // outlives this.
  KernelDiffusion(const Palette& palette, EntryChoice choose, Dither kind, const Diffusion& diffusion, MatchKind match);
  // Moves the pixels at steps `from` up to `to` of the row's walk, and
  // spreads their error.
  void diffuse(const DiffusedRow& row, std::ptrdiff_t from, std::ptrdiff_t to) const { (this->*steps_)(row, from, to); }
  // A cache of choices, for one thread.
  ChoiceCache choices() const { return ChoiceCache(choose_); }
  // Whether row `row` of the picture (from 0) is walked left to right.
  bool forward(std::int64_t row) const { return scan_ == Scan::RASTER || row % 2 == 0; }
  // Whether the rows need their weights of the edge map.
  bool mapped() const { return mapped_; }
  // The ints of an error row, for a picture `width` wide.
  static std::size_t errorInts(int width);

 private:
  using Steps = void (KernelDiffusion::*)(const DiffusedRow& row, std::ptrdiff_t from, std::ptrdiff_t to) const;
  static Steps stepsOf(Dither kind, bool linear, DiffusedChoice choice);
  template <const Kernel& KERNEL, bool LINEAR, DiffusedChoice CHOICE>
  void steps(const DiffusedRow& row, std::ptrdiff_t from, std::ptrdiff_t to) const;

  const Palette& palette_;
  const EntryChoice choose_;
  const Scan scan_;
  const int strength_;
  const bool mapped_;
  const DiffusionColours colours_;
  const Kernel& kernel_;
  const std::uint8_t* srgb_ = nullptr;             // linear values' nearest bytes, in linear light
  std::vector<double> oklabTerms_;                 // where chosen by Oklab in linear light (OklabTerms)
  std::vector<OklabTerms::Neighbour> neighbours_;  // and each entry's others, nearest first
  LevelTables levels_;
  Steps steps_ = nullptr;  // chosen once the tables are made
};

// The pixels of `inner`, row by row, as error diffusion of the kind asked
// moves them; matching them gives the dithered picture. Kernels keep up to
// three rows of error; Riemersma holds a strip of rows.
class ErrorDiffusionSource final : public RowSource {
 public:
  // `match` is the matching's kind, whose choice `choose` makes.
  ErrorDiffusionSource(PixelSource& inner, int width, const Palette& palette, EntryChoice choose, Dither kind,
                       const Diffusion& diffusion, MatchKind match, const DiffusedTransparency& transparency = {});
  // What the rows take for a picture `width` wide.
  static std::size_t heldBytes(int width, Dither kind, DitherMap map = DitherMap::NONE);

  bool atEnd() override { return rowHandedOut() && stripRow_ == stripRows_ && inner_.atEnd(); }
  bool ready() override { return !rowHandedOut() || stripRow_ < stripRows_ || inner_.ready(); }
  std::optional<int> width() const override { return width_; }
  std::optional<std::int64_t> length() override { return inner_.length(); }

 private:
  std::size_t fillRow() override;
  // Reads the next row into `pixels` with its marks into `marks` (the
  // colour key's added); returns its length in bytes.
  std::size_t readRow(std::vector<std::uint8_t>& pixels, std::vector<std::uint8_t>& marks);
  // The weights of `count` pixels of a row as read, under the edge map;
  // keeps the row for the next.
  const std::uint8_t* mappedRow(const std::uint8_t* pixels, std::ptrdiff_t count);
  std::size_t fillRiemersmaRow();
  // Reads the next strip and moves its pixels along the curve.
  void riemersmaStrip();
  template <bool LINEAR, DiffusedChoice CHOICE>
  void walkStrip();

  PixelSource& inner_;
  const Palette& palette_;
  const int width_;
  const Diffusion diffusion_;
  const DiffusedTransparency transparency_;
  const DiffusionColours colours_;
  std::optional<KernelDiffusion> kernels_;         // none for Riemersma
  const std::uint8_t* srgb_ = nullptr;             // linear values' nearest bytes, in linear light
  std::vector<double> oklabTerms_;                 // where chosen by Oklab in linear light (OklabTerms)
  std::vector<OklabTerms::Neighbour> neighbours_;  // and each entry's others, nearest first
  LevelTables levels_;                             // for Riemersma
  DiffusedChoice choice_ = DiffusedChoice::ENTRY;
  ChoiceCache choices_;
  std::int64_t rowNumber_ = 0;
  std::vector<std::uint8_t> marks_;
  // Under the edge map, the row before as read, and the row's weights.
  std::vector<std::uint8_t> above_;
  std::vector<std::uint8_t> weights_;
  // Three rows of error in the kernel's parts, the current row first, with
  // two pixels' room at either end.
  std::array<std::vector<int>, 3> error_;
  // Riemersma's strip, its marks, and the rows of it handed out.
  std::vector<std::vector<std::uint8_t>> strip_;
  std::vector<std::vector<std::uint8_t>> stripMarks_;
  std::vector<std::size_t> stripLengths_;
  std::vector<std::vector<std::uint8_t>> stripWeights_;  // under the edge map
  std::size_t stripRows_ = 0;
  std::size_t stripRow_ = 0;
};

// The rows of a strip that Riemersma walks in a picture `width` wide: its
// rows come out once the strip's last is in, or the picture's.
std::size_t riemersmaStripRows(int width);

// The point `at` (0 to size * size - 1) of the Hilbert curve over a square
// of `size` (a power of two) from (0, 0) to (size - 1, 0): {x, y}.
std::array<int, 2> hilbertPoint(int size, int at);

}  // namespace ombrett
