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

#include "images/palette_files.h"
#include "services/files.h"

namespace ombrett {

constexpr int PIXEL_BYTES = 3;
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

// Throws Error where a picture of `width` x `height` has more than `most`
// pixels; each format's reader asks as soon as its header is read.
void checkPicturePixels(std::uint32_t width, std::uint32_t height, std::uint64_t most, const std::string& shown);

// The pixels that `got` bytes read make: blanks, not an earlier block's
// bytes, complete a trailing partial pixel. A read of nothing makes none.
std::size_t completePixels(std::uint8_t* bytes, std::size_t got);

// The pixels, three bytes each, in input order.
class PixelSource {
 public:
  virtual ~PixelSource() = default;
  // Starts decoding, once the header is read: a picture that comes in passes
  // (an interlaced PNG, a progressive JPEG) is decoded whole here. The first
  // read starts it where this was not called.
  virtual void begin() {}
  // The most that decoding holds at once, as the header tells it: a few
  // rows, or the whole picture where it comes in passes. None for raw bytes.
  virtual std::size_t decodingBytes() const { return 0; }
  // Fills the front of `into` with up to into.size() bytes; fewer only where
  // the input pauses or ends, none only at its end.
  virtual std::size_t read(std::span<std::uint8_t> into) = 0;
  // True where the bytes can also be read at any offset from the image's
  // first, by several threads at once, as readAt does.
  virtual bool readsAtAnyOffset() { return false; }
  // Fills `into` with the bytes from `offset` on, all of them unless the
  // input ends first; returns the count. Only where readsAtAnyOffset().
  virtual std::size_t readAt(std::int64_t offset, std::span<std::uint8_t> into);
  // True once the input has been read to its end.
  virtual bool atEnd() = 0;
  // True where a read would not wait for the input.
  virtual bool ready() = 0;
  // True where the pixels carry alpha, handed on as the source was told
  // (AlphaUse); the colours are then those the matcher is to see.
  virtual bool carriesAlpha() const { return false; }
  // The picture's width and its length in bytes, where the input tells them.
  virtual std::optional<int> width() const { return std::nullopt; }
  virtual std::optional<std::int64_t> length() = 0;
  // An indexed picture's colour map, where the input is one, its transparent
  // entry the first that the picture makes wholly transparent.
  virtual std::optional<Palette> colourMap() const { return std::nullopt; }
  // From now on each pixel comes as its index as it stands, then two zero
  // bytes, in place of its colour, and its alpha is not read: for a run that
  // keeps the indices. Only where colourMap() gives one.
  virtual void handOutIndices() {}
};

// A source that makes its bytes a row at a time and hands them out in
// whatever pieces its reader asks for.
class RowSource : public PixelSource {
 public:
  void begin() final;
  std::size_t read(std::span<std::uint8_t> into) final;

 protected:
  // What begin() does, once, before the first row.
  virtual void beginRows() {}
  // Puts the next row's bytes at the front of row(); returns how many, 0
  // once there are no more.
  virtual std::size_t fillRow() = 0;
  std::vector<std::uint8_t>& row() { return row_; }
  // True while no byte of the last row made waits to be handed out.
  bool rowHandedOut() const { return given_ == length_; }

 private:
  std::vector<std::uint8_t> row_;
  std::size_t length_ = 0;
  std::size_t given_ = 0;
  bool begun_ = false;
};

// The indices, one byte each, in input order.
class IndexSink {
 public:
  virtual ~IndexSink() = default;
  virtual void write(std::span<const std::uint8_t> indices) = 0;
  // Called once after the last index.
  virtual void finish() = 0;
};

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

// Reads until `into` is full or the source ends; returns the bytes read.
std::size_t readFully(PixelSource& source, std::span<std::uint8_t> into);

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
