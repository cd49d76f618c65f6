// The PNG source on any bytes: the input as it comes, and again with every
// chunk's checksum made right, so that the decoder goes past the checksums
// into the header, the palette, the transparency and the image data. Either
// the picture is refused with an Error, or it gives exactly the bytes its
// header promises, three a pixel, and then says it has ended; a picture
// with alpha gives one mark a pixel where there is an entry for its
// transparent pixels, and where there is none is refused or has none. Each
// is decoded by the program's own decoding where it can, on one thread and
// on two, and by libspng: the two threads give what one gives, or fail as
// it fails, with the same message; and what the program's own decoding
// gives, libspng gives too, byte for byte, unless zlib finds fault with
// the stream itself.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "errors.h"
#include "formats.h"
#include "memory_services.h"
#include "pixel_streams.h"
#include "png_checksums.h"
#include "png_source.h"

namespace {

using ombrett::Bytes;

struct Decoded {
  Bytes rgb;
  std::vector<std::uint8_t> marks;
  std::string failure;  // the Error's message, where it was refused
};

Decoded decode(const Bytes& png, std::size_t piece, ombrett::PngDecoding decoding) {
  ombrett::MemoryServices services;
  services.files["in.png"] = png;
  services.openInput("in.png", ombrett::INPUT_CHANNEL);
  try {
    auto file = std::make_unique<ombrett::RawSource>(services, ombrett::INPUT_CHANNEL);
    // Half the pieces' sizes with an entry for transparent pixels, half without.
    ombrett::TransparencyMarks marks;
    const ombrett::AlphaUse alpha{128, piece % 2 == 0 ? &marks : nullptr, {}};
    ombrett::PngSource source(
        std::move(file), "'in.png'", [](const std::string&) {}, ombrett::DEFAULT_MOST_PIXELS, alpha, decoding);
    const std::optional<std::int64_t> length = source.length();
    const std::optional<int> width = source.width();
    if (!length || !width || *width <= 0 || *length % (std::int64_t{*width} * ombrett::PIXEL_BYTES) != 0) {
      std::fprintf(stderr, "a picture without a whole number of rows\n");
      std::abort();
    }
    std::vector<std::uint8_t> buffer(piece);
    Decoded decoded;
    std::int64_t total = 0;
    while (const std::size_t got = source.read(buffer)) {
      total += static_cast<std::int64_t>(got);
      if (total > *length) break;
      decoded.rgb.insert(decoded.rgb.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(got));
    }
    if (total != *length || !source.atEnd()) {
      std::fprintf(stderr, "read %lld bytes of a picture of %lld, %s\n", static_cast<long long>(total),
                   static_cast<long long>(*length), source.atEnd() ? "at its end" : "not at its end");
      std::abort();
    }
    const std::size_t pixels = static_cast<std::size_t>(*length / ombrett::PIXEL_BYTES);
    const auto taken = marks.take(pixels + 1);
    if (taken.size() != (source.carriesAlpha() && alpha.marks != nullptr ? pixels : 0)) {
      std::fprintf(stderr, "%zu marks for %zu pixels\n", taken.size(), pixels);
      std::abort();
    }
    decoded.marks.assign(taken.begin(), taken.end());
    return decoded;
  } catch (const ombrett::Error& error) {
    // A picture that cannot be read is refused: that is all it may do.
    return {{}, {}, error.what()};
  }
}

// The program's own decoding refuses what libspng refuses, and may refuse
// more (a last CRC, data past the stream's end); what it gives, libspng gives.
void decodeEveryWay(const Bytes& png, std::size_t piece) {
  const Decoded own = decode(png, piece, ombrett::PngDecoding::OWN_WHERE_IT_CAN);
  const Decoded two = decode(png, piece, ombrett::PngDecoding::OWN_ON_TWO_THREADS);
  if (two.rgb != own.rgb || two.marks != own.marks || two.failure != own.failure) {
    std::fprintf(stderr, "on two threads: %zu bytes (%s), on one: %zu bytes (%s)\n", two.rgb.size(),
                 two.failure.c_str(), own.rgb.size(), own.failure.c_str());
    std::abort();
  }
  const Decoded codec = decode(png, piece, ombrett::PngDecoding::CODEC);
  // zlib refuses some streams that ISA-L inflates, an incomplete Huffman
  // code among them; their bytes still pass the stream's Adler-32.
  const bool zlibStricter = codec.failure.ends_with(": IDAT stream error");
  if (own.failure.empty() && !zlibStricter &&
      (!codec.failure.empty() || own.rgb != codec.rgb || own.marks != codec.marks)) {
    std::fprintf(stderr, "the program's own decoding gives %zu bytes, libspng %s\n", own.rgb.size(),
                 codec.failure.empty() ? "other bytes" : codec.failure.c_str());
    std::abort();
  }
}

}  // namespace

// What is freed is kept from reuse for a while, to catch a late use, but
// not so much of it that the memory held counts for more than the run's.
extern "C" const char* __asan_default_options() { return "quarantine_size_mb=32"; }

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Bytes png(data, data + size);
  // Pieces of every size, from one byte up, as the readers ask for them.
  const std::size_t piece = 1 + (size * 2654435761u) % 5000;
  decodeEveryWay(png, piece);
  if (ombrett::fuzz::withChecksumsMended(png)) decodeEveryWay(png, piece);
  return 0;
}
