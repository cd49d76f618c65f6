// Error diffusion by a kernel off the thread that reads the picture: that
// thread (decoding a PNG or a JPEG, say) reads rows into blocks and hands
// each over, then takes it back diffused, so that diffusing costs it
// nothing while it decodes the next. Rows walked all left to right (raster
// order) are diffused as a wavefront over several threads: row r moves a
// pixel once row r - 1 is far enough ahead that every error it gives that
// pixel is in and that the errors it still adds land where row r adds
// none, twice the kernel's reach (two pixels for Floyd-Steinberg); rows of
// three-row kernels wait on row r - 2 through row r - 1. Errors are sums of
// integers, so the bytes are those of one thread's walk, on any number of
// threads. Serpentine rows, each walked from the end the one before left
// off, take one diffusing thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "error_diffusion.h"
#include "threads.h"

namespace ombrett {

class ThreadedDiffusionSource final : public PixelSource {
 public:
  // As ErrorDiffusionSource's, diffused on up to `count` threads of a
  // work queue through `threads` (one where the rows are serpentine), each
  // running one job that takes rows until the source goes; on the reading
  // thread where none can be started.
  ThreadedDiffusionSource(PixelSource& inner, int width, const Palette& palette, EntryChoice choose, Dither kind,
                          const Diffusion& diffusion, MatchKind match, const DiffusedTransparency& transparency,
                          Threads& threads, int count);
  ThreadedDiffusionSource(const ThreadedDiffusionSource&) = delete;
  ThreadedDiffusionSource& operator=(const ThreadedDiffusionSource&) = delete;
  ~ThreadedDiffusionSource() override;

  // Whether rows `width` wide of `kind` are diffused so: a kernel's, rows
  // narrow enough that a few rows of error a thread stay small.
  static bool takes(Dither kind, int width);
  // The threads worth offering rows `width` wide out of `count`: a
  // wavefront needs rows long enough for several to be under way at once.
  static int threadsFor(int width, const Diffusion& diffusion, int count);
  // What the rows take on `count` threads for a picture `width` wide.
  static std::size_t heldBytes(int width, const Diffusion& diffusion, int count);
  // The threads diffusing (none: the reading thread does).
  std::size_t threads() const { return queue_.size(); }

  std::size_t read(std::span<std::uint8_t> into) override;
  bool atEnd() override;
  bool ready() override;
  std::optional<int> width() const override { return width_; }
  std::optional<std::int64_t> length() override { return inner_.length(); }

 private:
  struct Block {
    std::vector<std::vector<std::uint8_t>> rows;
    std::vector<std::vector<std::uint8_t>> marks;
    std::vector<std::vector<std::uint8_t>> weights;  // under the edge map
    std::vector<std::size_t> lengths;
    std::size_t count = 0;     // rows read into it
    std::int64_t first = 0;    // the picture row of its first
    std::size_t diffused = 0;  // rows done, guarded by mutex_
  };
  // Reads the next block of rows on this thread and hands it over; false
  // where the picture had no more rows.
  bool fillBlock();
  // Waits for the oldest block handed over to be diffused (diffusing it
  // here where no thread runs); throws what a thread threw.
  void awaitDiffused();
  // A thread's one job: takes rows until the source goes.
  void work();
  struct Taken {
    std::int64_t row;  // in the picture
    Block* block;
    std::size_t at;  // in the block
  };
  // Takes the next row handed over, if any.
  std::optional<Taken> takeRow();
  void diffuseRow(const Taken& taken, ChoiceCache& choices);
  // Waits until row `row` has moved `pixels` pixels, or all of its own.
  void awaitRow(std::int64_t row, std::int64_t pixels) const;
  void published(std::int64_t row, std::int64_t pixels);
  void rowDone(Block& block);

  PixelSource& inner_;
  const int width_;
  const std::size_t rowBytes_;
  const DiffusedTransparency transparency_;
  const KernelDiffusion kernels_;
  const bool wavefront_;      // rows all left to right, on several threads
  const std::int64_t ahead_;  // the pixels a row must lead the next by
  const std::size_t blockRows_;
  std::vector<Block> blocks_;             // a ring, in the order handed over
  std::vector<std::vector<int>> errors_;  // a ring of rows of error, by picture row
  // By picture row in a ring: (row + 1) * PROGRESS_ROW + the pixels moved.
  // Each on a cache line of its own, so that a row telling its progress
  // does not take the line from under those watching another.
  struct alignas(64) Progress {
    std::atomic<std::int64_t> value = 0;
  };
  std::unique_ptr<Progress[]> progress_;
  alignas(64) mutable std::atomic<int> sleepers_ = 0;  // rows asleep until the one before moves on
  std::optional<ChoiceCache> choices_;                 // the reading thread's, where no thread runs
  std::int64_t rowNumber_ = 0;                         // the next row read
  std::vector<std::uint8_t> above_;                    // under the edge map, the row before as read
  bool innerEnded_ = false;
  std::size_t filled_ = 0;  // blocks handed over
  std::size_t handed_ = 0;  // blocks handed out whole
  bool current_ = false;    // the oldest block is diffused and being handed out
  std::size_t currentRow_ = 0;
  std::size_t currentByte_ = 0;
  ThreadFailure failure_;
  std::mutex mutex_;  // guards what follows, and each block's count diffused
  std::condition_variable wake_;
  std::condition_variable done_;
  std::int64_t rowsGiven_ = 0;  // rows handed over
  std::int64_t nextRow_ = 0;    // the next row to take
  bool stopping_ = false;       // the source is going: the threads end their jobs
  WorkQueue queue_;             // last, so its threads stop before the rest goes
};

}  // namespace ombrett
