// Error diffusion off the reading thread, and rows walked left to right as
// a wavefront over several threads: the bytes of one thread's walk for
// every kernel, in both spaces, by levels and by the nearest entry, on
// pictures one pixel wide, one row high, of odd widths and cut short, read
// in pieces as a decoder hands them out.
#include "threaded_diffusion.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <random>
#include <string>
#include <vector>

#include "levels_matcher.h"
#include "nearest_matcher.h"
#include "test_support.h"

namespace ombrett {
namespace {

using testing::Bytes;

// Bytes handed out a few at a time, the sizes of the pieces changing.
class PiecesSource final : public PixelSource {
 public:
  explicit PiecesSource(Bytes bytes) : bytes_(std::move(bytes)) {}
  std::size_t read(std::span<std::uint8_t> into) override {
    const std::size_t piece = PIECES[turn_++ % std::size(PIECES)];
    const std::size_t count = std::min({into.size(), piece, bytes_.size() - given_});
    std::copy_n(bytes_.begin() + static_cast<std::ptrdiff_t>(given_), count, into.begin());
    given_ += count;
    return count;
  }
  bool atEnd() override { return given_ == bytes_.size(); }
  bool ready() override { return true; }
  std::optional<std::int64_t> length() override { return static_cast<std::int64_t>(bytes_.size()); }

