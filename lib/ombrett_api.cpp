// The C API over the engine's classes: the matchers built as a run of the
// program builds them (levels, nearest entry, ordered and positional
// dithering folded in), error diffusion and direct binary search as the
// program's pipeline runs them (ErrorDiffusionSource, SearchSource over a
// source of the rows given), and the packing of its packed outputs
// (PackingSink, PageSink). Every exception stops at the
// boundary as an error code.
#include <signal.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <memory_resource>
#include <mutex>
#include <new>
#include <optional>
#include <span>
#include <system_error>
#include <thread>
#include <vector>

#include "direct_binary_search.h"
#include "dither.h"
#include "error.h"
#include "error_diffusion.h"
#include "index_packing.h"
#include "levels_matcher.h"
#include "methods.h"
#include "nearest_matcher.h"
#include "ombrett.h"
#include "positional_dither.h"
#include "streams.h"
#include "transparency.h"

namespace {

using namespace ombrett;

// A failure that names its code, thrown inside and caught at the boundary.
struct Failure {
  int code;
};
[[noreturn]] void fail(int code) { throw Failure{code}; }

void* defaultMalloc(std::size_t size, void*) { return std::malloc(size); }
void defaultFree(void* pointer, void*) { std::free(pointer); }

// The caller's allocator as a memory resource, for the library's own
// buffers. Alignment beyond malloc's is had by asking for more and keeping
// the start of the block just before the aligned address.
class CallerMemory final : public std::pmr::memory_resource {
 public:
  explicit CallerMemory(const ombrett_allocator& allocator) : allocator_(allocator) {}
  void* raw(std::size_t bytes) {
    void* block = allocator_.malloc_fn(bytes, allocator_.user);
    if (block == nullptr) throw std::bad_alloc();
    return block;
  }
  void release(void* block) { allocator_.free_fn(block, allocator_.user); }

 private:
  static constexpr std::size_t PLAIN = alignof(std::max_align_t);
  void* do_allocate(std::size_t bytes, std::size_t alignment) override {
    if (alignment <= PLAIN) return raw(std::max<std::size_t>(bytes, 1));
    if (bytes > std::numeric_limits<std::size_t>::max() - alignment - sizeof(void*)) throw std::bad_alloc();
    const std::size_t room = bytes + alignment + sizeof(void*);
    void* block = raw(room);
    void* aligned = static_cast<unsigned char*>(block) + sizeof(void*);
    std::size_t space = room - sizeof(void*);
    std::align(alignment, bytes, aligned, space);
    std::memcpy(static_cast<unsigned char*>(aligned) - sizeof(void*), &block, sizeof(void*));
    return aligned;
  }
  void do_deallocate(void* pointer, std::size_t, std::size_t alignment) override {
    if (alignment <= PLAIN) return release(pointer);
    void* block = nullptr;
    std::memcpy(&block, static_cast<unsigned char*>(pointer) - sizeof(void*), sizeof(void*));
    release(block);
  }
  bool do_is_equal(const std::pmr::memory_resource& other) const noexcept override { return this == &other; }

  ombrett_allocator allocator_;
};

// `Object` made in memory of `memory`, and unmade back into it.
template <typename Object, typename... Arguments>
Object* makeIn(CallerMemory& memory, Arguments&&... arguments) {
  void* place = memory.allocate(sizeof(Object), alignof(Object));
  try {
    return new (place) Object(std::forward<Arguments>(arguments)...);
  } catch (...) {
    memory.deallocate(place, sizeof(Object), alignof(Object));
    throw;
  }
}
template <typename Object>
void unmakeIn(CallerMemory& memory, Object* object) {
  object->~Object();
  memory.deallocate(object, sizeof(Object), alignof(Object));
}

constexpr std::size_t PIECE_PIXELS = 4096;     // matched at once from one stack buffer
constexpr std::size_t PART_PIXELS = 1 << 16;   // a thread's share at a time
constexpr std::uint32_t MOST_WIDTH = 1 << 22;  // the program's widest row
constexpr int MOST_THREADS = 256;

Distance distanceOf(MatchKind kind) { return kind == MatchKind::OKLAB ? Distance::OKLAB : Distance::RGB; }

// A thread started with every signal blocked, so that a signal is the
// caller's threads' to take.
std::jthread signalFreeThread(std::function<void()> work) {
  sigset_t all, before;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, &before);
  try {
    std::jthread thread(std::move(work));
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    return thread;
  } catch (...) {
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    throw;
  }
}

// What the first of the tasks sharing a job threw, kept for the caller to
// throw again once all are done.
class TaskFailure {
 public:
  template <class Work>
  void capture(Work&& work) noexcept {
    try {
      work();
    } catch (...) {
      const std::lock_guard lock(mutex_);
      if (!first_) first_ = std::current_exception();
      happened_.store(true, std::memory_order_release);
    }
  }
  bool happened() const { return happened_.load(std::memory_order_acquire); }
  void rethrow() {
    if (first_) std::rethrow_exception(first_);
  }

 private:
  std::mutex mutex_;
  std::exception_ptr first_;
  std::atomic<bool> happened_ = false;
};

}  // namespace

struct ombrett_ctx {
  ombrett_ctx(const ombrett_allocator& allocator, const Palette& colours, MatchKind match)
      : memory(allocator), palette(colours), kind(match) {
    if (kind == MatchKind::LEVELS) levels.emplace(palette);
  }

