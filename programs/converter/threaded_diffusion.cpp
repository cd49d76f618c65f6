#include "threaded_diffusion.h"

#include <algorithm>
#include <cstdlib>
#include <thread>

namespace ombrett {
namespace {

// About this much of the picture a block, and so many in flight.
constexpr std::size_t BLOCK_BYTES = std::size_t{512} << 10;
constexpr std::size_t BLOCKS = 8;
// The widest row diffused so: a ring of error rows a thread stays small.
constexpr int MOST_WIDTH = 1 << 14;
// A row of the wavefront tells how far it is after each run of this many
// pixels: few enough that the next follows closely, enough that telling
// costs little.
constexpr std::ptrdiff_t RUN_PIXELS = 64;
// A row follows the one before a few runs behind: a thread of the
// wavefront for each four runs of a row, so that all are under way.
constexpr int ROW_PIXELS_A_THREAD = 4 * static_cast<int>(RUN_PIXELS);
// How many times a row looks at the one before before it sleeps.
constexpr int SPINS = 1 << 14;
// A row's progress: (row + 1) * PROGRESS_ROW + pixels moved, and a row
// done counts as COMPLETE pixels, more than any row has.
constexpr std::int64_t PROGRESS_ROW = std::int64_t{1} << 24;
constexpr std::int64_t COMPLETE = PROGRESS_ROW - 1;

// The threads a source starts: as many as offered for a wavefront, one
// for serpentine rows.
int wantedThreads(const Diffusion& diffusion, int count) {
  return diffusion.scan == Scan::RASTER && count > 1 ? count : 1;
}

std::size_t rowsABlock(int width) {
  return std::max<std::size_t>(1, BLOCK_BYTES / (static_cast<std::size_t>(width) * PIXEL_BYTES));
}

// The rows of error in flight: those of the rows being diffused and the
// two below the last, and one more.
std::size_t errorRows(int threads) { return static_cast<std::size_t>(std::max(threads, 1)) + 3; }

// How far a row must lead the next: the next reads the errors of every
// pixel up to `below` (the farthest a tap reaches across into a row below)
// ahead of its own, and adds errors up to the farther of that and the
// row's own reach ahead, which the row before must have passed.
std::int64_t leadOf(const Kernel& kernel) {
  int below = 0;
  int along = 0;
  for (int tap = 0; tap < kernel.count; ++tap) {
    const KernelTap& t = kernel.taps[static_cast<std::size_t>(tap)];
    if (t.below > 0) {
      below = std::max(below, std::abs(t.ahead));
    } else {
      along = std::max(along, t.ahead);
    }
  }
  return below + std::max(below, along);
}

}  // namespace

bool ThreadedDiffusionSource::takes(Dither kind, int width) {
  return diffusesError(kind) && kind != Dither::RIEMERSMA && width <= MOST_WIDTH;
}

int ThreadedDiffusionSource::threadsFor(int width, const Diffusion& diffusion, int count) {
  if (diffusion.scan != Scan::RASTER) return 1;
  return std::clamp(width / ROW_PIXELS_A_THREAD, 1, std::max(count, 1));
}

std::size_t ThreadedDiffusionSource::heldBytes(int width, const Diffusion& diffusion, int count) {
  const int threads = diffusion.scan == Scan::RASTER ? count : 1;
  const auto pixels = static_cast<std::size_t>(width);
  // Under the edge map, each row's weights and the row before.
  const std::size_t mapped = diffusion.map == DitherMap::EDGES ? 1 : 0;
  return BLOCKS * rowsABlock(width) * pixels * (PIXEL_BYTES + 1 + mapped) + mapped * pixels * PIXEL_BYTES +
         errorRows(threads) * KernelDiffusion::errorInts(width) * sizeof(int);
}

ThreadedDiffusionSource::ThreadedDiffusionSource(PixelSource& inner, int width, const Palette& palette,
                                                 EntryChoice choose, Dither kind, const Diffusion& diffusion,
                                                 MatchKind match, const DiffusedTransparency& transparency,
                                                 Threads& threads, int count)
    : inner_(inner),
      width_(width),
      rowBytes_(static_cast<std::size_t>(width) * PIXEL_BYTES),
      transparency_(transparency),
      kernels_(palette, choose, kind, diffusion, match),
      wavefront_(diffusion.scan == Scan::RASTER && count > 1),
      ahead_(leadOf(kernelOf(kind))),
      blockRows_(rowsABlock(width)),
      blocks_(BLOCKS),
      queue_(threads, wantedThreads(diffusion, count), 1) {
  const int wanted = wantedThreads(diffusion, count);
  for (Block& block : blocks_) {
    block.rows.resize(blockRows_);
    block.marks.resize(blockRows_);
    block.weights.resize(blockRows_);
    block.lengths.resize(blockRows_);
  }
  errors_.resize(errorRows(wanted));
  for (std::vector<int>& errors : errors_) errors.assign(KernelDiffusion::errorInts(width), 0);
  progress_ = std::make_unique<Progress[]>(errors_.size());
  // Where the system refuses every thread the queue has none, and this
  // thread diffuses: its job would never return here.
  if (queue_.size() > 0) queue_.pushToEach([this](std::size_t) { work(); });
}

ThreadedDiffusionSource::~ThreadedDiffusionSource() {
  // Every row handed over can be finished without this thread: the
  // threads end their jobs once they have none left, and the queue then
  // joins them.
  {
    const std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
}

std::size_t ThreadedDiffusionSource::read(std::span<std::uint8_t> into) {
  std::size_t given = 0;
  while (given < into.size()) {
    if (current_) {
      Block& block = blocks_[handed_ % BLOCKS];
      const std::size_t length = block.lengths[currentRow_];
      const std::size_t count = std::min(into.size() - given, length - currentByte_);
      std::copy_n(block.rows[currentRow_].data() + currentByte_, count, into.data() + given);
      given += count;
      currentByte_ += count;
      if (currentByte_ == length) {
        currentByte_ = 0;
        if (++currentRow_ == block.count) {
          current_ = false;
          currentRow_ = 0;
          ++handed_;
        }
      }
      continue;
    }
    if (given > 0) return given;  // the next block may keep the reader waiting
    // The decoding thread reads ahead while the others diffuse.
    while (filled_ - handed_ < BLOCKS && !innerEnded_ && fillBlock()) {
    }
    if (filled_ == handed_) return 0;
    awaitDiffused();
    current_ = true;
  }
  return given;
}

bool ThreadedDiffusionSource::atEnd() { return !current_ && innerEnded_ && filled_ == handed_; }

bool ThreadedDiffusionSource::ready() { return current_ || inner_.ready(); }

bool ThreadedDiffusionSource::fillBlock() {
  Block& block = blocks_[filled_ % BLOCKS];
  std::size_t count = 0;
  while (count < blockRows_) {
    const std::size_t length =
        readMarkedRow(inner_, width_, transparency_, rowNumber_, block.rows[count], block.marks[count]);
    if (length == 0) {
      innerEnded_ = true;
      break;
    }
    ++rowNumber_;
    if (kernels_.mapped()) {
      // Weighed here, on the reading thread, by the row before as read.
      const auto pixels = static_cast<std::ptrdiff_t>(length / PIXEL_BYTES);
      std::vector<std::uint8_t>& weights = block.weights[count];
      weights.resize(static_cast<std::size_t>(pixels));
      edgeWeights(above_.empty() ? nullptr : above_.data(), block.rows[count].data(), pixels, weights.data());
      above_.assign(block.rows[count].begin(), block.rows[count].begin() + pixels * PIXEL_BYTES);
    }
    block.lengths[count++] = length;
    if (length < rowBytes_) {  // the picture's last
      innerEnded_ = true;
      break;
    }
  }
  if (count == 0) return false;
  {
    const std::lock_guard lock(mutex_);
    block.count = count;
    block.first = rowsGiven_;
    block.diffused = 0;
    rowsGiven_ += static_cast<std::int64_t>(count);
  }
  ++filled_;
  wake_.notify_all();
  return true;
}

void ThreadedDiffusionSource::awaitDiffused() {
  Block& block = blocks_[handed_ % BLOCKS];
  if (queue_.size() == 0) {
    if (!choices_) choices_.emplace(kernels_.choices());
    while (const std::optional<Taken> taken = takeRow()) diffuseRow(*taken, *choices_);
    return;
  }
  {
    std::unique_lock lock(mutex_);
    done_.wait(lock, [&] { return block.diffused == block.count || failure_.happened(); });
  }
  failure_.rethrow();
}

std::optional<ThreadedDiffusionSource::Taken> ThreadedDiffusionSource::takeRow() {
  // Under the lock where threads diffuse: the blocks are handed over on the
  // reading thread. Every row handed over is in a block not yet handed out.
  if (nextRow_ == rowsGiven_) return std::nullopt;
  const std::int64_t row = nextRow_++;
  for (Block& block : blocks_) {
    if (row >= block.first && row < block.first + static_cast<std::int64_t>(block.count)) {
      return Taken{row, &block, static_cast<std::size_t>(row - block.first)};
    }
  }
  return std::nullopt;
}

void ThreadedDiffusionSource::work() {
  failure_.capture([&] {
    ChoiceCache choices = kernels_.choices();
    for (;;) {
      std::optional<Taken> taken;
      {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [&] { return nextRow_ < rowsGiven_ || stopping_; });
        if (nextRow_ == rowsGiven_) return;  // stopping, every row handed over done
        taken = takeRow();
      }
      if (taken) diffuseRow(*taken, choices);
    }
  });
  // A thread that failed leaves a row unfinished: the reader learns of it.
  const std::lock_guard lock(mutex_);
  done_.notify_all();
}

void ThreadedDiffusionSource::diffuseRow(const Taken& taken, ChoiceCache& choices) {
  const std::int64_t row = taken.row;
  Block& block = *taken.block;
  const std::size_t at = taken.at;
  const std::size_t ring = errors_.size();
  const auto errors = [&](std::int64_t of) { return errors_[static_cast<std::size_t>(of) % ring].data(); };
  // The row two below is first added to now: its slot's last row is done.
  int* const below = errors(row + 2);
  std::fill_n(below, errors_[0].size(), 0);
  const auto pixels = static_cast<std::ptrdiff_t>(block.lengths[at] / PIXEL_BYTES);
  const DiffusedRow diffused{block.rows[at].data(),
                             transparency_.marks != nullptr ? block.marks[at].data() : nullptr,
                             pixels,
                             kernels_.forward(row),
                             {errors(row), errors(row + 1), below},
                             &choices,
                             kernels_.mapped() ? block.weights[at].data() : nullptr};
  if (!wavefront_ || row == 0) {
    kernels_.diffuse(diffused, 0, pixels);
  } else {
    for (std::ptrdiff_t from = 0; from < pixels;) {
      const std::ptrdiff_t to = std::min(pixels, from + RUN_PIXELS);
      awaitRow(row - 1, to + ahead_);
      kernels_.diffuse(diffused, from, to);
      published(row, to);
      from = to;
    }
  }
  published(row, COMPLETE);
  rowDone(block);
}

void ThreadedDiffusionSource::awaitRow(std::int64_t row, std::int64_t pixels) const {
  const std::atomic<std::int64_t>& progress = progress_[static_cast<std::size_t>(row) % errors_.size()].value;
  const auto reached = [&](std::int64_t seen) {
    return seen / PROGRESS_ROW == row + 1 && seen % PROGRESS_ROW >= pixels;
  };
  // The row before is most often a run away, a few microseconds: far less
  // than a sleeping thread takes to wake, so it is watched a while first.
  for (int look = 0; look < SPINS; ++look) {
    if (reached(progress.load(std::memory_order_acquire))) return;
    if (look % 64 == 63) std::this_thread::yield();
  }
  // Told of as asleep before the last look, so that a row that moves on
  // after it wakes it (both orders, total).
  sleepers_.fetch_add(1);
  for (std::int64_t seen = progress.load(); !reached(seen); seen = progress.load()) progress.wait(seen);
  sleepers_.fetch_sub(1);
}

void ThreadedDiffusionSource::published(std::int64_t row, std::int64_t pixels) {
  std::atomic<std::int64_t>& progress = progress_[static_cast<std::size_t>(row) % errors_.size()].value;
  progress.store((row + 1) * PROGRESS_ROW + pixels);
  if (sleepers_.load() > 0) progress.notify_all();
}

void ThreadedDiffusionSource::rowDone(Block& block) {
  const std::lock_guard lock(mutex_);
  if (++block.diffused == block.count) done_.notify_one();
}

}  // namespace ombrett
