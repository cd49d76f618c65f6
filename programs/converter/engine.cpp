#include "engine.h"

#include <algorithm>
#include <array>

namespace ombrett {

Engine::Engine(Threads& threads, const Tuning& tuning, Spread spread, MatchPixels match, std::size_t mostMatches,
               Progress& progress)
    : threads_(threads),
      tuning_(tuning),
      spread_(spread),
      match_(std::move(match)),
      most_(mostMatches),
      progress_(progress) {}

Engine::Blocks::Blocks(std::size_t inBytes, std::size_t outBytes)
    : inBytes(inBytes), in{PageBuffer(inBytes), PageBuffer(inBytes)}, out{PageBuffer(outBytes), PageBuffer(outBytes)} {}

void Engine::run(PixelSource& source, IndexSink& sink) {
  if (!(spread_ == Spread::THREADS && runInBlocks(source, sink))) runInChunks(source, sink);
  sink.finish();
}

void Engine::runInChunks(PixelSource& source, IndexSink& sink) {
  std::array<std::uint8_t, CHUNK_BYTES> chunk;
  std::vector<std::uint8_t> indices(PIXELS_PER_CHUNK * most_);  // room for the most one chunk can give
  for (;;) {
    const std::size_t got = readFully(source, chunk);
    const std::size_t pixels = completePixels(chunk.data(), got);
    const std::uint8_t* end = match_(chunk.data(), pixels, bytesIn_ / PIXEL_BYTES, indices.data());
    writeIndices(sink, {indices.data(), static_cast<std::size_t>(end - indices.data())});
    bytesIn_ += static_cast<std::int64_t>(PIXEL_BYTES * pixels);
    // The screen shows the counters only at the end of a pass: they are
    // counted once for the whole walk.
    progress_.updateCounters(bytesIn_, bytesWritten_);
    if (got < CHUNK_BYTES || source.atEnd()) return;
    // While the input keeps the run waiting, the screen shows what it has.
    progress_.paintIfDue(source.ready() ? Paint::WHEN_DUE : Paint::NOW);
  }
}

bool Engine::runInBlocks(PixelSource& source, IndexSink& sink) {
  const std::size_t unitPixels = BLOCK_UNIT_BYTES / PIXEL_BYTES;
  const std::size_t units =
      std::clamp<std::size_t>(tuning_.blockOutputBytes / (unitPixels * most_), 1, tuning_.blockUnits);
  Blocks blocks(units * BLOCK_UNIT_BYTES, units * unitPixels * most_);
  const bool readInThreads = source.readsAtAnyOffset();
  PartReader reader;
  if (readInThreads) {
    reader = [&source](std::int64_t offset, std::span<std::uint8_t> into) { return source.readAt(offset, into); };
  }
  blocks.pool.emplace(threads_, match_, most_, tuning_.threads, std::move(reader));
  if (blocks.pool->size() == 0) return false;
  if (readInThreads) {
    blocksReadInThreads(blocks, source, sink);
  } else {
    blocksReadInOrder(blocks, source, sink);
  }
  return true;
}

// Each thread reads its part of block k, then matches it, while block
// k - 1's indices are written: reading from the file system, the larger
// cost once matching is fast, is spread over the cores too.
void Engine::blocksReadInThreads(Blocks& blocks, PixelSource& source, IndexSink& sink) {
  MatchingPool& pool = *blocks.pool;
  std::vector<MatchedPart> written;
  for (int current = 0;; current ^= 1) {
    const std::int64_t offset = bytesIn_;
    pool.startReading(blocks.in[0].data(), blocks.inBytes / PIXEL_BYTES, offset / PIXEL_BYTES,
                      blocks.out[current].data());
    writeParts(sink, written);
    written = pool.finish();
    // What was read ends with the first part that found the input's end;
    // parts after it, which a file growing meanwhile may have given bytes,
    // read past a gap and are dropped.
    std::size_t got = 0;
    std::size_t taken = 0;
    while (taken < written.size()) {
      got += written[taken].bytesRead;
      if (written[taken++].foundEnd) break;
    }
    written.resize(taken);
    countBlock((got + PIXEL_BYTES - 1) / PIXEL_BYTES, written);
    // A file's length is asked afresh, so one that grows is read to its new end.
    if (got < blocks.inBytes || offset + static_cast<std::int64_t>(got) >= source.length().value_or(0)) break;
    progress_.paintIfDue(Paint::WHEN_DUE);
  }
  writeParts(sink, written);
}

// Block k is matched while block k - 1's indices are written and block
// k + 1 is read.
void Engine::blocksReadInOrder(Blocks& blocks, PixelSource& source, IndexSink& sink) {
  MatchingPool& pool = *blocks.pool;
  const std::size_t blockBytes = blocks.inBytes;
  std::vector<MatchedPart> written;
  std::size_t got = readFully(source, {blocks.in[0].data(), blockBytes});
  for (int current = 0;; current ^= 1) {
    const bool last = got < blockBytes || source.atEnd();
    const std::size_t pixels = completePixels(blocks.in[current].data(), got);
    pool.start(blocks.in[current].data(), pixels, bytesIn_ / PIXEL_BYTES, blocks.out[current].data());
    writeParts(sink, written);
    const std::size_t next = last ? 0 : readFully(source, {blocks.in[current ^ 1].data(), blockBytes});
    written = pool.finish();
    countBlock(pixels, written);
    if (last) break;
    progress_.paintIfDue(Paint::WHEN_DUE);
    got = next;
  }
  writeParts(sink, written);
}

void Engine::countBlock(std::size_t pixels, const std::vector<MatchedPart>& parts) {
  bytesIn_ += static_cast<std::int64_t>(PIXEL_BYTES * pixels);
  std::int64_t converted = bytesWritten_;
  for (const MatchedPart& part : parts) converted += static_cast<std::int64_t>(part.indices.size());
  progress_.updateCounters(bytesIn_, converted);
}

void Engine::writeParts(IndexSink& sink, const std::vector<MatchedPart>& parts) {
  for (const MatchedPart& part : parts) writeIndices(sink, part.indices);
}

void Engine::writeIndices(IndexSink& sink, std::span<const std::uint8_t> indices) {
  sink.write(indices);
  bytesWritten_ += static_cast<std::int64_t>(indices.size());
}

}  // namespace ombrett
