// The whole run: the dialogue or the names given, the three files and the
// chunk loop, and every message about the run.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "converter/image_streams.h"
#include "converter/palette_matcher.h"
#include "converter/progress_display.h"
#include "services/console_file_services.h"

namespace ombrett {

inline constexpr const char* BANNER = "Ombrett 1.00";
inline constexpr const char* LOAD_PROMPT = "Filename to load: ";
inline constexpr const char* WRITE_PROMPT = "Filename to write: ";
inline constexpr const char* PALETTE_FILE_NAME = "RGB.PAL";
// The name that stands for standard input or standard output.
inline constexpr const char* STANDARD_STREAM = "-";
// What stands behind the data of a short read, so that a trailing group of
// one or two bytes still makes a whole pixel.
constexpr std::uint8_t FILL_BYTE = 32;

// What to convert. Without names the dialogue asks for them.
struct ConversionRequest {
  std::optional<std::string> inputName;   // "-": standard input
  std::optional<std::string> outputName;  // "-": standard output
  std::string paletteName = PALETTE_FILE_NAME;
  bool paletteNamed = false;  // given by the user rather than the default
  std::optional<int> width;   // of a raw picture, for a PNG output
  bool dialogue() const { return !inputName; }
};

// One pass's palette indices. The room is made once, large enough for the
// most a pass can yield under the palette, so that appending an index never
// has to check for space; `length` bytes of it belong to the current pass.
struct OutputChunk {
  std::vector<PaletteIndex> room;
  std::size_t length = 0;
  std::span<const std::uint8_t> bytes() const { return {reinterpret_cast<const std::uint8_t*>(room.data()), length}; }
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
  void openInput(const std::string& name);
  void openOutput(const std::string& name);
  void openPalette();
  void readPalette();
  void checkPalette(const PaletteMatcher& matcher);
  void openSource();
  void openSink();
  // One pass of the chunk loop; true once the input has been read to its end.
  bool convertPass(const PaletteMatcher& matcher);
  void walk(const PaletteMatcher& matcher, std::int64_t inputLength);
  // Reads until `into` is full or the input ends; returns the bytes read.
  std::size_t fill(Channel channel, std::span<std::uint8_t> into);
  std::size_t fill(PixelSource& source, std::span<std::uint8_t> into);

  ConsoleFileServices& services_;
  const ConversionRequest request_;
  ProgressDisplay display_;
  InputChunk inputChunk_;
  PaletteTable paletteTable_;
  OutputChunk outputChunk_;
  std::string inputName_;  // for messages
  std::string outputName_;
  bool pngOutput_ = false;
  std::unique_ptr<PixelSource> source_;
  std::unique_ptr<IndexSink> sink_;
  std::int64_t chunksDone_ = 0;
  std::int64_t bytesWritten_ = 0;  // by the passes before the current one
};

}  // namespace ombrett
