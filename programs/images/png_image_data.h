// The rows of a PNG picture that is not interlaced, read from its image
// data as they stand (8 bits a component or an index of up to 8 bits):
// the IDAT chunks' bytes taken in pieces, each chunk's CRC-32 checked,
// inflated as one zlib stream whose Adler-32 is checked, and unfiltered.
// What it holds is bounded by the width, whatever the file claims: a block
// of rows, the inflater's window and a piece of the file. It reads from the
// first IDAT chunk's data to the CRC of the chunk where the stream ends, and
// no byte past it; a stream that ends early, goes on past the last row or
// leaves bytes after its end is refused.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "png_filters.h"

struct inflate_state;

namespace ombrett {

class PixelSource;

struct PngRowShape {
  std::uint32_t height = 0;
  std::size_t rowBytes = 0;    // as unfiltered, the filter byte not counted
  std::size_t pixelBytes = 1;  // that the filters look back by
};

class PngImageData {
 public:
  // `file` is at the data of the first IDAT chunk, `firstLength` bytes;
  // `cannot` begins each message ("cannot read input 'a.png'").
  PngImageData(PixelSource& file, std::uint32_t firstLength, const PngRowShape& shape, std::string cannot,
               FilterCode code = bestFilterCode());
  ~PngImageData();
  PngImageData(const PngImageData&) = delete;
  PngImageData& operator=(const PngImageData&) = delete;

  // The next row, unfiltered, shape.rowBytes long; valid until the next
  // call. Throws Error where the file cannot give it.
  const std::uint8_t* nextRow();
  // The most this holds at once, for rows of `rowBytes`.
  static std::size_t holdingBytes(std::size_t rowBytes);

 private:
  // Inflates the next block of rows (or the stream's end, into `scratch_`).
  void inflateInto(std::uint8_t* out, std::size_t bytes, bool atEnd);
  // Refills the inflater's input: from the current chunk, or the next.
  void takeInput();
  // Reads the current chunk's CRC and checks it against what was read.
  void checkCrc();
  void readAll(std::uint8_t* into, std::size_t bytes);
  // Inflates the block of rows that follows the current one.
  void nextBlock();
  void endStream();
  [[noreturn]] void fail(const std::string& reason) const;

  PixelSource& file_;
  PngRowShape shape_;
  std::string cannot_;
  FilterCode code_;
  std::unique_ptr<inflate_state> inflater_;
  std::vector<std::uint8_t> input_;
  std::uint32_t chunkLeft_;  // of the current IDAT chunk's data, not yet read
  std::uint32_t crc_;        // of the current chunk so far
  std::size_t rowsPerBlock_;
  std::vector<std::uint8_t> block_;  // rows as inflated: each its filter byte, then its bytes
  std::vector<std::uint8_t> prior_;  // the row above the block's first, unfiltered
  std::size_t rowsInBlock_ = 0;
  std::size_t rowInBlock_ = 0;
  std::uint32_t rowsDone_ = 0;
};

}  // namespace ombrett