  CallerMemory memory;
  Palette palette;
  const MatchKind kind;
  std::optional<LevelsMatcher> levels;  // by levels
  // The nearest entry's cells, made on first use for each size of cell
  // (the small ones first).
  std::array<std::shared_ptr<const NearestMatcher>, 2> nearest;
  int threadCount = 1;
  ombrett_parallel_for parallelFor = nullptr;
  void* parallelUser = nullptr;
  int transparentEntry = -1;
  int alphaThreshold = 128;
  std::optional<Colour> key;  // every pixel of exactly this colour transparent too
  int viewingPpd = DEFAULT_VIEWING_PPD;
  DitherMap ditherMap = DitherMap::NONE;  // error diffusion's
  int planSize = 2;                       // the most entries a positional plan mixes
};

namespace {

void runTasks(ombrett_ctx& ctx, std::size_t count, const std::function<void(std::size_t)>& task);

// Tasks the caller's parallel-for is given to share the making of the
// cells, each taking parts until none is left: enough for its threads.
constexpr std::size_t SHARED_TASKS = 64;

// Work shared by the engine (each call of it taking parts until none is
// left) on the context's threads as they are set when it runs.
void shareWork(ombrett_ctx& ctx, const std::function<void()>& work) {
  if (ctx.parallelFor == nullptr && ctx.threadCount <= 1) return work();
  runTasks(ctx, ctx.parallelFor != nullptr ? SHARED_TASKS : static_cast<std::size_t>(ctx.threadCount),
           [&work](std::size_t) { work(); });
}

// The nearest entry's matcher as the program makes it for a picture of
// `pixels` pixels: finer cells for a large one in Oklab, made on the
// context's threads.
const NearestMatcher& nearestFor(ombrett_ctx& ctx, std::optional<std::int64_t> pixels) {
  const Distance distance = distanceOf(ctx.kind);
  const int bits = NearestMatcher::cellBitsFor(distance, pixels);
  std::shared_ptr<const NearestMatcher>& slot = ctx.nearest[bits == NearestMatcher::LARGE_PICTURE_BITS ? 1 : 0];
  if (!slot) {
    ShareWork share;
    if (ctx.parallelFor != nullptr || ctx.threadCount > 1) {
      share = [&ctx](const std::function<void()>& work) { shareWork(ctx, work); };
    }
    slot = std::allocate_shared<const NearestMatcher>(std::pmr::polymorphic_allocator<NearestMatcher>(&ctx.memory),
                                                      ctx.palette, distance, share, bits);
  }
  return *slot;
}

// The matchers of a picture `width` wide of `pixels` pixels, dithered by
// `kind` (where it is done in the matching), as a run of the program
// chooses them.
class Matchers {
 public:
  Matchers(ombrett_ctx& ctx, Dither kind, DitherMatrix matrix, int width, std::int64_t pixels)
      : levels_(ctx.levels ? &*ctx.levels : nullptr),
        nearest_(levels_ != nullptr ? nullptr : &nearestFor(ctx, pixels)) {
    if (kind == Dither::ORDERED && levels_ != nullptr) orderedLevels_.emplace(*levels_, width);
    if (kind == Dither::ORDERED && nearest_ != nullptr) orderedNearest_.emplace(*nearest_, ctx.palette, width);
    if (kind == Dither::POSITIONAL) {
      positional_.emplace(ctx.palette, distanceOf(ctx.kind), matrix, width, bestPlanSearch(), ctx.planSize);
    }
  }
  Matchers(const Matchers&) = delete;
  Matchers& operator=(const Matchers&) = delete;

  // Safe on several threads at once.
  MatchPixels function() const {
    const auto optional = [](const auto& matcher) { return matcher ? &*matcher : nullptr; };
    return matchPixelsOf(
        {levels_, nearest_, optional(orderedLevels_), optional(orderedNearest_), optional(positional_)});
  }
  // The one entry a colour gets, for error diffusion.
  EntryChoice choice() const { return {levels_, nearest_}; }

