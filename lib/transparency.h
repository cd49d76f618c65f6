// Transparent pixels, carried from where a source makes them to where their
// indices are written. Both ends run in input order on the thread that runs
// the conversion (the engine's threads only match colours), so one mark a
// pixel, kept from when the source makes the pixel until its index is
// written, says which pixels take the transparent entry: the marks held are
// those of the pixels in flight, a few blocks and rows, whatever the
// picture's size.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "streams.h"

namespace ombrett {

using Colour = std::array<std::uint8_t, 3>;

// One byte a pixel, 1 for transparent and 0 for opaque, in input order.
class TransparencyMarks {
 public:
  // The marks of the next `count` pixels, all 0, to be set.
  std::span<std::uint8_t> append(std::size_t count);
  // The marks of the `count` pixels from pixel `first` on (counted from the
  // first appended), which must be appended and not yet taken.
  std::span<std::uint8_t> held(std::int64_t first, std::size_t count);
  // The marks of the next `count` pixels, in order, once: valid until the
  // next append. Pixels not yet appended are none of them.
  std::span<const std::uint8_t> take(std::size_t count);

 private:
  std::vector<std::uint8_t> marks_;
  std::size_t start_ = 0;        // where the first not taken is
  std::int64_t startPixel_ = 0;  // its number
};

// How a source whose pixels carry alpha hands it on: a pixel of less alpha
// than the threshold is transparent. Where there is an entry for it, its
// mark goes to `marks` and the matcher sees it in the entry's colour (so
// that a hidden colour weighs on nothing, --strict included); where there
// is none, a transparent pixel is an error.
struct AlphaUse {
  int threshold = 128;
  TransparencyMarks* marks = nullptr;
  Colour colour{};
};

// The pixel, as messages name it.
std::string pixelPlace(std::int64_t pixel, std::uint32_t width);

// The indices of `inner`, one a pixel, those of the pixels marked
// transparent made `entry` as they pass.
class TransparentSink final : public IndexSink {
 public:
  TransparentSink(std::unique_ptr<IndexSink> inner, TransparencyMarks& marks, int entry);
  void write(std::span<const std::uint8_t> indices) override;
  void finish() override { inner_->finish(); }

 private:
  std::unique_ptr<IndexSink> inner_;
  TransparencyMarks& marks_;
  const std::uint8_t entry_;
  std::vector<std::uint8_t> passed_;
};

}  // namespace ombrett
