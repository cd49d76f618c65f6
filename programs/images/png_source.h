// The pixels of a PNG picture, as the 8-bit RGB bytes of a raw image, read
// through a raw source. Every colour type and bit depth is taken; alpha,
// from an alpha channel or a tRNS chunk, is handed on as AlphaUse says
// (the stored colour stays for the pixels not transparent), and 16-bit
// components are scaled to 8 bits as ImageMagick scales them. An index past the colour map takes its
// first colour, with a warning, as ImageMagick takes it. A picture that is not interlaced is
// decoded row by row; an interlaced one (Adam7) comes in passes over the
// whole picture, so it is held whole once decoded, up to a limit. libspng
// reads the chunks before the image data; the image data of a picture not
// interlaced, of 8-bit components or indices, whose alpha needs no tRNS
// colour key applied, the program reads itself (PngImageData), faster.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pixel_streams.h"
#include "png_codec.h"
#include "png_image_data.h"
#include "threads.h"
#include "transparency.h"

namespace ombrett {

// The eight bytes that begin every PNG file.
inline constexpr std::uint8_t PNG_SIGNATURE[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
// Says something about the input that the user should know, in one line.
using Warn = std::function<void(const std::string&)>;
// The most a decoded interlaced picture may take while it is held whole.
constexpr std::size_t MOST_INTERLACED_BYTES = std::size_t{192} << 20;

// Who decodes the image data: the program itself where the picture is of a
// common kind (see PngImageData), else the codec; the same, inflating on a
// thread of its own whatever the picture's size; or the codec always.
enum class PngDecoding { OWN_WHERE_IT_CAN, OWN_ON_TWO_THREADS, CODEC };

class PngSource final : public RowSource {
 public:
  // `file`: the PNG file's bytes, the signature first; `shown`: the input as
  // messages name it. Throws Error for a picture that cannot be read, or
  // of more than `mostPixels`.
  PngSource(std::unique_ptr<PixelSource> file, std::string shown, Warn warn, std::uint64_t mostPixels,
            const AlphaUse& alpha = {}, PngDecoding decoding = PngDecoding::OWN_WHERE_IT_CAN);
  // True where the program decodes the image data itself.
  bool decodesOwnData() const { return ownDataLength_.has_value(); }

  bool atEnd() override { return rowsDone_ == height_ && rowHandedOut(); }
  bool ready() override { return true; }
  bool carriesAlpha() const override { return hasAlpha_ && !handsOutIndices_; }
  std::optional<int> width() const override { return static_cast<int>(width_); }
  std::optional<std::int64_t> length() override { return std::int64_t{width_} * height_ * PIXEL_BYTES; }
  std::optional<Palette> colourMap() const override;
  void handOutIndices() override { handsOutIndices_ = true; }
  std::size_t decodingBytes() const override;

 private:
  // Whether the pixels carry alpha: by their colour type, or a tRNS chunk.
  bool findAlpha(int colourType);
  void readColourMap();
  // Refuses an interlaced picture too large to hold whole.
  void checkWholeCost();
  void beginRows() override;
  // The row of 8-bit RGBA that alpha is taken from, where the codec does not
  // decode the picture so (indexed or 16-bit): none otherwise.
  std::size_t rgbaRowBytes() const {
    return carriesAlpha() && (indexBits_ || sixteenBits_) ? std::size_t{width_} * 4 : 0;
  }
  std::size_t fillRow() override;
  // A row of indices at the picture's bit depth, as the colour map's colours,
  // `stride` bytes a pixel: 3, or 4 with each entry's alpha; or as the
  // indices themselves.
  void colourIndices(const std::uint8_t* packed, std::uint8_t* out, std::size_t stride);
  // A row of 16-bit components, `stride` of them a pixel, as 8 bits.
  void scaleDown(const std::uint8_t* sixteen, std::uint8_t* out, std::size_t stride) const;
  // A row of RGBA as the colours and marks that alpha_ asks for.
  void takeAlpha(const std::uint8_t* rgba);
  [[noreturn]] void refuseTransparent(std::uint32_t pixel, unsigned alpha) const;
  void check(int error) const;
  // Whether the image data is decoded by the program: not interlaced, 8 bits
  // a component (or indices), and alpha, where it is taken, of its own.
  bool ownDecodingFits(int colourType, int bitDepth) const;
  PngRowShape rowShape() const;
  // Whether the program's own decoding inflates on a thread of its own.
  bool pipelined() const;
  // The next row from the program's own decoding, in the codec's form.
  const std::uint8_t* ownRow();

  std::unique_ptr<PixelSource> file_;
  std::string shown_;
  Warn warn_;
  const AlphaUse alpha_;
  bool hasAlpha_ = false;  // decided once, from the header and a tRNS chunk
  PngCodec codec_{PngCodec::Role::DECODER};
  std::uint32_t width_ = 0;
  std::uint32_t height_ = 0;
  bool sixteenBits_ = false;
  bool interlaced_ = false;
  int format_ = 0;     // as the codec decodes the rows
  int flags_ = 0;      // the codec's, besides progressive decoding
  int indexBits_ = 0;  // for an indexed picture, its bit depth; else 0
  std::array<std::uint8_t, std::size_t{256} * 3> colourMap_{};
  std::array<std::uint8_t, 256> alphaMap_{};  // each entry's alpha, where the pixels carry it
  unsigned colours_ = 0;
  bool warnedIndex_ = false;
  bool handsOutIndices_ = false;
  std::size_t decodedRowBytes_ = 0;
  std::size_t wholeBytes_ = 0;  // an interlaced picture's, decoded
  // An interlaced picture, decoded at once; left uninitialised, so that a
  // picture whose data ends early never touches most of it.
  std::unique_ptr<std::uint8_t[]> whole_;
  std::vector<std::uint8_t> decoded_;  // one row as decoded
  std::vector<std::uint8_t> rgba_;     // one row as 8-bit RGBA, where it is not decoded so
  std::uint32_t rowsDone_ = 0;
  int colourType_ = 0;
  PngDecoding decoding_;
  std::optional<std::uint32_t> ownDataLength_;  // the first IDAT chunk's, where decoded by the program
  SignalFreeThreads threads_;
  std::unique_ptr<PngImageData> ownData_;
};

}  // namespace ombrett