 private:
  const LevelsMatcher* levels_;
  const NearestMatcher* nearest_;
  std::optional<OrderedMatcher> orderedLevels_;
  std::optional<OrderedNearestMatcher> orderedNearest_;
  std::optional<PositionalMatcher> positional_;
};

// Whether matching by levels on this palette gives some pixel other than
// one entry.
bool levelsIncomplete(const ombrett_ctx& ctx) {
  return ctx.levels && (ctx.levels->levelsWithoutEntry() != 0 || ctx.levels->levelsWithSeveral() != 0);
}

// The caller's parallel-for runs a std::function through this.
struct CallerTask {
  const std::function<void(std::size_t)>* task;
  TaskFailure failure;
};
void runCallerTask(void* data, std::size_t index) {
  auto& caller = *static_cast<CallerTask*>(data);
  if (caller.failure.happened()) return;
  caller.failure.capture([&] { (*caller.task)(index); });
}

// Runs task(i) for every i below `count`, on the context's threads; what a
// task throws is thrown again here, once all are done.
void runTasks(ombrett_ctx& ctx, std::size_t count, const std::function<void(std::size_t)>& task) {
  if (ctx.parallelFor != nullptr && count > 1) {
    CallerTask caller{&task, {}};
    const int status = ctx.parallelFor(count, runCallerTask, &caller, ctx.parallelUser);
    caller.failure.rethrow();
    if (status != 0) fail(OMBRETT_ETHREADS);
    return;
  }
  const std::size_t wanted = std::min<std::size_t>(static_cast<std::size_t>(ctx.threadCount), count);
  std::atomic<std::size_t> next = 0;
  TaskFailure failure;
  auto work = [&] {
    for (std::size_t index; !failure.happened() && (index = next.fetch_add(1)) < count;) {
      failure.capture([&] { task(index); });
    }
  };
  {
    std::vector<std::jthread> helpers;
    // A thread the system refuses leaves the work to fewer.
    try {
      helpers.reserve(wanted > 0 ? wanted - 1 : 0);
      for (std::size_t started = 1; started < wanted; ++started) helpers.push_back(signalFreeThread(work));
    } catch (const std::system_error&) {
    } catch (const std::bad_alloc&) {
    }
    work();
  }
  failure.rethrow();
}

// The pixels of `count` at `pixels` (of `channels` bytes) as the matcher
// takes them, three bytes each, at `rgb`; with transparency, those below
// the threshold in the entry's colour, marked 1 in `marks` (else 0), and
// those of the colour key's colour marked too. The key is looked for in the
// colours as matched, as the program looks for it in its source's pixels:
// a pixel given the entry's colour has the key's, and is marked already.
void toRgb(const ombrett_ctx& ctx, const std::uint8_t* pixels, std::size_t count, int channels, std::uint8_t* rgb,
           std::uint8_t* marks) {
  if (channels == 3) {
    std::memcpy(rgb, pixels, count * 3);
    if (marks != nullptr) std::fill_n(marks, count, std::uint8_t{0});
  } else {
    const bool transparency = ctx.transparentEntry >= 0;
    const auto threshold = static_cast<unsigned>(ctx.alphaThreshold);
    const std::uint8_t* colour = ctx.palette.colours.data() + std::ptrdiff_t{3} * std::max(ctx.transparentEntry, 0);
    for (std::size_t pixel = 0; pixel < count; ++pixel) {
      const std::uint8_t* from = pixels + 4 * pixel;
      const bool clear = transparency && from[3] < threshold;
      if (marks != nullptr) marks[pixel] = clear ? 1 : 0;
      std::memcpy(rgb + 3 * pixel, clear ? colour : from, 3);
    }
  }
  if (marks == nullptr || !ctx.key) return;
  const Colour key = *ctx.key;
  for (std::size_t pixel = 0; pixel < count; ++pixel) {
    if (std::equal(key.begin(), key.end(), rgb + 3 * pixel)) marks[pixel] = 1;
  }
}

bool marksTransparency(const ombrett_ctx& ctx, int channels) {
  return (channels == 4 && ctx.transparentEntry >= 0) || ctx.key.has_value();
}

// The indices of `count` pixels, one each, the first pixel `first` of the
// picture, transparent ones given their entry.
void matchOneEach(const ombrett_ctx& ctx, const MatchPixels& match, const std::uint8_t* pixels, std::size_t count,
                  int channels, std::int64_t first, std::uint8_t* out) {
  const bool marking = marksTransparency(ctx, channels);
  std::array<std::uint8_t, PIECE_PIXELS * 3> rgb;
  std::array<std::uint8_t, PIECE_PIXELS> marks;
  for (std::size_t done = 0; done < count; done += PIECE_PIXELS) {
    const std::size_t piece = std::min(PIECE_PIXELS, count - done);
    const std::uint8_t* from = pixels + done * static_cast<std::size_t>(channels);
    const std::uint8_t* matched = from;
    if (channels != 3 || marking) {
      toRgb(ctx, from, piece, channels, rgb.data(), marking ? marks.data() : nullptr);
      matched = rgb.data();
    }
    match(matched, piece, first + static_cast<std::int64_t>(done), out + done);
    if (!marking) continue;
    for (std::size_t pixel = 0; pixel < piece; ++pixel) {
      if (marks[pixel] != 0) out[done + pixel] = static_cast<std::uint8_t>(ctx.transparentEntry);
    }
  }
}

// By levels on a palette that gives a pixel several entries or none: in
// order on this thread, the indices checked against the room.
std::size_t matchSeveral(ombrett_ctx& ctx, const std::uint8_t* pixels, std::size_t count, int channels,
                         std::uint8_t* out, std::size_t capacity) {
  const LevelsMatcher& levels = *ctx.levels;
  const auto most = static_cast<std::size_t>(levels.mostMatches());
  std::pmr::vector<std::uint8_t> spare(PIECE_PIXELS * most, &ctx.memory);
  std::array<std::uint8_t, PIECE_PIXELS * 3> rgb;
  std::size_t written = 0;
  for (std::size_t done = 0; done < count; done += PIECE_PIXELS) {
    const std::size_t piece = std::min(PIECE_PIXELS, count - done);
    const std::uint8_t* from = pixels + done * static_cast<std::size_t>(channels);
    if (channels != 3) {
      toRgb(ctx, from, piece, channels, rgb.data(), nullptr);
      from = rgb.data();
    }
    const bool roomy = capacity - written >= piece * most;
    std::uint8_t* into = roomy ? out + written : spare.data();
    const auto made = static_cast<std::size_t>(levels.matchPixels(from, piece, into) - into);
    if (!roomy) {
      if (made > capacity - written) fail(OMBRETT_EBUFSIZ);
      std::memcpy(out + written, into, made);
    }
    written += made;
  }
  return written;
}

int codeOf(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const Failure& known) {
    return known.code;
  } catch (const std::bad_alloc&) {
    return OMBRETT_ENOMEM;
  } catch (...) {
    return OMBRETT_EINTERNAL;
  }
}

