#include "batch.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <mutex>
#include <new>
#include <numeric>
#include <optional>
#include <set>
#include <system_error>
#include <thread>

#include "batch_palette.h"
#include "batch_plan.h"
#include "c_source_sink.h"
#include "conversion.h"
#include "errors.h"
#include "interruption.h"
#include "palette_export.h"
#include "picture_console.h"
#include "shared_matchers.h"
#include "text.h"
#include "tile_outputs.h"

namespace ombrett {
namespace {

// The most that a picture's rows take on a picture thread: a picture whose
// rows take more (a progressive JPEG or an interlaced PNG decoded whole,
// rows wider than any photograph's) waits, as a large one does, for its
// turn to be the one such picture in memory.
constexpr std::size_t MOST_HELD_BYTES_A_THREAD = std::size_t{16} << 20;

// A picture's outputs: a .c has its header beside it.
int outputsOfEach(const BatchRequest& request) {
  // Tiles: the data, the map, its attributes, the palette and the preview.
  if (request.each.tiles) return 5;
  return headerBeside(request.type.extension) ? 2 : 1;
}

class Batch final : public PictureReports {
 public:
  // At most `openAtOnce` pictures hold their files at once, where given.
  Batch(const BatchServices& services, const BatchRequest& request, std::vector<BatchPicture> pictures,
        std::optional<int> openAtOnce, const BatchPalette* palette, BatchProgress* progress)
      : services_(services),
        request_(request),
        pictures_(std::move(pictures)),
        outputsEach_(outputsOfEach(request)),
        openAtOnce_(openAtOnce.value_or(interruption::MOST_UNFINISHED_FILES)),
        palette_(palette),
        matchers_(services.threads, request.each.tuning.threads),
        display_(progress) {}
  void run();
  void pictureWarns(const std::string& text) override;
  void pictureTells(const std::string& text) override;
  void pictureCounted(std::int64_t moreIn, std::int64_t moreOut) override;

 private:
  struct News {
    bool failure;
    std::string text;
  };
  // What a lane does with a large picture opened by name: puts it off to
  // the block lane, or converts it there.
  enum class Large { PUT_OFF, CONVERTED };
  // Converts the pictures of `lane` on up to `threads` threads, or on this
  // one where none can be started.
  void runLane(const std::vector<std::size_t>& lane, int threads, Large large);
  // Shows what the workers tell until `workers` of them have ended.
  void follow(int workers);
  void convert(std::size_t picture, Large large);
  // Once `conversion` is open: false where it is put off to the block lane.
  bool admit(const Conversion& conversion, Files& files, Large large, std::unique_lock<std::mutex>& turn);
  void tell(News news);
  // On this thread: the news told, the counters painted.
  void show();