 private:
  static constexpr std::size_t PIECES[] = {1, 7, 4096, 5, 65536};
  Bytes bytes_;
  std::size_t given_ = 0;
  std::size_t turn_ = 0;
};

Bytes everything(PixelSource& source) {
  Bytes out;
  Bytes chunk(10000);
  while (const std::size_t got = source.read(chunk)) out.insert(out.end(), chunk.begin(), chunk.begin() + got);
  EXPECT_TRUE(source.atEnd());
  return out;
}

struct Shape {
  int width;
  std::size_t bytes;  // a whole number of rows, or rows and a part
};

const Shape SHAPES[] = {
    {1, 3 * 40},           // one pixel wide
    {1, 3 * 7 + 2},        // and a last partial pixel
    {37, 3 * 37},          // one row high
    {1001, 3 * 1001 - 4},  // one row high, cut short
    {3, 3 * 3 * 50},       // odd widths
    {257, 3 * 257 * 5 + 3 * 100},
    {1031, 3 * 1031 * 9},  // wide enough for runs of the wavefront
};

const Dither KERNELS[] = {Dither::FLOYD_STEINBERG, Dither::JARVIS,  Dither::STUCKI,      Dither::BURKES,
                          Dither::SIERRA,          Dither::SIERRA2, Dither::SIERRA_LITE, Dither::ATKINSON};

class ThreadedDiffusion : public ::testing::Test {
 protected:
  LevelsMatcher levels{testing::wellFormedPalette()};
  Palette levelsPalette = wholePalette(testing::wellFormedPalette());
  std::mt19937 random{23};
  SignalFreeThreads threads;
};

// Every kernel and scan, each kernel in both spaces, on 1 to 8 threads, by
// levels and by the nearest entry of a random palette: the one-thread
// walk's bytes.
TEST_F(ThreadedDiffusion, EveryKernelGivesTheBytesOfOneThread) {
  Palette random256 = levelsPalette;
  const Bytes colours = testing::randomBytes(768, random);
  std::copy(colours.begin(), colours.end(), random256.colours.begin());
  const NearestMatcher nearest(random256, Distance::RGB);
  struct Choice {
    const char* name;
    const Palette& palette;
    EntryChoice choose;
    MatchKind match;
  };
  const Choice choices[] = {{"levels", levelsPalette, {&levels, nullptr}, MatchKind::LEVELS},
                            {"nearest", random256, {nullptr, &nearest}, MatchKind::RGB}};
  for (const Shape& shape : SHAPES) {
    const Bytes pixels = testing::randomBytes(shape.bytes, random);
    for (const Choice& choice : choices) {
      for (const Dither kind : KERNELS) {
        for (const Scan scan : {Scan::RASTER, Scan::SERPENTINE}) {
          // Each kernel in both spaces, one a scan: threads cost much under
          // ThreadSanitizer.
          const bool linear = (static_cast<int>(kind) + (scan == Scan::RASTER ? 1 : 0)) % 2 == 0;
          for (const DiffusionSpace space : {linear ? DiffusionSpace::LINEAR : DiffusionSpace::SRGB}) {
            const Diffusion diffusion{space, scan, FULL_STRENGTH};
            PiecesSource alone(pixels);
            ErrorDiffusionSource one(alone, shape.width, choice.palette, choice.choose, kind, diffusion, choice.match);
            const Bytes expected = everything(one);
            ASSERT_EQ(expected.size(), pixels.size());
            // Serpentine rows take one thread, however many are offered.
            for (const int count : scan == Scan::RASTER ? std::vector<int>{1, 3, 8} : std::vector<int>{4}) {
              SCOPED_TRACE(std::to_string(shape.width) + " wide, " + std::to_string(shape.bytes) + " bytes, " +
                           choice.name + ", kernel " + std::to_string(static_cast<int>(kind)) +
                           (scan == Scan::RASTER ? " raster" : " serpentine") +
                           (space == DiffusionSpace::LINEAR ? " linear, " : " srgb, ") + std::to_string(count) +
                           " threads");
              PiecesSource inner(pixels);
              ThreadedDiffusionSource threaded(inner, shape.width, choice.palette, choice.choose, kind, diffusion,
                                               choice.match, {}, threads, count);
              EXPECT_EQ(threaded.threads(), scan == Scan::RASTER ? static_cast<std::size_t>(count) : 1u);
              EXPECT_EQ(ThreadedDiffusionSource::threadsFor(shape.width, diffusion, count) > 1,
                        scan == Scan::RASTER && count > 1 && shape.width > 1000);
              EXPECT_EQ(everything(threaded), expected);
            }
          }
        }
      }
    }
  }
}

// Floyd-Steinberg in sRGB values as the rule reads it, on the wavefront
// and off the reading thread.
TEST_F(ThreadedDiffusion, FloydSteinbergAsTheRuleReads) {
  for (const Shape& shape : SHAPES) {
    const std::size_t whole = shape.bytes / (3 * static_cast<std::size_t>(shape.width)) * 3 * shape.width;
    if (whole == 0) continue;
    const Bytes pixels = testing::randomBytes(whole, random);
    for (const Scan scan : {Scan::RASTER, Scan::SERPENTINE}) {
      SCOPED_TRACE(std::to_string(shape.width) + (scan == Scan::RASTER ? " raster" : " serpentine"));
      PiecesSource inner(pixels);
      ThreadedDiffusionSource threaded(inner, shape.width, levelsPalette, {&levels, nullptr}, Dither::FLOYD_STEINBERG,
                                       {DiffusionSpace::SRGB, scan, FULL_STRENGTH}, MatchKind::LEVELS, {}, threads, 4);
      const Bytes moved = everything(threaded);
      Bytes indices(moved.size() / 3);
      levels.matchPixels(moved.data(), indices.size(), indices.data());
      EXPECT_EQ(indices,
                testing::floydSteinberg(pixels, shape.width, testing::wellFormedPalette(), scan == Scan::SERPENTINE));
    }
  }
}

// More rows than the blocks in flight hold, the last cut short: the blocks
// go round and the rows of error with them.
TEST_F(ThreadedDiffusion, BlocksGoRoundOverATallPicture) {
  constexpr int WIDTH = 6000;
  const Bytes pixels = testing::randomBytes(3 * WIDTH * 300 + 3 * 77, random);
  for (const Dither kind : {Dither::FLOYD_STEINBERG, Dither::STUCKI}) {
    for (const Scan scan : {Scan::RASTER, Scan::SERPENTINE}) {
      SCOPED_TRACE(std::to_string(static_cast<int>(kind)) + (scan == Scan::RASTER ? " raster" : " serpentine"));
      const Diffusion diffusion{DiffusionSpace::LINEAR, scan, FULL_STRENGTH};
      PiecesSource alone(pixels);
      ErrorDiffusionSource one(alone, WIDTH, levelsPalette, {&levels, nullptr}, kind, diffusion, MatchKind::LEVELS);
      PiecesSource inner(pixels);
      ThreadedDiffusionSource threaded(inner, WIDTH, levelsPalette, {&levels, nullptr}, kind, diffusion,
                                       MatchKind::LEVELS, {}, threads, 6);
      EXPECT_EQ(everything(threaded), everything(one));
    }
  }
}

// Under the edge map, each row weighed by the row before as read, across
// the blocks too: a picture of smooth areas and of noise from slight to
// strong, so that the weights take every value, gives the one-thread
// walk's bytes, on the wavefront and off the reading thread, by levels and
// by Oklab's choice.
TEST_F(ThreadedDiffusion, TheEdgeMapGivesTheBytesOfOneThread) {
  const Palette random16 = [&] {
    Palette palette = levelsPalette;
    palette.entries = 16;
    const Bytes colours = testing::randomBytes(48, random);
    std::copy(colours.begin(), colours.end(), palette.colours.begin());
    return palette;
  }();
  const NearestMatcher nearest(random16, Distance::OKLAB);
  struct Case {
    int width, rows, count;
    Dither kind;
    Scan scan;
  };
  const Case cases[] = {{6000, 260, 6, Dither::FLOYD_STEINBERG, Scan::RASTER},
                        {6000, 260, 4, Dither::FLOYD_STEINBERG, Scan::SERPENTINE},
                        {1031, 9, 3, Dither::JARVIS, Scan::RASTER}};
  for (const Case& shape : cases) {
    Bytes pixels;
    for (int y = 0; y < shape.rows; ++y) {
      for (int x = 0; x < shape.width; ++x) {
        const int noise = static_cast<int>(random() % 256) - 128;
        for (int c = 0; c < 3; ++c) {
          const int value = (x + y * 3 + c * 40) % 256 + noise * (x / 16 % 5) / 4;
          pixels.push_back(static_cast<std::uint8_t>(std::clamp(value, 0, 255)));
        }
      }
    }
    // The last row cut short.
    pixels.erase(pixels.end() - static_cast<std::ptrdiff_t>(3 * shape.width / 2), pixels.end());
    const Diffusion diffusion{DiffusionSpace::LINEAR, shape.scan, FULL_STRENGTH, DitherMap::EDGES};
    struct Choice {
      const Palette& palette;
      EntryChoice choose;
      MatchKind match;
    };
    for (const Choice& choice : {Choice{levelsPalette, {&levels, nullptr}, MatchKind::LEVELS},
                                 Choice{random16, {nullptr, &nearest}, MatchKind::OKLAB}}) {
      SCOPED_TRACE(std::to_string(shape.width) + " wide, kernel " + std::to_string(static_cast<int>(shape.kind)) +
                   (choice.match == MatchKind::LEVELS ? " by levels" : " by oklab"));
      PiecesSource alone(pixels);
      ErrorDiffusionSource one(alone, shape.width, choice.palette, choice.choose, shape.kind, diffusion, choice.match);
      const Bytes expected = everything(one);
      PiecesSource plainly(pixels);
      ErrorDiffusionSource unmapped(plainly, shape.width, choice.palette, choice.choose, shape.kind,
                                    {DiffusionSpace::LINEAR, shape.scan, FULL_STRENGTH}, choice.match);
      EXPECT_NE(everything(unmapped), expected);
      PiecesSource inner(pixels);
      ThreadedDiffusionSource threaded(inner, shape.width, choice.palette, choice.choose, shape.kind, diffusion,
                                       choice.match, {}, threads, shape.count);
      EXPECT_EQ(everything(threaded), expected);
    }
  }
}

// Where no thread can be started, the reading thread diffuses the rows.
TEST_F(ThreadedDiffusion, WithoutThreadsOnTheReadingThread) {
  struct NoThreads final : Threads {
    std::jthread start(std::function<void(std::stop_token)>) override {
      throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    }
  } none;
  const Bytes pixels = testing::randomBytes(3 * 301 * 40, random);
  const Diffusion raster{DiffusionSpace::LINEAR, Scan::RASTER, FULL_STRENGTH};
  PiecesSource alone(pixels);
  ErrorDiffusionSource one(alone, 301, levelsPalette, {&levels, nullptr}, Dither::JARVIS, raster, MatchKind::LEVELS);
  PiecesSource inner(pixels);
  ThreadedDiffusionSource threaded(inner, 301, levelsPalette, {&levels, nullptr}, Dither::JARVIS, raster,
                                   MatchKind::LEVELS, {}, none, 8);
  EXPECT_EQ(threaded.threads(), 0u);
  EXPECT_EQ(everything(threaded), everything(one));
}

}  // namespace
}  // namespace ombrett
