// The whole run: the dialogue or the names given, the three files and the
// chunk loop, and every message about the run.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "converter/dither.h"
#include "converter/image_streams.h"
#include "converter/palette_matcher.h"
#include "converter/parallel_walk.h"
#include "converter/progress_display.h"
#include "services/console_file_services.h"
#include "services/page_buffer.h"

namespace ombrett {

inline constexpr const char* BANNER = "Ombrett 1.00";
inline constexpr const char* LOAD_PROMPT = "Filename to load: ";
inline constexpr const char* WRITE_PROMPT = "Filename to write: ";
inline constexpr const char* PALETTE_FILE_NAME = "RGB.PAL";
// The name that stands for standard input or standard output.
inline constexpr const char* STANDARD_STREAM = "-";

// How the matching is spread over threads: a large input is converted in
// blocks, each read and matched on several threads (or, where the input
// can only be read in order, matched there while the next is read) as the
// one before is written; a small one chunk by chunk on the main thread. A
// block is a whole number of units of 4096 whole pixels, three pages, so
// that it ends on a pixel and, read in order, starts on a page boundary in
// the file and in memory.
constexpr std::size_t BLOCK_UNIT_BYTES = 3 * 4096;
struct Tuning {
  int threads = 1;                           // those that match; 1 starts none
  std::int64_t parallelFromBytes = 4 << 20;  // smaller inputs start no thread
  std::size_t blockUnits = 256;              // 3 MiB of input a block
  std::size_t blockOutputBytes = 4 << 20;    // fewer units a block where pixels give several indices
};

// What to convert. Without names the dialogue asks for them.
struct ConversionRequest {
  std::optional<std::string> inputName;   // "-": standard input
  std::optional<std::string> outputName;  // "-": standard output
  std::string paletteName = PALETTE_FILE_NAME;
  bool paletteNamed = false;  // given by the user rather than the default
  std::optional<int> width;   // of a raw picture, for a PNG output or dithering
  Dither dither = Dither::NONE;
  Tuning tuning;
  bool dialogue() const { return !inputName; }
};

// Converts the input into palette indices written to the output, and closes
// the files. Failures are thrown as Error.
void runConversion(ConsoleFileServices& services, const ConversionRequest& request = {});

class ConversionDriver {
 public:
  ConversionDriver(ConsoleFileServices& services, const ConversionRequest& request);
  void runConversion();

 private:
  void run();
  void startUp();
  std::string askName(const char* prompt);
  bool namesStandardStream(const std::string& name) const;
  void openInput(const std::string& name);
  void openOutput(const std::string& name);
  void openPalette();
  void readPalette();
  void checkPalette(const PaletteMatcher& matcher);
  void openSource(const PaletteMatcher& matcher);
  void openSink();
  // One pass of the chunk loop; true once the input has been read to its end.
  bool convertPass(const PixelWalk& walk);
  void convertInBlocks(const PixelWalk& walk, std::size_t mostMatches, int threads);
  void convertBlocksReadInThreads(ParallelWalk& walk, PageBuffer (&out)[2], std::size_t blockBytes);
  void convertBlocksReadInOrder(ParallelWalk& walk, PageBuffer (&out)[2], std::size_t blockBytes);
  // Counts a block whose indices `parts` hold: `pixels` pixels in.
  void countBlock(std::size_t pixels, const std::vector<MatchedPart>& parts);
  void writeParts(const std::vector<MatchedPart>& parts);
  void writeIndices(std::span<const std::uint8_t> indices);

  ConsoleFileServices& services_;
  const ConversionRequest request_;
  ProgressDisplay display_;
  InputChunk inputChunk_;
  PaletteTable paletteTable_;
  std::vector<std::uint8_t> outputChunk_;  // room for the most one chunk can give
  std::string inputShown_;  // the input as messages name it
  std::string outputName_;
  bool pngOutput_ = false;
  std::unique_ptr<PixelSource> source_;
  std::unique_ptr<PixelSource> undithered_;  // what a dithered source reads
  std::optional<int> pictureWidth_;          // from a PNG, or as given
  std::unique_ptr<IndexSink> sink_;
  std::int64_t bytesIn_ = 0;       // input bytes walked, a last partial pixel's blanks included
  std::int64_t bytesWritten_ = 0;  // indices written
};

}  // namespace ombrett
