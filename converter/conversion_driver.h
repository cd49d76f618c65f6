// The whole run: the dialogue, the three files and the chunk loop.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "converter/palette_matcher.h"
#include "converter/progress_display.h"
#include "services/console_file_services.h"

namespace ombrett {

inline constexpr const char* BANNER = "Ombrett 1.00";
inline constexpr const char* LOAD_PROMPT = "Filename to load: ";
inline constexpr const char* WRITE_PROMPT = "Filename to write: ";
inline constexpr const char* PALETTE_FILE_NAME = "RGB.PAL";
// What stands behind the data of a short read, so that a trailing group of
// one or two bytes still makes a whole pixel.
constexpr std::uint8_t FILL_BYTE = 32;

// One pass's palette indices. The room is made once, large enough for the
// most a pass can yield under the palette, so that appending an index never
// has to check for space; `length` bytes of it belong to the current pass.
struct OutputChunk {
  std::vector<PaletteIndex> room;
  std::size_t length = 0;
  std::span<const std::uint8_t> bytes() const { return {reinterpret_cast<const std::uint8_t*>(room.data()), length}; }
};

// Asks for the two names, converts the input into palette indices written to
// the output, and closes the files. Failures are thrown as Error.
void runConversion(ConsoleFileServices& services);

class ConversionDriver {
 public:
  explicit ConversionDriver(ConsoleFileServices& services);
  void runConversion();

 private:
  void startUp();
  void readPalette();
  // One pass of the chunk loop; true once the input has been read to its end.
  bool convertPass(const PaletteMatcher& matcher);
  void walk(const PaletteMatcher& matcher, std::int64_t inputLength);
  // Reads until `into` is full or the input ends; returns the bytes read.
  std::size_t fill(Channel channel, std::span<std::uint8_t> into);

  ConsoleFileServices& services_;
  ProgressDisplay display_;
  InputChunk inputChunk_;
  PaletteTable paletteTable_;
  OutputChunk outputChunk_;
  std::string inputFileName_;
  std::string outputFileName_;
  std::int64_t chunksDone_ = 0;
  std::int64_t bytesWritten_ = 0;  // by the passes before the current one
};

}  // namespace ombrett