// Runs `work`, its exceptions made codes.
template <typename Work>
int guarded(Work&& work) noexcept {
  try {
    work();
    return OMBRETT_OK;
  } catch (...) {
    return codeOf(std::current_exception());
  }
}

void need(bool condition, int code) {
  if (!condition) fail(code);
}

std::optional<Dither> ditherOf(int kind) {
  // In the order of enum ombrett_dither_kind.
  static constexpr std::array<Dither, 13> KINDS = {
      Dither::NONE,    Dither::FLOYD_STEINBERG, Dither::JARVIS,      Dither::STUCKI,   Dither::BURKES,
      Dither::SIERRA,  Dither::SIERRA2,         Dither::SIERRA_LITE, Dither::ATKINSON, Dither::RIEMERSMA,
      Dither::ORDERED, Dither::POSITIONAL,      Dither::SEARCH};
  if (kind < 0 || static_cast<std::size_t>(kind) >= KINDS.size()) return std::nullopt;
  return KINDS[static_cast<std::size_t>(kind)];
}

// The rows given to a dithering, handed out in order as a pixel source.
class RowQueue final : public PixelSource {
 public:
  RowQueue(std::pmr::memory_resource* memory, std::uint32_t width, std::uint32_t height)
      : bytes_(memory), length_(std::int64_t{width} * height * 3), rowBytes_(std::size_t{width} * 3) {}
  std::uint8_t* appendRow() {
    if (given_ == bytes_.size()) {
      bytes_.clear();
      given_ = 0;
    } else if (given_ >= bytes_.size() / 2) {
      bytes_.erase(bytes_.begin(), bytes_.begin() + static_cast<std::ptrdiff_t>(given_));
      given_ = 0;
    }
    bytes_.resize(bytes_.size() + rowBytes_);
    appended_ += static_cast<std::int64_t>(rowBytes_);
    return bytes_.data() + bytes_.size() - rowBytes_;
  }
  std::size_t read(std::span<std::uint8_t> into) override {
    const std::size_t count = std::min(into.size(), bytes_.size() - given_);
    std::copy_n(bytes_.data() + given_, count, into.data());
    given_ += count;
    return count;
  }
  bool atEnd() override { return appended_ == length_ && given_ == bytes_.size(); }
  bool ready() override { return given_ < bytes_.size() || atEnd(); }
  std::optional<int> width() const override { return static_cast<int>(rowBytes_ / 3); }
  std::optional<std::int64_t> length() override { return length_; }

 private:
  std::pmr::vector<std::uint8_t> bytes_;
  std::size_t given_ = 0;
  std::int64_t appended_ = 0;
  const std::int64_t length_;
  const std::size_t rowBytes_;
};

}  // namespace

struct ombrett_dither {
  ombrett_dither(ombrett_ctx& context, std::uint32_t pictureWidth, std::uint32_t pictureHeight, int pixelChannels,
                 Dither dither, const ombrett_dither_options& options)
      : ctx(context),
        width(pictureWidth),
        height(pictureHeight),
        channels(pixelChannels),
        kind(dither),
        matchers(context, dither, static_cast<DitherMatrix>(options.matrix), static_cast<int>(pictureWidth),
                 std::int64_t{pictureWidth} * pictureHeight),
        match(matchers.function()),
        queue(&context.memory, pictureWidth, pictureHeight),
        row(std::size_t{pictureWidth} * 3, &context.memory),
        marking(marksTransparency(context, pixelChannels)) {
    // Error diffusion or the search laid over the rows, as the program lays
    // it over its source; the other kinds are in the matchers.
    const int shown = static_cast<int>(width);
    DiffusedTransparency transparency;
    if (marking) transparency = {&marks, true, std::nullopt};
    if (diffusesError(kind)) {
      const Diffusion diffusion{static_cast<DiffusionSpace>(options.space), static_cast<Scan>(options.scan),
                                options.strength, context.ditherMap};
      diffused.emplace(queue, shown, ctx.palette, matchers.choice(), kind, diffusion, ctx.kind, transparency);
      stripRows = kind == Dither::RIEMERSMA ? riemersmaStripRows(shown) : 1;
    }
    if (kind == Dither::SEARCH) {
      const int ppd = context.viewingPpd;
      searched.emplace(queue, shown, ctx.palette, matchers.choice(), ppd, transparency,
                       [&context](const std::function<void()>& work) { shareWork(context, work); });
      stripRows = SearchSource::bandRowsFor(shown);
      rowsBelow = static_cast<std::uint64_t>(SearchSource::rowsBelowBand(ppd));
    }
  }
  // Whether the next row's indices can be had from the rows written: those
  // of its strip or band, and those below it that the search reads first.
  bool rowReady() const {
    if (read >= written) return false;
    const std::uint64_t stripEnd = (read / stripRows + 1) * stripRows + rowsBelow;
    return written >= std::min<std::uint64_t>(stripEnd, height);
  }
  // The rows' pixels as they are matched.
  PixelSource& source() {
    if (diffused) return *diffused;
    if (searched) return *searched;
    return queue;
  }

