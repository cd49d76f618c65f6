// Where the conversion's pixels come from and where its indices go: a raw
// image or index file as it stands, or a picture format that a codec turns
// into the same raw bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "files.h"
#include "palette_files.h"
#include "streams.h"
#include "threads.h"

namespace ombrett {

// What stands behind the data of a short read, so that a trailing group of
// one or two bytes still makes a whole pixel.
constexpr std::uint8_t FILL_BYTE = 32;

// A 16-bit component as 8 bits: v / 257, truncated, as ImageMagick scales
// it, so that the two agree on every pixel of a 16-bit picture.
constexpr std::uint8_t eightBits(unsigned sixteen) { return static_cast<std::uint8_t>(sixteen / 257); }

// The widest row held, in pixels: a row is kept whole by the codec and by
// dithering, so this bounds their memory whatever a header or --width says.
constexpr std::uint32_t MOST_ROW_PIXELS = 1 << 22;
// The most rows or columns a PNG picture can have.
constexpr std::uint32_t MOST_PICTURE_SIDE = 0x7fffffff;
// The most pixels a picture (PNG, JPEG, PPM) may have unless the user
// raises it (--max-pixels): a header of a few bytes can claim a picture
// that takes minutes and gigabytes to make, from data that ends early or
// (arithmetic-coded, or runs of empty blocks) says little. 128 Mi pixels,
// the area that ImageMagick's policy on Debian allows.
constexpr std::uint64_t DEFAULT_MOST_PIXELS = std::uint64_t{1} << 27;

// A source that may decode on threads of its own, where its format gains
// from it (a baseline JPEG, cut into strips).
class ThreadedDecoding {
 public:
  // Before begin(): decodes on up to `count` threads started through
  // `threads`, in parts of about `partBytes` of pixels; `threads` outlives
  // the source.
  virtual void decodeOn(Threads& threads, int count, std::size_t partBytes) = 0;

 protected:
  ~ThreadedDecoding() = default;
};

// Lets `source` decode on threads, where it can.
void decodeOn(PixelSource& source, Threads& threads, int count, std::size_t partBytes);

// Throws Error where a picture of `width` x `height` has more than `most`
// pixels; each format's reader asks as soon as its header is read.
void checkPicturePixels(std::uint32_t width, std::uint32_t height, std::uint64_t most, const std::string& shown);

// The pixels that `got` bytes read make: blanks, not an earlier block's
// bytes, complete a trailing partial pixel. A read of nothing makes none.
std::size_t completePixels(std::uint8_t* bytes, std::size_t got);

// A raw image read from a channel, after the bytes already taken from it to
// tell its format.
class RawSource final : public PixelSource {
 public:
  RawSource(Files& files, Channel channel, std::vector<std::uint8_t> taken = {});
  std::size_t read(std::span<std::uint8_t> into) override;
  bool readsAtAnyOffset() override { return files_.readsAtAnyOffset(channel_); }
  std::size_t readAt(std::int64_t offset, std::span<std::uint8_t> into) override {
    return files_.readAt(channel_, offset, into);
  }
  bool atEnd() override;
  bool ready() override;
  std::optional<std::int64_t> length() override { return files_.inputLength(channel_); }

 private:
  Files& files_;
  Channel channel_;
  std::vector<std::uint8_t> taken_;
  std::size_t takenGiven_ = 0;
};

// A picture of a size given up front read from an input whose length is not
// known (a pipe): it counts as that length, and gives exactly that many
// pixels or fails, naming both counts, once the input goes on past them or
// ends before them.
class SizedSource final : public PixelSource {
 public:
  // `size`: the picture's, as messages tell it ("32 x 24"); `shown`: the
  // input, as they name it.
  SizedSource(std::unique_ptr<PixelSource> source, std::uint64_t pixels, std::string size, std::string shown);
  void begin() override { source_->begin(); }
  std::size_t decodingBytes() const override { return source_->decodingBytes(); }
  std::size_t read(std::span<std::uint8_t> into) override;
  bool atEnd() override { return ended_; }
  bool ready() override { return source_->ready(); }
  bool carriesAlpha() const override { return source_->carriesAlpha(); }
  std::optional<int> width() const override { return source_->width(); }
  std::optional<std::int64_t> length() override { return static_cast<std::int64_t>(bytes_); }
  std::optional<Palette> colourMap() const override { return source_->colourMap(); }
  void handOutIndices() override { source_->handOutIndices(); }

 private:
  // At the picture's end: the input's must follow.
  std::size_t readEnd();

  std::unique_ptr<PixelSource> source_;
  std::uint64_t bytes_;
  std::string size_;
  std::string shown_;
  std::uint64_t given_ = 0;
  bool ended_ = false;
};

// Raw indices written to a channel.
class RawSink final : public IndexSink {
 public:
  RawSink(Files& files, Channel channel) : files_(files), channel_(channel) {}
  void write(std::span<const std::uint8_t> indices) override { files_.write(channel_, indices); }
  void finish() override {}

 private:
  Files& files_;
  Channel channel_;
};

}  // namespace ombrett
