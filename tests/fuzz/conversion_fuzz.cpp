// A whole run on several threads, with the in-memory services: the first
// bytes of the fuzz input choose the palette, the matching, the dithering,
// the width, a raw, PNG, GIF or BMP output, the threads and blocks, short reads and
// where reads and writes fail; the rest is the input, raw or PNG. A run may end only with an
// Error, and one that no failure was set up for gives the bytes, or the
// Error, of the same run on one thread.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "console_runs.h"
#include "errors.h"
#include "fuzz_settings.h"
#include "levels_matcher.h"
#include "memory_services.h"
#include "palette_files.h"
#include "request.h"

namespace {

using ombrett::Bytes;
using ombrett::fuzz::Settings;

// Entry 32r + 8g + b holds (36r, 84g, 36b): every colour level once.
ombrett::PaletteTable everyLevelOnce() {
  ombrett::PaletteTable palette{};
  for (int entry = 0; entry < ombrett::PALETTE_ENTRIES; ++entry) {
    palette[3 * entry] = static_cast<std::uint8_t>(ombrett::OUTER_DIVISOR * (entry >> 5));
    palette[3 * entry + 1] = static_cast<std::uint8_t>(ombrett::MIDDLE_DIVISOR * ((entry >> 3) & 3));
    palette[3 * entry + 2] = static_cast<std::uint8_t>(ombrett::OUTER_DIVISOR * (entry & 7));
  }
  return palette;
}

Bytes somePalette(int kind, Settings& settings, std::mt19937& random) {
  ombrett::PaletteTable palette = everyLevelOnce();
  switch (kind) {
    case 0:
      break;
    case 1: {  // the same entries in another order
      std::vector<int> order(ombrett::PALETTE_ENTRIES);
      for (int i = 0; i < ombrett::PALETTE_ENTRIES; ++i) order[i] = i;
      std::shuffle(order.begin(), order.end(), random);
      const ombrett::PaletteTable levels = palette;
      for (int i = 0; i < ombrett::PALETTE_ENTRIES; ++i) {
        std::copy_n(levels.begin() + 3 * order[i], 3, palette.begin() + 3 * i);
      }
      break;
    }
    case 2:  // anything at all
      for (auto& b : palette) b = static_cast<std::uint8_t>(random());
      break;
    default:  // the input's own bytes, however many it has
      return settings.take(ombrett::PALETTE_BYTES);
  }
  return Bytes(palette.begin(), palette.end());
}

struct Outcome {
  bool converted = false;
  std::string error;
  Bytes output;
};

Outcome run(ombrett::MemoryServices& services, const ombrett::ConversionRequest& request) {
  Outcome outcome;
  try {
    ombrett::runOnConsole(services.all(), request);
    outcome.converted = true;
    outcome.output = services.files.at(request.output->name);
  } catch (const ombrett::Error& e) {
    outcome.error = e.what();
  }
  return outcome;
}

[[noreturn]] void finding(const char* what, const Outcome& threaded, const Outcome& serial) {
  std::fprintf(stderr, "%s\n  on threads: %s (%zu bytes)\n  on one thread: %s (%zu bytes)\n", what,
               threaded.converted ? "converted" : threaded.error.c_str(), threaded.output.size(),
               serial.converted ? "converted" : serial.error.c_str(), serial.output.size());
  std::abort();
}

}  // namespace

// What is freed is kept from reuse for a while, to catch a late use, but
// not so much of it that the memory held counts for more than the run's.
extern "C" const char* __asan_default_options() { return "quarantine_size_mb=32"; }

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Settings settings(data, size);
  const std::uint8_t how = settings.byte();
  const std::uint8_t blocks = settings.byte();
  const std::uint8_t fromBytes = settings.byte();
  const unsigned width = settings.word();
  const unsigned readFails = settings.word();
  const unsigned writeFails = settings.word();
  const std::uint8_t allowed = settings.byte();
  const std::uint8_t kind = settings.byte();
  std::mt19937 random(settings.byte());

  ombrett::ConversionRequest request;
  request.input = ombrett::Endpoint{"in.rgb"};
  // Raw indices, or a picture: PNG, GIF or BMP.
  const std::array<const char*, 3> others = {"out.idx", "out.gif", "out.bmp"};
  request.output = ombrett::Endpoint{how & 4 ? "out.png" : others[(kind >> 2 & 3) % 3]};
  request.match = std::array{ombrett::MatchKind::LEVELS, ombrett::MatchKind::LEVELS, ombrett::MatchKind::RGB,
                             ombrett::MatchKind::OKLAB}[kind & 3];
  request.dither = std::array{ombrett::Dither::NONE, ombrett::Dither::FLOYD_STEINBERG, ombrett::Dither::ORDERED,
                              ombrett::Dither::POSITIONAL}[how & 3];
  request.ditherMatrix = std::array{ombrett::DitherMatrix::BAYER8, ombrett::DitherMatrix::BLUE_NOISE}[kind >> 7 & 1];
  // Any width the command line takes: small ones, those around the widest
  // row held, and the largest.
  if (width == 0xffff) {
    request.width = 0x7fffffff;
  } else if (width > 0xff00) {
    request.width = static_cast<int>((1u << 22) - 0x80 + (width - 0xff00));
  } else if (width != 0) {
    request.width = static_cast<int>(width);
  }
  // Blocks of one to four units of 4096 pixels, or fewer pixels where the
  // room for their indices is small, on two to four threads, from an input
  // of a few hundred bytes up.
  const std::size_t rooms[] = {std::size_t{1} << 30, 1, 4096, 3 * 4096 + 1};
  request.tuning = ombrett::Tuning{2 + (blocks & 3) % 3, std::int64_t{fromBytes} * 64,
                                   1 + static_cast<std::size_t>((blocks >> 2) & 3), rooms[(blocks >> 4) & 3]};

  const Bytes palette = somePalette(blocks >> 6, settings, random);
  const Bytes input = settings.rest();

  ombrett::MemoryServices threaded;
  threaded.files["in.rgb"] = input;
  threaded.files["RGB.PAL"] = palette;
  threaded.positionalReads = how & 8;
  const bool failures = how & 0x70;
  if (how & 0x10) threaded.readFailsFrom = readFails;
  if (how & 0x20) threaded.writeFailsFrom = writeFails;
  if (how & 0x40) threaded.readAtFailsFrom = readFails;
  if (how & 0x80) {
    threaded.readSize = [&random](std::size_t asked) { return 1 + random() % asked; };
  }
  if (allowed < 0xf0) threaded.threadsAllowed = allowed % 5;
  const Outcome onThreads = run(threaded, request);

  ombrett::MemoryServices serial;
  serial.files["in.rgb"] = input;
  serial.files["RGB.PAL"] = palette;
  ombrett::ConversionRequest oneThread = request;
  oneThread.tuning = ombrett::Tuning{};
  const Outcome onOne = run(serial, oneThread);

  if (onThreads.converted) {
    if (!onOne.converted) finding("converted on threads only", onThreads, onOne);
    if (onThreads.output != onOne.output) finding("other indices on threads", onThreads, onOne);
  } else if (!failures) {
    if (onOne.converted) finding("converted on one thread only", onThreads, onOne);
    if (onThreads.error != onOne.error) finding("another error on threads", onThreads, onOne);
  }
  return 0;
}
