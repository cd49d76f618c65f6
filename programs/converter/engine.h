// Moves the pixels of a source, matched, into a sink: chunk by chunk on the
// main thread for a small input, or for a large one in blocks matched on
// several threads while the block before is written. The engine owns every
// buffer its threads touch, and the threads are gone before the buffers
// are, on every way out of a run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "matching_pool.h"
#include "page_buffer.h"
#include "pixel_streams.h"
#include "request.h"
#include "run_view.h"
#include "threads.h"

namespace ombrett {

constexpr int CHUNK_BYTES = 32766;  // 10922 whole pixels
constexpr int PIXELS_PER_CHUNK = CHUNK_BYTES / PIXEL_BYTES;
// A block is a whole number of units of 4096 whole pixels, three pages, so
// that it ends on a pixel and, read in order, starts on a page boundary in
// the file and in memory.
constexpr std::size_t BLOCK_UNIT_BYTES = std::size_t{3} * 4096;

class Engine {
 public:
  // A pixel gives at most `mostMatches` indices; the counters go to
  // `progress`. In blocks on threads where `spread` says so.
  Engine(Threads& threads, const Tuning& tuning, Spread spread, MatchPixels match, std::size_t mostMatches,
         Progress& progress);

  // Converts every pixel of `source` into `sink`, then finishes the sink.
  void run(PixelSource& source, IndexSink& sink);

 private:
  // The buffers of a run in blocks, then the pool whose threads fill them:
  // members go in reverse order, so the pool waits for its threads before
  // any buffer is freed.
  struct Blocks {
    Blocks(std::size_t inBytes, std::size_t outBytes);
    std::size_t inBytes;
    PageBuffer in[2];
    PageBuffer out[2];
    std::optional<MatchingPool> pool;
  };

  void runInChunks(PixelSource& source, IndexSink& sink);
  // False where no thread could be started.
  bool runInBlocks(PixelSource& source, IndexSink& sink);
  void blocksReadInThreads(Blocks& blocks, PixelSource& source, IndexSink& sink);
  void blocksReadInOrder(Blocks& blocks, PixelSource& source, IndexSink& sink);
  // Counts a block whose indices `parts` hold: `pixels` pixels in.
  void countBlock(std::size_t pixels, const std::vector<MatchedPart>& parts);
  void writeParts(IndexSink& sink, const std::vector<MatchedPart>& parts);
  void writeIndices(IndexSink& sink, std::span<const std::uint8_t> indices);

  Threads& threads_;
  const Tuning tuning_;
  const Spread spread_;
  const MatchPixels match_;
  const std::size_t most_;
  Progress& progress_;
  std::int64_t bytesIn_ = 0;       // input bytes walked, a last partial pixel's blanks included
  std::int64_t bytesWritten_ = 0;  // indices written
};

}  // namespace ombrett