  const BatchServices services_;
  const BatchRequest& request_;
  const std::vector<BatchPicture> pictures_;
  const int outputsEach_;
  const int openAtOnce_;
  const BatchPalette* const palette_;  // none with --palette=input
  // Made on the batch's threads, even for a picture that may start none.
  SharedMatchers matchers_;
  BatchProgress* const display_;
  std::set<std::string> shown_;  // a text that many pictures share is told once
  std::atomic<std::int64_t> bytesIn_{0};
  std::atomic<std::int64_t> bytesOut_{0};
  // Held by the one large picture being converted, on all the threads.
  std::mutex largeTurn_;
  std::mutex mutex_;  // guards what follows
  std::condition_variable changed_;
  std::vector<News> news_;
  std::vector<std::size_t> deferred_;
  int finished_ = 0;  // pictures converted or failed
  int failed_ = 0;
  int workersEnded_ = 0;
};

void Batch::run() {
  if (display_ != nullptr) display_->printLabels(Labels::FIRST);
  std::vector<std::size_t> all(pictures_.size());
  std::iota(all.begin(), all.end(), std::size_t{0});
  // A picture holds a slot of the interruption's for each of its outputs (a
  // .c and its header); those of one picture are left for the block lane.
  const int most = std::min(
      {interruption::MOST_UNFINISHED_FILES / outputsEach_ - 1, openAtOnce_, static_cast<int>(pictures_.size())});
  runLane(all, std::clamp(request_.pictureThreads, 1, std::max(most, 1)), Large::PUT_OFF);
  std::vector<std::size_t> putOff;
  {
    const std::lock_guard lock(mutex_);
    putOff.swap(deferred_);
  }
  std::sort(putOff.begin(), putOff.end());
  runLane(putOff, 1, Large::CONVERTED);
  if (services_.syncFolders) services_.syncFolders();
  show();
  if (display_) display_->finish();
  if (failed_ > 0) {
    throw Error(std::to_string(failed_) + " of " + std::to_string(pictures_.size()) + " pictures failed");
  }
}

void Batch::runLane(const std::vector<std::size_t>& lane, int threads, Large large) {
  if (lane.empty()) return;
  std::atomic<std::size_t> next{0};
  // What a picture's own failure does not cover (out of memory while its
  // failure is noted) stops the lane, and this thread throws it.
  ThreadFailure failure;
  const auto work = [this, &lane, &next, &failure, large](const std::stop_token& stop) {
    failure.capture([&] {
      for (std::size_t at; !stop.stop_requested() && !failure.happened() && (at = next++) < lane.size();)
        convert(lane[at], large);
    });
  };
  int started = 0;
  {
    // After what they use, so that they are joined before it goes.
    std::vector<std::jthread> workers;
    for (; started < threads; ++started) {
      try {
        workers.push_back(services_.threads.start([this, &work](const std::stop_token& stop) {
          work(stop);
          const std::lock_guard lock(mutex_);
          ++workersEnded_;
          changed_.notify_one();
        }));
      } catch (const std::system_error&) {
        break;  // the system allows no more: those started share the lane
      }
    }
    if (started > 0) follow(started);
  }
  workersEnded_ = 0;
  failure.rethrow();
  if (started > 0) return;
  for (const std::size_t picture : lane) {
    convert(picture, large);
    show();
  }
}

void Batch::follow(int workers) {
  for (;;) {
    bool ended;
    {
      std::unique_lock lock(mutex_);
      changed_.wait_for(lock, PAINT_INTERVAL, [&] { return workersEnded_ == workers || !news_.empty(); });
      ended = workersEnded_ == workers;
    }
    show();
    if (ended) return;
  }
}

void Batch::convert(std::size_t picture, Large large) {
  ConversionRequest request = request_.each;
  request.sharedMatchers = &matchers_;
  request.batchPalette = palette_;
  // The small pictures share the cores a thread each: one matched by the
  // nearest entry is large from the same size as any.
  request.tuning.nearestParallelFromBytes = request.tuning.parallelFromBytes;
  request.input = Endpoint{pictures_[picture].input};
  request.output = Endpoint{pictures_[picture].output};
  PictureConsole console(*this);
  PictureProgress progress(*this);
  std::optional<std::string> failure;
  try {
    // The files outlive the conversion, and their end removes an output
    // left unfinished, a picture put off included.
    const std::unique_ptr<Files> files = services_.newFiles();
    Conversion conversion({console, *files, services_.threads}, {progress}, request);
    conversion.open();
    std::unique_lock<std::mutex> turn;  // until the conversion has ended
    if (!admit(conversion, *files, large, turn)) {
      const std::lock_guard lock(mutex_);
      deferred_.push_back(picture);
      return;
    }
    conversion.run(services_.threads);
  } catch (const std::bad_alloc&) {
    // Before the conversion could say what it was converting.
    failure = "out of memory while converting " + quoted(pictures_[picture].input);
  } catch (const std::exception& error) {
    failure = error.what();
  }
  const std::lock_guard lock(mutex_);
  ++finished_;
  if (failure) {
    ++failed_;
    news_.push_back({true, *failure});
  }
  changed_.notify_one();
}

// A large picture, or one whose rows take much, is converted on all the
// threads, alone among such pictures. In the picture-a-thread lane a file
// opened by name waits for the block lane and is opened again there; any
// other input (a pipe, a named pipe, a device) cannot be read twice, and is
// converted where it stands once its turn comes.
bool Batch::admit(const Conversion& conversion, Files& files, Large large, std::unique_lock<std::mutex>& turn) {
  if (conversion.spread() == Spread::ONE_THREAD && conversion.heldBytes() <= MOST_HELD_BYTES_A_THREAD) return true;
  if (large == Large::PUT_OFF && files.readsAtAnyOffset(INPUT_CHANNEL)) return false;
  turn = std::unique_lock(largeTurn_);
  return true;
}

void Batch::pictureWarns(const std::string& text) { tell({false, text}); }

// Told as a failure is, "ombrett: " before it, yet counted as none.
void Batch::pictureTells(const std::string& text) { tell({true, text}); }

void Batch::tell(News news) {
  const std::lock_guard lock(mutex_);
  news_.push_back(std::move(news));
  changed_.notify_one();
}

void Batch::pictureCounted(std::int64_t moreIn, std::int64_t moreOut) {
  bytesIn_.fetch_add(moreIn, std::memory_order_relaxed);
  bytesOut_.fetch_add(moreOut, std::memory_order_relaxed);
}

void Batch::show() {
  std::vector<News> news;
  int finished;
  {
    const std::lock_guard lock(mutex_);
    news.swap(news_);
    finished = finished_;
  }
  Console& console = services_.console;
  for (const News& item : news) {
    if (!shown_.insert(item.text).second) continue;
    if (item.failure) {
      console.tellFailure(item.text);
    } else {
      console.warn(item.text);
    }
    if (display_) display_->rowsPassed();
  }
  if (display_ == nullptr) return;
  display_->updateCounters(bytesIn_.load(std::memory_order_relaxed), bytesOut_.load(std::memory_order_relaxed));
  display_->setNote(" (" + std::to_string(finished) + " of " + std::to_string(pictures_.size()) + " pictures)");
  display_->paintIfDue(Paint::WHEN_DUE);
}

// The batch's palette file, before any picture: the same whatever they
// give, so a picture that fails takes nothing from it, and one that cannot
// be written stops the batch before anything is converted. It may replace
// none of the batch's files.
void writeBatchPalette(const BatchServices& services, Files& files, const BatchRequest& request,
                       const std::vector<BatchPicture>& pictures) {
  for (const BatchPicture& picture : pictures) {
    refusePaletteOutputOver(files, request.each, picture.input, "input");
    refusePaletteOutputOver(files, request.each, picture.output, "output");
    if (!request.each.tiles) continue;
    for (const auto& beside : tileFilesBeside(picture.output, *request.each.tiles))
      refusePaletteOutputOver(files, request.each, beside.first, "output");
  }
  exportPalette({services.console, files, services.threads}, request.each);
}

// The kept paths' folders, once the whole batch is accepted: in order, so
// that one that takes outputs is made as such before any below it is made
// on the way there.
void makeOutputFolders(Files& files, const BatchRequest& request, const std::vector<BatchPicture>& pictures) {
  std::set<std::string> folders;
  for (const BatchPicture& picture : pictures) {
    if (picture.folder != request.folder) folders.insert(picture.folder);
  }
  for (const std::string& folder : folders) files.makeFolders(folder);
}

}  // namespace

void runBatch(const BatchServices& services, const BatchRequest& request, BatchProgress* progress) {
  try {
    const std::unique_ptr<Files> files = services.newFiles();
    std::vector<BatchPicture> pictures =
        planBatch(*files, request.inputs, request.folder, request.type, request.keepPaths,
                  request.each.tiles ? &*request.each.tiles : nullptr);
    if (request.each.paletteOutput) writeBatchPalette(services, *files, request, pictures);
    makeOutputFolders(*files, request, pictures);
    // From here on an interruption counts the pictures complete.
    interruption::beginBatch(static_cast<int>(pictures.size()));
    // Read once for every picture, before any thread starts.
    std::optional<BatchPalette> palette;
    if (!request.each.paletteFromInput) palette.emplace(*files, request.each);
    Batch batch(services, request, std::move(pictures), files->conversionsOpenAtOnce(outputsOfEach(request)),
                palette ? &*palette : nullptr, progress);
    batch.run();
  } catch (const std::bad_alloc&) {
    throw Error("out of memory while converting pictures into " + quoted(request.folder));
  }
}

}  // namespace ombrett