  ombrett_ctx& ctx;
  const std::uint32_t width, height;
  const int channels;
  const Dither kind;
  const Matchers matchers;
  const MatchPixels match;
  RowQueue queue;
  TransparencyMarks marks;
  std::optional<ErrorDiffusionSource> diffused;
  std::optional<SearchSource> searched;
  std::pmr::vector<std::uint8_t> row;  // the next row as matched
  const bool marking;
  std::uint64_t stripRows = 1, rowsBelow = 0;
  std::uint32_t written = 0, read = 0;
};

namespace {

int newDither(ombrett_ctx* ctx, std::uint32_t width, std::uint32_t height, int channels,
              const ombrett_dither_options* options, ombrett_dither** dither) {
  need(ctx != nullptr && options != nullptr && dither != nullptr, OMBRETT_EINVAL);
  *dither = nullptr;
  need(channels == 3 || channels == 4, OMBRETT_ECHANNELS);
  need(width > 0 && height > 0 && width <= MOST_WIDTH, OMBRETT_EWIDTH);
  const std::optional<Dither> kind = ditherOf(options->kind);
  need(kind.has_value(), OMBRETT_EINVAL);
  need(options->space == OMBRETT_SPACE_LINEAR || options->space == OMBRETT_SPACE_SRGB, OMBRETT_EINVAL);
  need(options->scan == OMBRETT_SCAN_SERPENTINE || options->scan == OMBRETT_SCAN_RASTER, OMBRETT_EINVAL);
  need(options->strength >= 0 && options->strength <= FULL_STRENGTH, OMBRETT_EINVAL);
  need(options->matrix >= OMBRETT_MATRIX_BAYER2 && options->matrix <= OMBRETT_MATRIX_BLUE_NOISE, OMBRETT_EINVAL);
  need(!levelsIncomplete(*ctx), OMBRETT_ELEVELS);
  *dither = makeIn<ombrett_dither>(ctx->memory, *ctx, width, height, channels, *kind, *options);
  return OMBRETT_OK;
}

void writeRow(ombrett_dither& dither, const std::uint8_t* row) {
  need(dither.written < dither.height, OMBRETT_EROWS);
  std::uint8_t* rgb = dither.queue.appendRow();
  std::uint8_t* marks = dither.marking ? dither.marks.append(dither.width).data() : nullptr;
  toRgb(dither.ctx, row, dither.width, dither.channels, rgb, marks);
  ++dither.written;
}

bool readRow(ombrett_dither& dither, std::uint8_t* indices) {
  need(dither.read < dither.height, OMBRETT_EROWS);
  if (!dither.rowReady()) return false;
  const std::span<std::uint8_t> row(dither.row);
  need(readFully(dither.source(), row) == row.size(), OMBRETT_EINTERNAL);
  dither.match(row.data(), dither.width, std::int64_t{dither.read} * dither.width, indices);
  if (dither.marking) {
    const std::span<const std::uint8_t> marks = dither.marks.take(dither.width);
    for (std::size_t pixel = 0; pixel < marks.size(); ++pixel) {
      if (marks[pixel] != 0) indices[pixel] = static_cast<std::uint8_t>(dither.ctx.transparentEntry);
    }
  }
  ++dither.read;
  return true;
}

// Error diffusion or direct binary search of a whole picture, through the
// rows: in order, or band after band.
void rowsPicture(ombrett_ctx& ctx, const std::uint8_t* pixels, std::uint32_t width, std::uint32_t height,
                 std::size_t stride, int channels, const ombrett_dither_options& options, std::uint8_t* indices) {
  ombrett_dither* made = nullptr;
  if (const int code = newDither(&ctx, width, height, channels, &options, &made); code != OMBRETT_OK) fail(code);
  const std::unique_ptr<ombrett_dither, void (*)(ombrett_dither*)> dither(made, ombrett_dither_free);
  std::uint32_t out = 0;
  for (std::uint32_t y = 0; y < height; ++y) {
    writeRow(*dither, pixels + y * stride);
    while (out < height && readRow(*dither, indices + std::size_t{out} * width)) ++out;
  }
  need(out == height, OMBRETT_EINTERNAL);
}

// Dithering that depends on each pixel's place alone, or none: bands of
// rows on the context's threads.
void placePicture(ombrett_ctx& ctx, const std::uint8_t* pixels, std::uint32_t width, std::uint32_t height,
                  std::size_t stride, int channels, const ombrett_dither_options& options, std::uint8_t* indices) {
  ombrett_dither* made = nullptr;
  if (const int code = newDither(&ctx, width, height, channels, &options, &made); code != OMBRETT_OK) fail(code);
  const std::unique_ptr<ombrett_dither, void (*)(ombrett_dither*)> dither(made, ombrett_dither_free);
  const std::size_t bandRows = std::max<std::size_t>(1, PART_PIXELS / width);
  const std::size_t bands = (height + bandRows - 1) / bandRows;
  const MatchPixels& match = dither->match;
  runTasks(ctx, bands, [&](std::size_t band) {
    const std::size_t last = std::min<std::size_t>(height, (band + 1) * bandRows);
    for (std::size_t y = band * bandRows; y < last; ++y) {
      matchOneEach(ctx, match, pixels + y * stride, width, channels, static_cast<std::int64_t>(y * width),
                   indices + y * width);
    }
  });
}

std::optional<IndexLayout> layoutOf(const ombrett_packing* packing) {
  if (packing == nullptr) return std::nullopt;
  const int bits = packing->bits;
  if (bits != 1 && bits != 2 && bits != 4 && bits != 8) return std::nullopt;
  if (packing->lsb_first != 0 && packing->lsb_first != 1) return std::nullopt;
  if (packing->row_align < 1 || packing->row_align > static_cast<std::size_t>(MOST_ROW_ALIGN)) return std::nullopt;
  IndexLayout layout;
  layout.bits = bits;
  layout.bitsGiven = true;
  layout.bitOrder = packing->lsb_first != 0 ? BitOrder::LSB : BitOrder::MSB;
  layout.rowAlign = static_cast<int>(packing->row_align);
  return layout;
}

// The layout of --layout=pages, each page padded to `pageAlign` bytes.
std::optional<IndexLayout> pagesLayoutOf(std::size_t pageAlign) {
  if (pageAlign < 1 || pageAlign > static_cast<std::size_t>(MOST_ROW_ALIGN)) return std::nullopt;
  IndexLayout layout;
  layout.bits = 1;
  layout.bitsGiven = true;
  layout.arrangement = Arrangement::PAGES;
  layout.rowAlign = static_cast<int>(pageAlign);
  return layout;
}

// The bytes of a picture `width` x `height` stored in `layout`; 0 where
// it has no pixel or its size is past SIZE_MAX.
std::size_t storedSize(const IndexLayout& layout, std::uint32_t width, std::uint32_t height) {
  if (width == 0 || height == 0) return 0;
  const std::size_t row = storedRowBytes(layout, width);
  const std::uint64_t rows = storedRows(layout, height);
  if (row > std::numeric_limits<std::size_t>::max() / rows) return 0;
  return row * static_cast<std::size_t>(rows);
}

// The packed rows collected into the caller's buffer.
class BufferSink final : public IndexSink {
 public:
  explicit BufferSink(std::span<std::uint8_t> out) : out_(out) {}
  void write(std::span<const std::uint8_t> bytes) override {
    need(bytes.size() <= out_.size() - filled_, OMBRETT_EINTERNAL);
    std::copy(bytes.begin(), bytes.end(), out_.begin() + static_cast<std::ptrdiff_t>(filled_));
    filled_ += bytes.size();
  }
  void finish() override {}

