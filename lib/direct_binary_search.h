// Direct binary search: the picture dithered three ways (Floyd-Steinberg
// in linear light, each pixel's own entry, positional dithering by a 2 x 2
// matrix) is improved pixel by pixel, each pixel trying the other entries
// near its own, those of its neighbours and its colour's own, and trading
// entries with each neighbour, a change kept where it lowers the
// difference the eye sees: both pictures in the opponent planes of
// luminance, red-green and blue-yellow, each blurred by the eye's spread at
// the viewing distance (the sums of Gaussians of Zhang and Wandell, in
// pixels per degree; the wide ones at their full spread, over the pixels
// there are, but for a change's own sight, cut at a few), and the mean
// CIELAB distance between the two. At each pass that distance is taken as
// straight about the result as it is seen (a weighed sum of squares of the
// planes' error), large distances weighing as themselves rather than their
// squares. A change is weighed by the weights of the pixels that see it
// (those about it, through the blur), not its own alone: by a dark
// stroke on a light ground, where the weights of the two differ
// tenfold, a light pixel's change is seen mostly on the dark side. The
// blurred error is kept up to date as pixels change, so that trying a
// change costs a few products. Each start has one pass, the best
// of them more.
// The picture is taken in bands of rows, each with the rows above it
// (already given out) and below it (as diffused) that reach it through
// the blur; a band is passed over again and again, in a fixed order, until
// no change pays or the passes run out. A pass goes over strips of columns
// far enough apart that a change in one is not seen in the next but one:
// the even strips at once, then the odd, so that the result depends on the
// picture, the palette and the viewing distance alone, not the threads.
// Transparent pixels keep their colour, take no error and give none.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <vector>

#include "dither.h"
#include "nearest_cells.h"
#include "palette.h"
#include "positional_dither.h"
#include "streams.h"

namespace ombrett {

// The eye's blur of the three opponent planes at a viewing distance, and
// the weights of their products.
struct EyeModel {
  explicit EyeModel(int ppd);
  // The reach of the blur and of its autocorrelation, in pixels.
  int radius = 0;
  int reach = 0;
  // By plane, the blur's separable parts: a weight and a kernel of
  // 2 * radius + 1 taps each.
  struct Part {
    double weight;
    std::vector<float> taps;
  };
  std::array<std::vector<Part>, 3> parts;
  // By plane, the picture's blur as a whole: the parts narrow enough for
  // their taps, and the wider Gaussians at their full spread (a weight and
  // a deviation in pixels), which a change's own sight leaves out but the
  // mean colour over a wide field is seen by.
  struct Wide {
    double weight;
    double deviation;
  };
  std::array<std::vector<Part>, 3> narrow;
  std::array<std::vector<Wide>, 3> wide;
  // The weights of the planes' products, weight[k][l], symmetric.
  std::array<std::array<double, 3>, 3> weight{};
  // By pair of planes (3 * k + l), the weighted autocorrelation
  // weight[k][l] * sum_p h_k(p) h_l(p + d), for d of up to `reach` each
  // way, row by row: (2 * reach + 1)^2 values.
  std::array<std::vector<float>, 9> correlation;
  // By pair of planes (3 * k + l), h_k h_l of unit sum: how the weights of
  // the pixels a change is seen at add up to the change's own.
  std::array<std::vector<Part>, 9> overlap;
  float correlationAt(int k, int l, int dy, int dx) const {
    const int side = 2 * reach + 1;
    const int pair = 3 * k + l, at = (dy + reach) * side + dx + reach;
    return correlation[static_cast<std::size_t>(pair)][static_cast<std::size_t>(at)];
  }
};

// A linear sRGB colour's opponent planes.
std::array<double, 3> opponentOf(const std::array<double, 3>& linear);
// CIELAB's weights of the planes' products at a colour in XYZ.
std::array<std::array<double, 3>, 3> planeWeights(const std::array<double, 3>& xyz);

// The pixels of `inner`, row by row, each a palette entry's colour (or as
// it was, where transparent): matching them gives the dithered picture.
class SearchSource final : public RowSource {
 public:
  // The passes are spread over the threads of `share`.
  SearchSource(PixelSource& inner, int width, const Palette& palette, EntryChoice choose, int ppd,
               const DiffusedTransparency& transparency = {}, ShareWork share = {});
  // What the rows take for a picture `width` wide.
  static std::size_t heldBytes(int width, int ppd);
  // The rows of a band of a picture `width` wide, and those below it that
  // are read before it is searched (as far as the blur reaches).
  static std::size_t bandRowsFor(int width);
  static int rowsBelowBand(int ppd) { return EyeModel(ppd).reach; }

