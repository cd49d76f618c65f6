// The ends of the engine's streams: pixels come from a source, three bytes
// each, and their indices go to a sink, one byte each, both in input order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "palette.h"

namespace ombrett {

constexpr int PIXEL_BYTES = 3;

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
  // The next rows' bytes, valid until the next call; none once there are no
  // more. By default the row that fillRow() makes.
  virtual std::span<const std::uint8_t> nextRows();
  std::vector<std::uint8_t>& row() { return row_; }
  // True while no byte of the last rows made waits to be handed out.
  bool rowHandedOut() const { return pending_.empty(); }

 private:
  std::vector<std::uint8_t> row_;
  std::span<const std::uint8_t> pending_;  // of the last rows made, not yet handed out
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

// Reads until `into` is full or the source ends; returns the bytes read.
std::size_t readFully(PixelSource& source, std::span<std::uint8_t> into);

}  // namespace ombrett
