// The cells of the nearest-entry search: the RGB cube cut into cells,
// halving them level by level, each keeping only those of its parent's
// entries that can be nearest to some colour in it. An entry is dropped
// where the box around the cell shows it farther than another throughout,
// or where another is nearer to every colour of the cell: the difference
// of two squared distances is linear in the colour, so its least over the
// cell tells. In Oklab the colour is L, a and b, linear in the cube roots
// of the cone responses, which grow with every component, so that a cell's
// corners bound them; a first-order model of the roots about the cell's
// centre, with what the second derivatives can add, bounds them closer.
// Most cells keep one or two entries; between two, the same model gives a
// plane that tells most of the cell's colours apart without converting
// them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <utility>
#include <vector>

#include "huge_table.h"
#include "palette.h"

namespace ombrett {

enum class Distance { RGB, OKLAB };

// Runs `work` on several threads at once, the caller's among them, waits
// for them all and throws what the first that failed threw: the engine
// starts no thread of its own. An empty one: the caller's thread alone.
using ShareWork = std::function<void(const std::function<void()>& work)>;

class NearestCells {
 public:
  // Cells of `bits` a side (1 << bits of them), made through `share`.
  // `points` holds each entry in the space measured.
  NearestCells(const Palette& palette, Distance distance, std::span<const std::array<double, 3>> points, int bits,
               const ShareWork& share);

  int bits() const { return bits_; }
  std::size_t cellOf(const std::uint8_t* pixel) const {
    return (std::size_t{pixel[0]} >> shift_ << (2 * bits_)) | (std::size_t{pixel[1]} >> shift_ << bits_) |
           (std::size_t{pixel[2]} >> shift_);
  }
  // The same for a colour of red | green << 8 | blue << 16.
  std::size_t cellOfWord(std::uint32_t word) const {
    const std::size_t mask = (std::size_t{1} << bits_) - 1;
    return (std::size_t{word} >> shift_ & mask) << (2 * bits_) | (std::size_t{word} >> (8 + shift_) & mask) << bits_ |
           (std::size_t{word} >> (16 + shift_));
  }
  // By cell, its candidates packed in a word (a cell's "four"): up to four
  // entries as bytes in ascending order from the lowest byte, the last
  // repeated to fill four; MORE_THAN_FOUR for more. No palette's four is
  // that word: its bytes are 1, 0, 0, 0 and fall, where a four's never do.
  // It is a word of the fours rather than a flag bit of theirs because the
  // four bytes hold a candidate each and no bit is spare: a flag would
  // take a second word a cell, twice the table each pixel reads. Its first
  // byte differs from its last, so that the sort which gives a cell of one
  // candidate its entry at once sets it apart with the cells of two to four.
  static constexpr std::uint32_t MORE_THAN_FOUR = 1;
  const std::uint32_t* fours() const { return fours_.data(); }
  // In Oklab, by cell, where it has two candidates and is far enough from
  // black and from the transfer's knee: a function of the components,
  // p[0] + p[1] red + p[2] green + p[3] blue in single precision, above 1
  // only where the second candidate is nearer than the first and below -1
  // only where the first is; elsewhere, and in any other cell, all zeros.
  struct Plane {
    std::array<float, 4> p;
  };
  const Plane* planes() const { return planes_.data(); }
  // A cell's candidates, in ascending entry order.
  std::span<const std::uint8_t> candidates(std::size_t cell) const {
    const std::uint32_t at = lists_[cell];
    return {arenas_[partOf(cell)].candidates.data() + (at >> COUNT_BITS), at & COUNT_MASK};
  }

 private:
  static constexpr int COUNT_BITS = 9;
  static constexpr std::uint32_t COUNT_MASK = (1u << COUNT_BITS) - 1;
  struct Box {
    double low[3], high[3];
  };
  // What bounds the cell's colours in the space a distance is linear in
  // (see Term), from which an entry is seen to be farther than another.
  struct CellBounds {
    double low[3], high[3];  // a box around them
    // Where expanded, the first-order model about the centre: its value,
    // gradient by component and the most the rest can add, for a cell of
    // `half` a side.
    bool expanded = false;
    double centre[3], slope[3][3], rest[3], half[3];
    std::pair<double, double> of(const double (&w)[3]) const;
    double least(const double (&w)[3]) const;  // of()'s first, alone
    std::pair<double, double> model(const double (&w)[3]) const;
  };
  // An entry p as the difference of two squared distances takes it:
  // |x - p|^2 - |x - q|^2 = |p|^2 - |q|^2 - 2 x . (p - q) is linear in x,
  // the colour as the bounds measure it (the components in RGB, the cube
  // roots in Oklab). `linear` is what x is dotted with, p carried into that
  // space: p itself in RGB, the second matrix's transpose times p in Oklab,
  // where x . p is the roots times that.
  struct Term {
    double linear[3];
    double square;  // |p|^2
  };
  // Where the cells being made keep their candidates.
  struct Arena {
    std::vector<std::uint8_t> candidates;
    std::vector<std::uint8_t> scratch;  // a level's candidates while its cells are made
  };
  // The cells are made in parts, 1 << PART_LEVEL a side, each keeping
  // its candidates in an arena of its own, on threads where there are.
  static constexpr int PART_LEVEL = 2;
  static constexpr int PARTS = 1 << (3 * PART_LEVEL);
  static std::array<int, 3> partAt(int part) {
    constexpr int mask = (1 << PART_LEVEL) - 1;
    return {part >> (2 * PART_LEVEL), part >> PART_LEVEL & mask, part & mask};
  }
  std::size_t partOf(std::size_t cell) const {
    constexpr std::size_t mask = (1 << PART_LEVEL) - 1;
    const int below = bits_ - PART_LEVEL;
    return (cell >> (2 * bits_ + below) << (2 * PART_LEVEL)) | (cell >> (bits_ + below) & mask) << PART_LEVEL |
           (cell >> below & mask);
  }
  void makeParts(const ShareWork& share, std::span<const std::uint8_t> distinct);
  void refine(Arena& arena, int level, const std::array<int, 3>& at, std::span<const std::uint8_t> parent);
  CellBounds boundsOf(const std::array<int, 3>& low, const std::array<int, 3>& high) const;
  void expand(CellBounds& bounds, const std::array<int, 3>& low, const std::array<int, 3>& high) const;
  // Writes at `room` those of `parent` that may be nearest in the cell.
  std::span<const std::uint8_t> keptFor(const CellBounds& bounds, std::span<const std::uint8_t> parent,
                                        std::uint8_t* room) const;
  bool nearerThroughout(const CellBounds& bounds, std::uint8_t f, std::uint8_t e) const;
  Plane planeOf(const CellBounds& bounds, std::uint8_t e, std::uint8_t f, const std::array<int, 3>& low,
                const std::array<int, 3>& high) const;

  const Distance distance_;
  const std::span<const std::array<double, 3>> points_;
  std::array<Term, PALETTE_ENTRIES> terms_{};
  const int bits_;   // cells a side: 1 << bits_
  const int shift_;  // component values a cell side: 1 << shift_
  // By cell, each written once as its part is made, so never cleared first.
  HugeTable<std::uint32_t> lists_;  // where in its part's arena its candidates start << COUNT_BITS | how many
  HugeTable<std::uint32_t> fours_;
  HugeTable<Plane> planes_;  // in Oklab
  std::array<Arena, PARTS> arenas_;
};

}  // namespace ombrett
