// Any bytes as an input, through the choice of format by the first bytes:
// a JPEG, a PPM or PGM, a PNG, a format refused, or raw pixels. Either the
// input is refused with an Error, or it gives exactly the bytes its header
// promises (all of them, for raw pixels) and then says it has ended.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "errors.h"
#include "formats.h"
#include "memory_services.h"

// What is freed is kept from reuse for a while, to catch a late use, but
// not so much of it that the memory held counts for more than the run's.
extern "C" const char* __asan_default_options() { return "quarantine_size_mb=32"; }

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ombrett::MemoryServices services;
  services.files["in"] = ombrett::Bytes(data, data + size);
  services.openInput("in", ombrett::INPUT_CHANNEL);
  try {
    const auto source = ombrett::openPixelSource(
        services, ombrett::INPUT_CHANNEL, "'in'", [](const std::string&) {}, ombrett::DEFAULT_MOST_PIXELS);
    const std::optional<int> width = source->width();
    const std::optional<std::int64_t> length = source->length();
    if (width && (!length || *width <= 0 || *length % (std::int64_t{*width} * ombrett::PIXEL_BYTES) != 0)) {
      std::fprintf(stderr, "a picture without a whole number of rows\n");
      std::abort();
    }
    // Pieces of every size, from one byte up, as the readers ask for them.
    std::vector<std::uint8_t> buffer(1 + (size * 2654435761u) % 5000);
    std::int64_t total = 0;
    while (const std::size_t got = source->read(buffer)) {
      total += static_cast<std::int64_t>(got);
      if (length && total > *length) break;
    }
    if ((length && total != *length) || !source->atEnd()) {
      std::fprintf(stderr, "read %lld bytes of an input of %lld\n", static_cast<long long>(total),
                   static_cast<long long>(length.value_or(-1)));
      std::abort();
    }
  } catch (const ombrett::Error&) {
    // An input that cannot be read is refused: that is all it may do.
  }
  return 0;
}