 private:
  std::span<std::uint8_t> out_;
  std::size_t filled_ = 0;
};

// The indices of a whole picture written through `Sink` into `out`: an
// Error of the sink is an index too large for its bits.
template <typename Sink>
int packInto(const IndexLayout& layout, const std::uint8_t* indices, std::uint32_t width, std::uint32_t height,
             std::uint8_t* out, std::size_t size) {
  return guarded([&] {
    Sink sink(std::make_unique<BufferSink>(std::span(out, size)), layout, width, "");
    try {
      sink.write(std::span(indices, std::size_t{width} * height));
      sink.finish();
    } catch (const Error&) {
      fail(OMBRETT_EBITS);  // the one Error that packing throws
    }
  });
}

}  // namespace

extern "C" {

unsigned ombrett_version(void) { return OMBRETT_VERSION; }

const char* ombrett_strerror(int error) {
  switch (error) {
    case OMBRETT_OK:
      return "success";
    case OMBRETT_EINVAL:
      return "invalid argument: a null pointer or an unknown value";
    case OMBRETT_ENOMEM:
      return "out of memory";
    case OMBRETT_EPALETTE:
      return "a palette needs 1 to 256 entries";
    case OMBRETT_ECHANNELS:
      return "pixels must have 3 (RGB) or 4 (RGBA) bytes";
    case OMBRETT_EWIDTH:
      return "a width or height of 0, or a width above 4194304";
    case OMBRETT_EBUFSIZ:
      return "the output buffer is too small";
    case OMBRETT_EROWS:
      return "a row past the picture's last";
    case OMBRETT_EBITS:
      return "an index does not fit in the bits it is packed in";
    case OMBRETT_ELEVELS:
      return "the palette does not give every colour level one entry, as dithering and transparency by levels need";
    case OMBRETT_ETHREADS:
      return "the caller's parallel-for did not run every task";
    case OMBRETT_EINTERNAL:
      return "an internal error of the library";
    default:
      return "an unknown error code";
  }
}

int ombrett_ctx_new(const uint8_t* entries, size_t count, int match, const ombrett_allocator* allocator,
                    ombrett_ctx** ctx) {
  if (ctx == nullptr) return OMBRETT_EINVAL;
  *ctx = nullptr;
  if (entries == nullptr) return OMBRETT_EINVAL;
  if (allocator != nullptr && (allocator->malloc_fn == nullptr) != (allocator->free_fn == nullptr)) {
    return OMBRETT_EINVAL;
  }
  if (match != OMBRETT_MATCH_LEVELS && match != OMBRETT_MATCH_RGB && match != OMBRETT_MATCH_OKLAB) {
    return OMBRETT_EINVAL;
  }
  if (count < 1 || count > PALETTE_ENTRIES) return OMBRETT_EPALETTE;
  const ombrett_allocator chosen = allocator != nullptr && allocator->malloc_fn != nullptr
                                       ? *allocator
                                       : ombrett_allocator{defaultMalloc, defaultFree, nullptr};
  return guarded([&] {
    Palette palette;
    std::copy_n(entries, count * 3, palette.colours.begin());
    palette.entries = static_cast<int>(count);
    CallerMemory memory(chosen);
    void* place = memory.raw(sizeof(ombrett_ctx));
    static_assert(alignof(ombrett_ctx) <= alignof(std::max_align_t));
    try {
      *ctx = new (place) ombrett_ctx(chosen, palette, static_cast<MatchKind>(match));
    } catch (...) {
      memory.release(place);
      throw;
    }
  });
}

void ombrett_ctx_free(ombrett_ctx* ctx) {
  if (ctx == nullptr) return;
  CallerMemory memory = ctx->memory;
  ctx->~ombrett_ctx();
  memory.release(ctx);
}

int ombrett_set_threads(ombrett_ctx* ctx, int threads) {
  if (ctx == nullptr || threads < 0 || threads > MOST_THREADS) return OMBRETT_EINVAL;
  ctx->threadCount = std::max(threads, 1);
  return OMBRETT_OK;
}

int ombrett_set_parallel_for(ombrett_ctx* ctx, ombrett_parallel_for parallel_for, void* user) {
  if (ctx == nullptr) return OMBRETT_EINVAL;
  ctx->parallelFor = parallel_for;
  ctx->parallelUser = user;
  return OMBRETT_OK;
}

int ombrett_set_transparency(ombrett_ctx* ctx, int entry, int alpha_threshold) {
  if (ctx == nullptr) return OMBRETT_EINVAL;
  if (entry < -1 || entry >= ctx->palette.entries || alpha_threshold < 0 || alpha_threshold > 255) {
    return OMBRETT_EINVAL;
  }
  return guarded([&] {
    need(entry < 0 || !levelsIncomplete(*ctx), OMBRETT_ELEVELS);
    ctx->transparentEntry = entry;
    ctx->alphaThreshold = alpha_threshold;
    ctx->palette.transparent = entry >= 0 ? std::optional(entry) : std::nullopt;
    ctx->key.reset();
  });
}

int ombrett_set_colour_key(ombrett_ctx* ctx, const uint8_t* colour, int alpha_threshold) {
  if (ctx == nullptr || colour == nullptr || alpha_threshold < 0 || alpha_threshold > 255) return OMBRETT_EINVAL;
  const std::uint8_t* entries = ctx->palette.colours.data();
  int entry = 0;
  while (entry < ctx->palette.entries && !std::equal(colour, colour + 3, entries + std::ptrdiff_t{3} * entry)) ++entry;
  if (entry == ctx->palette.entries) return OMBRETT_EINVAL;
  return guarded([&] {
    need(!levelsIncomplete(*ctx), OMBRETT_ELEVELS);
    ctx->transparentEntry = entry;
    ctx->alphaThreshold = alpha_threshold;
    ctx->palette.transparent = entry;
    ctx->key = Colour{colour[0], colour[1], colour[2]};
  });
}

int ombrett_set_viewing_ppd(ombrett_ctx* ctx, int ppd) {
  if (ctx == nullptr || ppd < LEAST_VIEWING_PPD || ppd > MOST_VIEWING_PPD) return OMBRETT_EINVAL;
  ctx->viewingPpd = ppd;
  return OMBRETT_OK;
}

int ombrett_set_dither_map(ombrett_ctx* ctx, int map) {
  if (ctx == nullptr || (map != OMBRETT_DITHER_MAP_NONE && map != OMBRETT_DITHER_MAP_EDGES)) return OMBRETT_EINVAL;
  ctx->ditherMap = map == OMBRETT_DITHER_MAP_EDGES ? DitherMap::EDGES : DitherMap::NONE;
  return OMBRETT_OK;
}

int ombrett_set_plan_size(ombrett_ctx* ctx, int size) {
  if (ctx == nullptr || size < 2 || size > 4) return OMBRETT_EINVAL;
  ctx->planSize = size;
  return OMBRETT_OK;
}

size_t ombrett_most_matches(const ombrett_ctx* ctx) {
  if (ctx == nullptr) return 0;
  size_t most = 1;
  if (ctx->levels) most = static_cast<size_t>(ctx->levels->mostMatches());
  return most;
}

int ombrett_match(ombrett_ctx* ctx, const uint8_t* pixels, size_t count, int channels, uint8_t* indices,
                  size_t capacity, size_t* written) {
  if (written != nullptr) *written = 0;
  if (ctx == nullptr || written == nullptr) return OMBRETT_EINVAL;
  if (channels != 3 && channels != 4) return OMBRETT_ECHANNELS;
  if (count == 0) return OMBRETT_OK;  // no pixel read, no index written
  if (pixels == nullptr || indices == nullptr) return OMBRETT_EINVAL;
  // Pixels past the end of memory: no buffer holds them.
  if (count > std::numeric_limits<std::size_t>::max() / static_cast<std::size_t>(channels)) return OMBRETT_EINVAL;
  return guarded([&] {
    if (levelsIncomplete(*ctx)) {
      *written = matchSeveral(*ctx, pixels, count, channels, indices, capacity);
      return;
    }
    need(capacity >= count, OMBRETT_EBUFSIZ);
    const Matchers matchers(*ctx, Dither::NONE, DitherMatrix::BAYER8, 0,
                            static_cast<std::int64_t>(std::min<std::size_t>(count, INT64_MAX)));
    const MatchPixels match = matchers.function();
    const std::size_t parts = (count + PART_PIXELS - 1) / PART_PIXELS;
    runTasks(*ctx, parts, [&](std::size_t part) {
      const std::size_t first = part * PART_PIXELS;
      matchOneEach(*ctx, match, pixels + first * static_cast<std::size_t>(channels),
                   std::min(PART_PIXELS, count - first), channels, static_cast<std::int64_t>(first), indices + first);
    });
    *written = count;
  });
}

void ombrett_dither_options_default(ombrett_dither_options* options) {
  if (options == nullptr) return;
  *options = {OMBRETT_DITHER_FLOYD_STEINBERG, OMBRETT_SPACE_LINEAR, OMBRETT_SCAN_SERPENTINE, FULL_STRENGTH,
              OMBRETT_MATRIX_BAYER8};
}

int ombrett_dither_new(ombrett_ctx* ctx, uint32_t width, uint32_t height, int channels,
                       const ombrett_dither_options* options, ombrett_dither** dither) {
  if (dither != nullptr) *dither = nullptr;
  return guarded([&] {
    if (const int code = newDither(ctx, width, height, channels, options, dither); code != OMBRETT_OK) fail(code);
  });
}

void ombrett_dither_free(ombrett_dither* dither) {
  if (dither == nullptr) return;
  unmakeIn(dither->ctx.memory, dither);
}

int ombrett_dither_write_row(ombrett_dither* dither, const uint8_t* row) {
  if (dither == nullptr || row == nullptr) return OMBRETT_EINVAL;
  return guarded([&] { writeRow(*dither, row); });
}

int ombrett_dither_read_row(ombrett_dither* dither, uint8_t* indices, int* ready) {
  if (ready != nullptr) *ready = 0;
  if (dither == nullptr || indices == nullptr || ready == nullptr) return OMBRETT_EINVAL;
  return guarded([&] { *ready = readRow(*dither, indices) ? 1 : 0; });
}

int ombrett_dither_picture(ombrett_ctx* ctx, const uint8_t* pixels, uint32_t width, uint32_t height, size_t stride,
                           int channels, const ombrett_dither_options* options, uint8_t* indices) {
  if (ctx == nullptr || pixels == nullptr || indices == nullptr) return OMBRETT_EINVAL;
  if (channels != 3 && channels != 4) return OMBRETT_ECHANNELS;
  if (width == 0 || height == 0 || width > MOST_WIDTH) return OMBRETT_EWIDTH;
  const std::size_t row = std::size_t{width} * static_cast<std::size_t>(channels);
  if (stride < row) return OMBRETT_EINVAL;
  // Rows past the end of memory: no buffer holds them.
  if (stride > (std::numeric_limits<std::size_t>::max() - row) / height) return OMBRETT_EINVAL;
  ombrett_dither_options chosen;
  ombrett_dither_options_default(&chosen);
  chosen.kind = OMBRETT_DITHER_NONE;
  if (options != nullptr) chosen = *options;
  return guarded([&] {
    const std::optional<Dither> kind = ditherOf(chosen.kind);
    if (kind && (diffusesError(*kind) || *kind == Dither::SEARCH)) {
      rowsPicture(*ctx, pixels, width, height, stride, channels, chosen, indices);
    } else {
      placePicture(*ctx, pixels, width, height, stride, channels, chosen, indices);
    }
  });
}

size_t ombrett_packed_size(const ombrett_packing* packing, uint32_t width, uint32_t height) {
  const std::optional<IndexLayout> layout = layoutOf(packing);
  return layout ? storedSize(*layout, width, height) : 0;
}

int ombrett_pack(const ombrett_packing* packing, const uint8_t* indices, uint32_t width, uint32_t height, uint8_t* out,
                 size_t out_size) {
  if (indices == nullptr || out == nullptr) return OMBRETT_EINVAL;
  const std::optional<IndexLayout> layout = layoutOf(packing);
  if (!layout) return OMBRETT_EINVAL;
  if (width == 0 || height == 0) return OMBRETT_EWIDTH;
  const std::size_t size = ombrett_packed_size(packing, width, height);
  if (size == 0) return OMBRETT_EWIDTH;
  if (out_size < size) return OMBRETT_EBUFSIZ;
  return packInto<PackingSink>(*layout, indices, width, height, out, size);
}

size_t ombrett_pages_size(uint32_t width, uint32_t height, size_t page_align) {
  const std::optional<IndexLayout> layout = pagesLayoutOf(page_align);
  return layout ? storedSize(*layout, width, height) : 0;
}

int ombrett_pack_pages(const uint8_t* indices, uint32_t width, uint32_t height, size_t page_align, uint8_t* out,
                       size_t out_size) {
  if (indices == nullptr || out == nullptr) return OMBRETT_EINVAL;
  const std::optional<IndexLayout> layout = pagesLayoutOf(page_align);
  if (!layout) return OMBRETT_EINVAL;
  if (width == 0 || height == 0) return OMBRETT_EWIDTH;
  const std::size_t size = storedSize(*layout, width, height);
  if (size == 0) return OMBRETT_EWIDTH;
  if (out_size < size) return OMBRETT_EBUFSIZ;
  return packInto<PageSink>(*layout, indices, width, height, out, size);
}

}  // extern "C"
