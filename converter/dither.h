// Dithering on request: each pixel's colour is moved before its levels are
// taken, so that the entries chosen keep the picture's tones on average.
//   Floyd-Steinberg  the difference between a pixel (with the error it
//                    received, kept within 0 to 255) and the colour of the
//                    entry its levels choose goes on to the pixels not yet
//                    chosen: 7/16 to the next in the row, 3/16, 5/16 and
//                    1/16 to the three below, the rows walked in turn left
//                    to right and right to left.
//   ordered          an 8 x 8 Bayer matrix's offset, scaled to each
//                    component's level step (36, 84, 36), is added: it
//                    depends on the pixel's place alone.
// The entry is still chosen by the levels, exactly as without dithering; it
// takes a palette that gives every colour level one entry.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "converter/image_streams.h"
#include "converter/palette_matcher.h"

namespace ombrett {

enum class Dither { NONE, FLOYD_STEINBERG, ORDERED };

// The pixels of `inner`, row by row, as dithering moves them; matching them
// gives the dithered picture. Two rows of error are kept for
// Floyd-Steinberg, nothing for ordered dithering.
class DitheredSource final : public PixelSource {
 public:
  DitheredSource(PixelSource& inner, Dither kind, int width, const PaletteTable& palette,
                 const PaletteMatcher& matcher);

  std::size_t read(std::span<std::uint8_t> into) override;
  bool atEnd() override { return rowGiven_ == rowLength_ && inner_.atEnd(); }
  bool ready() override { return rowGiven_ < rowLength_ || inner_.ready(); }
  std::optional<int> width() const override { return width_; }
  std::optional<std::int64_t> length() override { return inner_.length(); }

 private:
  void nextRow();
  void diffuse(std::size_t pixels);
  void order(std::size_t pixels);

  PixelSource& inner_;
  const Dither kind_;
  const int width_;
  const PaletteTable& palette_;
  const PaletteMatcher& matcher_;
  std::vector<std::uint8_t> row_;
  std::size_t rowLength_ = 0;  // bytes of the current row that hold data
  std::size_t rowGiven_ = 0;
  std::int64_t rowNumber_ = 0;
  // Floyd-Steinberg: error in sixteenths, for this row and the next, with a
  // pixel's room at either end.
  std::vector<int> error_;
  std::vector<int> errorBelow_;
  // Ordered: each value as the matrix cell moves it, by cell and component.
  std::vector<std::array<std::array<std::uint8_t, 256>, 3>> ordered_;
};

// The 8 x 8 Bayer matrix: every number 0 to 63 once, spread evenly.
int bayer(int row, int column);

}  // namespace ombrett
