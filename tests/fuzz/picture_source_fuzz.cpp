// Any bytes as an input, through the choice of format by the first bytes:
// a JPEG, a PPM or PGM, a PNG, a format refused, or raw pixels. Either the
// input is refused with an Error, or it gives exactly the bytes its header
// promises (all of them, for raw pixels) and then says it has ended. A
// JPEG decoded on threads, in strips of a row of MCUs each, gives what it
// gives on the reader's thread: the same bytes, or the same refusal.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "errors.h"
#include "formats.h"
#include "jpeg_source.h"
#include "memory_services.h"

// What is freed is kept from reuse for a while, to catch a late use, but
// not so much of it that the memory held counts for more than the run's.
extern "C" const char* __asan_default_options() { return "quarantine_size_mb=32"; }

namespace {

struct Read {
  std::vector<std::uint8_t> bytes;
  std::vector<std::string> warnings;
  std::string error;  // empty where the input was read
};

// The input's bytes, on `threads` threads where more than one, read at
// any offset where `positional`, else in order only.
Read readInput(const std::uint8_t* data, std::size_t size, int threads, bool positional) {
  ombrett::MemoryServices services;
  services.files["in"] = ombrett::Bytes(data, data + size);
  services.positionalReads = positional;
  services.openInput("in", ombrett::INPUT_CHANNEL);
  Read read;
  try {
    const auto source = ombrett::openPixelSource(
        services, ombrett::INPUT_CHANNEL, "'in'", [&read](const std::string& text) { read.warnings.push_back(text); },
        ombrett::DEFAULT_MOST_PIXELS);
    if (threads > 1) ombrett::decodeOn(*source, services, threads, 1);
    const std::optional<int> width = source->width();
    const std::optional<std::int64_t> length = source->length();
    if (width && (!length || *width <= 0 || *length % (std::int64_t{*width} * ombrett::PIXEL_BYTES) != 0)) {
      std::fprintf(stderr, "a picture without a whole number of rows\n");
      std::abort();
    }
    // Pieces of every size, from one byte up, as the readers ask for them.
    std::vector<std::uint8_t> buffer(1 + (size * 2654435761u) % 5000);
    while (const std::size_t got = source->read(buffer)) {
      read.bytes.insert(read.bytes.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(got));
      if (length && static_cast<std::int64_t>(read.bytes.size()) > *length) break;
    }
    if ((length && static_cast<std::int64_t>(read.bytes.size()) != *length) || !source->atEnd()) {
      std::fprintf(stderr, "read %zu bytes of an input of %lld\n", read.bytes.size(),
                   static_cast<long long>(length.value_or(-1)));
      std::abort();
    }
  } catch (const ombrett::Error& failure) {
    // An input that cannot be read is refused: that is all it may do.
    read.error = failure.what();
  }
  return read;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const Read alone = readInput(data, size, 1, false);
  if (!ombrett::isJpeg({data, size})) return 0;
  const Read strips = readInput(data, size, 3, size % 2 == 0);
  if (strips.error != alone.error || strips.bytes != alone.bytes || strips.warnings != alone.warnings) {
    std::fprintf(stderr, "on threads: %zu bytes, \"%s\"; alone: %zu bytes, \"%s\"\n", strips.bytes.size(),
                 strips.error.c_str(), alone.bytes.size(), alone.error.c_str());
    std::abort();
  }
  return 0;
}
