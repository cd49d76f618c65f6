// Any bytes as a palette file, as the readers see a file, and again as a PNG
// (the signature before them where they lack it, every chunk's checksum made
// right), so that every reader is reached: raw, Adobe's, GIMP's, JASC,
// RIFF, hex lines, a PNG's colour map or its pixels, and the pictures
// refused. Either the file is refused with an Error, or its palette, written
// in each format that the program writes, reads back as the same entries.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "errors.h"
#include "memory_services.h"
#include "palette_files.h"
#include "palette_writers.h"
#include "png_checksums.h"
#include "png_source.h"

namespace {

using ombrett::Bytes;
using ombrett::Palette;
using ombrett::PaletteFileFormat;

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::abort();
}

bool sameEntries(const Palette& one, const Palette& other) {
  return one.entries == other.entries &&
         std::equal(one.colours.begin(), one.colours.begin() + std::ptrdiff_t{3} * one.entries, other.colours.begin());
}

void readAndWriteBack(const Bytes& file, std::size_t piece) {
  Palette palette;
  try {
    palette = ombrett::readPaletteFile(file, "in", piece);
  } catch (const ombrett::Error&) {
    return;  // a file that holds no palette is refused: that is all it may do
  }
  if (palette.entries < 1 || palette.entries > ombrett::PALETTE_ENTRIES) {
    fail("a palette of " + std::to_string(palette.entries) + " entries");
  }
  const std::pair<PaletteFileFormat, const char*> formats[] = {{PaletteFileFormat::GPL, "back.gpl"},
                                                               {PaletteFileFormat::JASC, "back.pal"},
                                                               {PaletteFileFormat::ACT, "back.act"},
                                                               {PaletteFileFormat::HEX, "back.hex"},
                                                               {PaletteFileFormat::PNG, "back.png"}};
  for (const auto& [format, name] : formats) {
    const Bytes written = ombrett::paletteFileBytes(palette, format, "fuzz");
    try {
      if (!sameEntries(ombrett::readPaletteFile(written, name, piece), palette)) {
        fail(std::string(name) + " reads back as another palette");
      }
    } catch (const ombrett::Error& error) {
      fail(std::string(name) + " is refused: " + error.what());
    }
  }
}

}  // namespace

// What is freed is kept from reuse for a while, to catch a late use, but
// not so much of it that the memory held counts for more than the run's.
extern "C" const char* __asan_default_options() { return "quarantine_size_mb=32"; }

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Bytes file(data, data + size);
  // Pieces of every size, from one byte up, as the readers ask for them.
  const std::size_t piece = 1 + (size * 2654435761u) % 5000;
  readAndWriteBack(file, piece);
  const std::size_t signature = sizeof ombrett::PNG_SIGNATURE;
  if (file.size() < signature || !std::equal(file.begin(), file.begin() + signature, ombrett::PNG_SIGNATURE)) {
    file.insert(file.begin(), ombrett::PNG_SIGNATURE, ombrett::PNG_SIGNATURE + signature);
    ombrett::fuzz::withChecksumsMended(file);
    readAndWriteBack(file, piece);
  } else if (ombrett::fuzz::withChecksumsMended(file)) {
    readAndWriteBack(file, piece);
  }
  return 0;
}
