// What the user asks for, as plain data: the command line or the dialogue
// fills it in, the conversion carries it out.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "formats.h"
#include "index_layout.h"
#include "methods.h"
#include "tile_request.h"

namespace ombrett {

class BatchPalette;
class SharedMatchers;

inline constexpr const char* PALETTE_FILE_NAME = "RGB.PAL";

// How the matching is spread over threads: a large input is converted in
// blocks, each read and matched on several threads (or, where the input
// can only be read in order, matched there while the next is read) as the
// one before is written; a small one chunk by chunk on the main thread.
struct Tuning {
  int threads = 1;                           // those that match; 1 starts none
  std::int64_t parallelFromBytes = 4 << 20;  // smaller inputs start no thread
  std::size_t blockUnits = 256;              // 3 MiB of input a block
  std::size_t blockOutputBytes = 4 << 20;    // fewer units a block where pixels give several indices
  std::size_t pngBlockBytes = 256 << 10;     // an indexed PNG compressed in blocks of rows of about this size
  // Where each pixel's nearest entry is searched for, which costs tens of
  // times what its levels do, threads pay from this size on.
  std::int64_t nearestParallelFromBytes = 256 << 10;
  // A JPEG decoded in strips on threads, each of about this much of its
  // pixels: larger strips waste less on the row that upsampling takes from
  // above each, smaller ones share the work more evenly.
  std::size_t jpegStripBytes = std::size_t{2} << 20;
  // Those that compress an indexed PNG where the run is on threads: one a
  // core, as compressing costs more than matching; 0 for as many as match.
  int deflateThreads = 0;
  int compressingThreads() const { return deflateThreads > 0 ? deflateThreads : threads; }
  // Whether an input of `length` bytes is matched on threads.
  bool onThreads(std::optional<std::int64_t> length) const {
    return threads >= 2 && length && *length >= parallelFromBytes;
  }
  // As tuned for matching by `kind`.
  Tuning forMatching(MatchKind kind) const {
    Tuning tuning = *this;
    if (kind != MatchKind::LEVELS) tuning.parallelFromBytes = std::min(parallelFromBytes, nearestParallelFromBytes);
    return tuning;
  }
};

// Whether a run is matched on threads, decided once from its input's length.
enum class Spread { ONE_THREAD, THREADS };

// An input or output: a file by name, or the standard stream.
struct Endpoint {
  std::string name;
  bool standardStream = false;
};

// What to convert. Without an input and output the dialogue asks for them.
struct ConversionRequest {
  std::optional<Endpoint> input;
  std::optional<Endpoint> output;
  std::string paletteName = PALETTE_FILE_NAME;
  bool paletteNamed = false;  // given by the user rather than the default
  // --palette=input: the palette is an indexed picture's own colour map.
  bool paletteFromInput = false;
  // The example palette where the program is installed beside one, for the
  // hint when there is none in the current folder; empty elsewhere.
  std::string installedPalette;
  // Where the palette in use is written back as a palette file, if anywhere.
  std::optional<std::string> paletteOutput;
  std::optional<int> width;  // of a raw picture, for a PNG output or dithering
  // Of a picture, for a raw one of unknown length (a pipe) to become a
  // picture output: the input must give exactly width x height pixels.
  std::optional<int> height;
  // What "-" as the output is written as (--type): raw indices by default.
  OutputFormat standardOutputFormat = OutputFormat::RAW;
  // The most pixels a picture input (PNG, JPEG, PPM) may have.
  std::uint64_t mostPixels = DEFAULT_MOST_PIXELS;
  Dither dither = Dither::NONE;
  DitherMatrix ditherMatrix = DitherMatrix::BAYER8;
  int planSize = 2;  // the most entries a positional plan mixes: 2, 3 or 4
  Diffusion diffusion;
  // Direct binary search's viewing distance, in pixels per degree.
  int viewingPpd = DEFAULT_VIEWING_PPD;
  MatchKind match = MatchKind::LEVELS;
  // Every pixel must be exactly a colour of the palette (or, by levels, give
  // exactly one entry); the run fails otherwise.
  bool strict = false;
  // The entry that transparent pixels take, where the command line names
  // it (over the palette file's): by number, or by colour, which also makes
  // every pixel of exactly that colour transparent (a colour key).
  std::optional<int> transparentEntry;
  std::optional<std::array<std::uint8_t, 3>> transparentColour;
  int alphaThreshold = 128;  // a pixel of less alpha is transparent
  // How the indices stand in the output: packed bits, C source's names.
  IndexLayout layout;
  int pngLevel = 6;  // an indexed PNG's compression, 0 (none) to 9 (the most)
  Tuning tuning;
  // --tiles: the picture cut into a console's tiles and their map.
  std::optional<TileRequest> tiles;
  // Where a batch's pictures find the nearest-entry matchers they share.
  SharedMatchers* sharedMatchers = nullptr;
  // Where a batch's pictures find the palette, read once for them all.
  const BatchPalette* batchPalette = nullptr;
  bool dialogue() const { return !input; }
  // Without names, --write-palette alone writes the palette and converts nothing.
  bool convertsPicture() const { return input || !paletteOutput; }
};

}  // namespace ombrett