  bool atEnd() override { return rowHandedOut() && out_.empty() && searched_ == read_ && (ended_ || inner_.atEnd()); }
  bool ready() override { return !rowHandedOut() || !out_.empty() || inner_.ready(); }
  std::optional<int> width() const override { return width_; }
  std::optional<std::int64_t> length() override { return inner_.length(); }

 private:
  // One row of the picture as held: its bytes and marks, its entries, and
  // its colours' opponent planes.
  struct Row {
    std::vector<std::uint8_t> pixels;
    std::vector<std::uint8_t> marks;
    std::size_t length = 0;
    std::vector<std::uint8_t> entries;
    std::vector<std::uint8_t> own;    // the entry the matching gives the colour
    std::vector<std::uint8_t> mixed;  // by positional dithering's 2 x 2 matrix
    std::vector<float> opponent;      // three a pixel
  };
  // Where a band's pixels stand as it is searched: planes of the window's
  // rows, the band among them.
  struct Window;

  std::size_t fillRow() override;
  // Reads one more row, diffused; false at the picture's end.
  bool readRow();
  void diffuse(Row& row);
  // Searches the band of the rows held from `first` on, `count` of them.
  void searchBand(std::size_t first, std::size_t count);
  // Blurs a plane of the window by the eye's blur of `plane`; nothing is
  // seen where `absent`.
  void filterPlane(const std::vector<float>& in, std::vector<float>& out, int rows, int plane,
                   const std::vector<std::uint8_t>& absent) const;
  void filterParts(const std::vector<float>& in, std::vector<float>& out, int rows,
                   const std::vector<EyeModel::Part>& parts) const;
  // Adds to `out` the wide Gaussians' blur of `in`.
  void filterWide(const std::vector<float>& in, std::vector<float>& out, int rows,
                  const std::vector<EyeModel::Wide>& wide, const std::vector<std::uint8_t>& absent) const;
  // Runs `work` over the rows from 0 to `rows` in chunks, on the threads.
  void forRows(int rows, const std::function<void(int first, int last)>& work) const;
  // One pass over the band; returns the changes kept.
  std::size_t pass(Window& window) const;
  // One over the band's columns from `left` to before `right`.
  std::size_t passStrip(Window& window, int left, int right) const;
  void change(Window& window, int y, int x, const std::array<float, 3>& delta) const;
  // The weights a pass takes at each pixel: those about it, as its change
  // is seen there.
  void weighAbout(Window& window) const;
  // CIELAB's weights of the planes where the window is seen.
  void weighWindow(Window& window) const;
  // Marks the pixels near one changed as worth trying again.
  void markNear(Window& window, int y, int x) const;
  // The blurred error's own blur, afresh.
  // Returns the sum of CIELAB's distances seen over the band.
  double blurError(Window& window) const;

  PixelSource& inner_;
  const Palette& palette_;
  const int width_;
  const EntryChoice choose_;
  const DiffusedTransparency transparency_;
  const EyeModel eye_;
  const ShareWork share_;
  const PositionalMatcher positional_;
  std::size_t bandRows_;
  std::vector<std::array<float, 3>> entryOpponent_;  // by entry
  std::vector<std::uint8_t> reach_;                  // the entry a colour's matching gives back
  std::vector<std::uint8_t> candidates_;             // all entries that stand for themselves
  std::vector<std::vector<std::uint8_t>> nearby_;    // by entry, the nearest others
  std::deque<Row> rows_;                             // from row `top_` on
  std::int64_t top_ = 0;                             // the first row held
  std::int64_t searched_ = 0;                        // the rows given their final entries
  std::int64_t read_ = 0;
  bool ended_ = false;
  std::deque<std::vector<std::uint8_t>> out_;  // rows made, not yet handed out
  std::deque<std::size_t> outLengths_;
  // Floyd-Steinberg's error in linear light, this row's and the next.
  std::array<std::vector<float>, 2> error_;
};

}  // namespace ombrett
