// The rows of a PNG picture that is not interlaced, read from its image
// data as they stand (8 bits a component or an index of up to 8 bits):
// the IDAT chunks' bytes taken in pieces, each chunk's CRC-32 checked,
// inflated as one zlib stream whose Adler-32 is checked, and unfiltered.
// What it holds is bounded by the width, whatever the file claims: a few
// blocks of rows, the inflater's window and a piece of the file. It reads
// from the first IDAT chunk's data to the CRC of the chunk where the stream
// ends, and no byte past it; a stream that ends early, goes on past the
// last row or leaves bytes after its end is refused.
//
// Where the data is large, the file is read and inflated on a thread of its
// own (MadeAhead), a few blocks ahead of the rows that the caller
// unfilters: what that thread throws reaches the caller where the rows it
// was making would have come, as on one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "png_filters.h"
#include "threads.h"

namespace ombrett {

class PixelSource;

struct PngRowShape {
  std::uint32_t height = 0;
  std::size_t rowBytes = 0;    // as unfiltered, the filter byte not counted
  std::size_t pixelBytes = 1;  // that the filters look back by
};

// The least image data, unfiltered, inflated on a thread of its own: below
// it a thread costs more than it saves.
constexpr std::size_t LEAST_PIPELINED_BYTES = std::size_t{4} << 20;

class PngImageData {
 public:
  // `file` is at the data of the first IDAT chunk, `firstLength` bytes;
  // `cannot` begins each message ("cannot read input 'a.png'"). With
  // `threads`, the file is read and inflated on a thread started there.
  PngImageData(PixelSource& file, std::uint32_t firstLength, const PngRowShape& shape, std::string cannot,
               Threads* threads = nullptr, FilterCode code = bestFilterCode());
  // Stops the inflating thread, if any, and waits for it.
  ~PngImageData();
  PngImageData(const PngImageData&) = delete;
  PngImageData& operator=(const PngImageData&) = delete;

  // The next row, unfiltered, shape.rowBytes long; valid until the next
  // call. Throws Error where the file cannot give it.
  const std::uint8_t* nextRow();
  // The most this holds at once, for rows of `rowBytes`.
  static std::size_t holdingBytes(std::size_t rowBytes, bool pipelined);

 private:
  struct Stream;
  // The file's side: its IDAT chunks read and inflated, block by block.
  class Inflater {
   public:
    Inflater(PixelSource& file, std::uint32_t firstLength, const std::string& cannot);
    ~Inflater();
    Inflater(const Inflater&) = delete;
    Inflater& operator=(const Inflater&) = delete;
    // Inflates `bytes` into `out`: rows, each its filter byte first.
    void inflate(std::uint8_t* out, std::size_t bytes);
    // After the last row: the stream's end, and its chunk's CRC.
    void end();

   private:
    void inflateInto(std::uint8_t* out, std::size_t bytes, bool atEnd);
    // Refills the inflater's input: from the current chunk, or the next.
    void takeInput();
    // Reads the current chunk's CRC and checks it against what was read.
    void checkCrc();
    void readAll(std::uint8_t* into, std::size_t bytes);
    [[noreturn]] void fail(const std::string& reason) const;

    PixelSource& file_;
    const std::string& cannot_;
    std::unique_ptr<Stream> stream_;
    std::vector<std::uint8_t> input_;
    std::uint32_t chunkLeft_;  // of the current IDAT chunk's data, not yet read
    std::uint32_t crc_;        // of the current chunk so far
  };

  std::size_t rowsOfBlock(std::size_t block) const;
  std::size_t blockCount() const;
  // Makes the next block of rows the current one, the last released.
  void takeBlock();
  // The inflating thread's pieces: each block in turn, then the stream's end.
  void inflatePiece(std::size_t piece);
  // After the last row: the stream's end checked, on whichever thread.
  void awaitEnd();

  PngRowShape shape_;
  std::string cannot_;
  FilterCode code_;
  Inflater inflater_;
  std::size_t rowsPerBlock_;
  // Rows as inflated, each its filter byte then its bytes: one block, or a
  // ring of them on two threads.
  std::vector<std::vector<std::uint8_t>> blocks_;
  std::vector<std::uint8_t> prior_;  // the row above the block's first, unfiltered
  std::uint8_t* block_ = nullptr;    // the current block
  std::size_t blocksTaken_ = 0;
  std::size_t rowsInBlock_ = 0;
  std::size_t rowInBlock_ = 0;
  std::uint32_t rowsDone_ = 0;
  std::optional<MadeAhead> inflating_;  // last: stopped and joined before the rest goes
};

}  // namespace ombrett
