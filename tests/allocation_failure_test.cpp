// Out of memory on the threads a run starts: the nearest entry's cells, the
// matching pool, the indexed PNG's compression and a batch's pictures each
// hand the failure to the thread that waits for them, and the run ends with
// its one Error, nothing left behind. Here operator new fails, on those
// threads only, from a chosen allocation on, as it would once the memory is
// spent; the calling thread's allocations go on, as the report's do.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <new>
#include <random>
#include <set>

#include "batch.h"
#include "console_runs.h"
#include "memory_services.h"
#include "real_files.h"
#include "test_support.h"
#include "text.h"

namespace {

thread_local bool onStartedThread = false;
std::atomic<bool> failing{false};
std::atomic<bool> failingOnce{false};
std::atomic<long> allocationsLeft{0};  // on started threads, before they fail

bool failsNow() {
  if (!onStartedThread || !failing.load()) return false;
  const long left = allocationsLeft.fetch_sub(1);
  return failingOnce.load() ? left == 0 : left <= 0;
}

void* allocate(std::size_t size, std::size_t alignment = alignof(std::max_align_t)) {
  if (failsNow()) throw std::bad_alloc();
  void* memory = nullptr;
  const std::size_t bytes = size == 0 ? 1 : size;
  if (alignment <= alignof(std::max_align_t)) {
    memory = std::malloc(bytes);
  } else if (posix_memalign(&memory, alignment, bytes) != 0) {
    memory = nullptr;
  }
  if (memory == nullptr) throw std::bad_alloc();
  return memory;
}

void* allocateOrNull(std::size_t size, std::size_t alignment = alignof(std::max_align_t)) noexcept {
  try {
    return allocate(size, alignment);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

// Once `allowed` allocations on the started threads are made, the next one
// fails, and with `every` all after it too (a large request fails where
// small ones may still pass; at the end of the memory none does), for the
// life of the object.
class FailingAllocations {
 public:
  FailingAllocations(long allowed, bool every) {
    allocationsLeft = allowed;
    failingOnce = !every;
    failing = true;
  }
  ~FailingAllocations() { failing = false; }
  FailingAllocations(const FailingAllocations&) = delete;
  FailingAllocations& operator=(const FailingAllocations&) = delete;
};

}  // namespace

// Every form, so that the sanitizers, which replace them all, see no
// allocation made by one and freed by another.
void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return allocateOrNull(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return allocateOrNull(size); }
void* operator new(std::size_t size, std::align_val_t align) { return allocate(size, std::size_t(align)); }
void* operator new[](std::size_t size, std::align_val_t align) { return allocate(size, std::size_t(align)); }
void* operator new(std::size_t size, std::align_val_t align, const std::nothrow_t&) noexcept {
  return allocateOrNull(size, std::size_t(align));
}
void* operator new[](std::size_t size, std::align_val_t align, const std::nothrow_t&) noexcept {
  return allocateOrNull(size, std::size_t(align));
}
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete[](void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }
void operator delete[](void* memory, std::size_t) noexcept { std::free(memory); }
void operator delete(void* memory, const std::nothrow_t&) noexcept { std::free(memory); }
void operator delete[](void* memory, const std::nothrow_t&) noexcept { std::free(memory); }
void operator delete(void* memory, std::align_val_t) noexcept { std::free(memory); }
void operator delete[](void* memory, std::align_val_t) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t, std::align_val_t) noexcept { std::free(memory); }
void operator delete[](void* memory, std::size_t, std::align_val_t) noexcept { std::free(memory); }
void operator delete(void* memory, std::align_val_t, const std::nothrow_t&) noexcept { std::free(memory); }
void operator delete[](void* memory, std::align_val_t, const std::nothrow_t&) noexcept { std::free(memory); }

namespace ombrett {
namespace {

using testing::Bytes;
namespace fs = std::filesystem;

// Every run's threads are marked, so that their allocations can fail.
void markThreads(MemoryServices& services) {
  services.onThreadStart = [] { onStartedThread = true; };
}

// A random palette of 256 entries, for the nearest entry.
Bytes randomPalette() {
  std::mt19937 random(17);
  return testing::randomBytes(768, random);
}

// How the allocations fail: one, or every one from it on.
struct Failure {
  long allowed;
  bool every;
  std::string shown() const {
    return (every ? "every allocation failing after " : "one allocation failing after ") + std::to_string(allowed);
  }
};

// Each of the first few allocations, then ever later ones, until a run no
// longer fails (as `fails` tells).
void forEachFailure(const std::function<bool(const Failure&)>& fails) {
  for (const bool every : {true, false}) {
    for (long allowed = 0; allowed <= 1 << 20; allowed = allowed < 32 ? allowed + 1 : 2 * allowed) {
      if (!fails({allowed, every})) break;
    }
  }
}

struct Case {
  MatchKind match;
  Dither dither;
  std::string output;
};

// A picture matched in blocks on four threads, compressed in blocks too,
// the cells made on four: whatever thread runs out, the run ends with the
// one Error, writing nothing; once enough is allowed, the same output as
// with nothing failing.
TEST(OutOfMemory, OnAnyThreadOfARunTheRunEndsWithItsOneError) {
  std::mt19937 random(29);
  const Bytes input = testing::randomBytes(3 * 64 * 1024, random);
  const Case cases[] = {
      {MatchKind::LEVELS, Dither::NONE, "out.png"},   {MatchKind::LEVELS, Dither::FLOYD_STEINBERG, "out.png"},
      {MatchKind::RGB, Dither::NONE, "out.idx"},      {MatchKind::RGB, Dither::ORDERED, "out.png"},
      {MatchKind::OKLAB, Dither::NONE, "out.idx"},    {MatchKind::OKLAB, Dither::FLOYD_STEINBERG, "out.png"},
      {MatchKind::OKLAB, Dither::ORDERED, "out.idx"}, {MatchKind::RGB, Dither::POSITIONAL, "out.png"},
  };
  for (const Case& c : cases) {
    const auto run = [&](MemoryServices& services, const std::optional<Failure>& failure) {
      services.files["in.rgb"] = input;
      services.files["RGB.PAL"] =
          c.match == MatchKind::LEVELS ? testing::toBytes(testing::wellFormedPalette()) : randomPalette();
      markThreads(services);
      ConversionRequest request;
      request.input = Endpoint{"in.rgb"};
      request.output = Endpoint{c.output};
      request.match = c.match;
      request.dither = c.dither;
      request.width = 256;
      request.tuning = Tuning{4, 0, 1, std::size_t{1} << 30};
      request.tuning.pngBlockBytes = 4096;
      std::optional<FailingAllocations> failing;
      if (failure) failing.emplace(failure->allowed, failure->every);
      runOnConsole(services.all(), request);
    };
    MemoryServices plain;
    run(plain, std::nullopt);
    const Bytes expected = plain.files.at(c.output);
    int failed = 0;
    forEachFailure([&](const Failure& failure) {
      SCOPED_TRACE(c.output + ", matched by " + std::to_string(int(c.match)) + ", dithered " +
                   std::to_string(int(c.dither)) + ", " + failure.shown());
      MemoryServices services;
      try {
        run(services, failure);
      } catch (const Error& error) {
        ++failed;
        EXPECT_STREQ(error.what(), "out of memory while converting 'in.rgb'");
        EXPECT_FALSE(services.closed);
        EXPECT_FALSE(services.files.contains(c.output));
        return true;
      }
      EXPECT_EQ(services.files.at(c.output), expected);
      return false;
    });
    // The PNG's blocks are compressed on the threads alone; the cells' and
    // the matching's parts are taken by the calling thread too, which may
    // have taken them all before a thread starts.
    if (c.output == "out.png") {
      EXPECT_GE(failed, 2);
    }
  }
}

// A batch's picture threads: a picture that runs out of memory is told as
// it fails; one whose failure cannot even be noted stops the batch, whose
// one Error says so. Either way no temporary file stays, and every output
// in the folder is whole.
TEST(OutOfMemory, OnABatchsThreadsTheBatchEndsWithItsError) {
  const testing::TempDir dir;
  testing::writeFile(dir / "RGB.PAL", testing::toBytes(testing::wellFormedPalette()));
  testing::writeFile(dir / "random.pal", randomPalette());
  std::mt19937 random(31);
  BatchRequest request;
  for (const std::string name : {"a.rgb", "b.rgb", "c.rgb", "d.rgb"}) {
    testing::writeFile(dir / name, testing::randomBytes(3 * 20000, random));
    request.inputs.push_back((dir / name).string());
  }
  const fs::path out = dir / "out";
  request.folder = out.string();
  request.pictureThreads = 3;
  request.each.tuning.threads = 3;
  // The batch's Error, "" for none; the pictures told must have run out.
  const auto run = [&](MatchKind match, const std::optional<Failure>& failure) -> std::string {
    fs::remove_all(out);
    fs::create_directory(out);
    MemoryServices services;
    markThreads(services);
    request.each.match = match;
    request.each.paletteName = (dir / (match == MatchKind::LEVELS ? "RGB.PAL" : "random.pal")).string();
    std::optional<FailingAllocations> failing;
    if (failure) failing.emplace(failure->allowed, failure->every);
    try {
      runBatchOnConsole({services, services, [] { return std::make_unique<RealFiles>(); }, {}}, request);
    } catch (const Error& error) {
      failing.reset();
      for (const std::string& told : services.failures)
        EXPECT_TRUE(told.starts_with("out of memory while converting '" + dir.path().string())) << told;
      return error.what();
    }
    return "";
  };
  for (const MatchKind match : {MatchKind::LEVELS, MatchKind::OKLAB}) {
    ASSERT_EQ(run(match, std::nullopt), "");
    std::map<std::string, Bytes> expected;
    for (const std::string& name : testing::listFolder(out)) expected[name] = testing::readFile(out / name);
    ASSERT_EQ(expected.size(), 4u);
    const std::string stopped = "out of memory while converting pictures into " + ombrett::quoted(out.string());
    std::set<std::string> endings;
    forEachFailure([&](const Failure& failure) {
      SCOPED_TRACE("matched by " + std::to_string(int(match)) + ", " + failure.shown());
      const std::string ending = run(match, failure);
      for (const std::string& name : testing::listFolder(out)) {
        EXPECT_TRUE(expected.contains(name) && testing::readFile(out / name) == expected.at(name)) << name;
      }
      if (ending.empty()) return false;
      if (ending != stopped) {
        EXPECT_TRUE(ending.ends_with(" of 4 pictures failed")) << ending;
      }
      endings.insert(ending == stopped ? ending : "pictures failed");
      return true;
    });
    // None allowed, the first thing a picture thread does fails; later,
    // pictures fail on their own.
    EXPECT_EQ(endings, (std::set<std::string>{stopped, "pictures failed"}));
  }
}

}  // namespace
}  // namespace ombrett
