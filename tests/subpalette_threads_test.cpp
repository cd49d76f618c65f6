// Sub-palettes chosen on several threads: each row of areas goes to
// whichever thread takes it, and the choice is the one a single thread
// makes, dithered or not.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "subpalettes.h"
#include "threads.h"

namespace ombrett {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(SubpaletteThreads, TheChoiceIsTheSameOnAnyNumberOfThreads) {
  std::mt19937 random(5);
  Palette palette;
  palette.entries = 64;
  for (std::uint8_t& component : palette.colours) component = static_cast<std::uint8_t>(random());
  constexpr std::uint32_t WIDTH = 96, HEIGHT = 80;
  Bytes rgb(WIDTH * HEIGHT * 3);
  // Few colours, so that areas and colours repeat, and some noise.
  for (std::size_t at = 0; at < rgb.size(); ++at) rgb[at] = static_cast<std::uint8_t>(random() % 4 * 80 + at % 7);
  const Bytes matched(WIDTH * HEIGHT, 1);
  SignalFreeThreads threads;
  for (const bool dither : {false, true}) {
    SCOPED_TRACE(dither);
    SubpaletteRequest request;
    request.count = 4;
    request.dither = dither;
    request.match = MatchKind::OKLAB;
    const SubpaletteChoice alone = chooseSubpalettes(rgb, matched, WIDTH, palette, request);
    for (const int count : {2, 5}) {
      SCOPED_TRACE(count);
      const SubpaletteChoice shared =
          chooseSubpalettes(rgb, matched, WIDTH, palette, request, spreadOver(threads, count));
      EXPECT_EQ(shared.areas, alone.areas);
      EXPECT_EQ(shared.indices, alone.indices);
    }
    // Not every area takes the same sub-palette: the choice is tested.
    EXPECT_NE(std::count(alone.areas.begin(), alone.areas.end(), alone.areas[0]),
              static_cast<std::ptrdiff_t>(alone.areas.size()));
  }
}

}  // namespace
}  // namespace ombrett
