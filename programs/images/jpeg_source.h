// The pixels of a JPEG picture, baseline or progressive, as the 8-bit RGB
// bytes of a raw image, decoded by libjpeg with its defaults (the accurate
// integer DCT, smooth upsampling of the colour components), as ImageMagick
// decodes it, so that the two agree on every pixel. Greyscale gives grey
// RGB; CMYK and YCCK, stored inverted as Adobe's programs store them, give
// each component times black. A baseline picture is decoded row by row,
// or, read from a file at any offset (or its data held, from a pipe), in
// strips on several threads (JpegStrips), the same pixels; a progressive
// one (or any of several scans) holds its coefficients whole, up to a
// limit; one of more than MOST_JPEG_SCANS scans is refused. The library's
// errors are carried out as Errors with its reason, and so are the warnings
// after which it would make up what the file lacks (the data ends, or a
// progressive picture's scans); its other warnings are told once.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "pixel_streams.h"
#include "threads.h"

namespace ombrett {

// The most that a progressive picture's coefficients may take while it is
// held whole: with the library's rows and the program's own, no JPEG costs
// more than 256 MiB.
constexpr std::size_t MOST_JPEG_COEFFICIENT_BYTES = std::size_t{192} << 20;

// The most scans a JPEG may have. Each scan of a progressive picture passes
// over the coefficients of its components, so a file of many scans of a few
// bytes each (a scan repeated, or runs of empty blocks) takes time out of
// all measure of its size: at the limit on coefficients a scan takes about
// 40 ms, so 256 take about ten seconds. Encoders write about ten scans; one
// for each coefficient of each of three components, the longest progression
// short of successive approximation, is 190.
constexpr int MOST_JPEG_SCANS = 256;

// True where the bytes begin as a JPEG file does (a start-of-image marker,
// then another marker).
bool isJpeg(std::span<const std::uint8_t> start);

class JpegSource final : public RowSource, public ThreadedDecoding {
 public:
  using Warn = std::function<void(const std::string&)>;
  // `file`: the JPEG file's bytes, the marker first; `shown`: the input as
  // messages name it. Throws Error for a picture that cannot be read, or
  // of more than `mostPixels`.
  JpegSource(std::unique_ptr<PixelSource> file, std::string shown, Warn warn, std::uint64_t mostPixels);
  ~JpegSource() override;
  JpegSource(const JpegSource&) = delete;
  JpegSource& operator=(const JpegSource&) = delete;

  void decodeOn(Threads& threads, int count, std::size_t stripBytes) override;
  bool atEnd() override;
  bool ready() override { return true; }
  std::optional<int> width() const override;
  std::optional<std::int64_t> length() override;
  std::size_t decodingBytes() const override;

 private:
  struct Decoder;
  void beginRows() override;
  std::size_t fillRow() override;
  std::span<const std::uint8_t> nextRows() override;

  std::unique_ptr<Decoder> decoder_;
  Threads* threads_ = nullptr;
  int threadCount_ = 1;
  std::size_t stripBytes_ = 0;
};

}  // namespace ombrett
