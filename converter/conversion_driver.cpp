#include "converter/conversion_driver.h"

#include <algorithm>

namespace ombrett {

void runConversion(ConsoleFileServices& services) { ConversionDriver(services).runConversion(); }

ConversionDriver::ConversionDriver(ConsoleFileServices& services) : services_(services), display_(services) {
  inputChunk_.fill(Component{FILL_BYTE});
  paletteTable_.fill(FILL_BYTE);
}

void ConversionDriver::runConversion() {
  startUp();
  const PaletteMatcher matcher(paletteTable_);
  outputChunk_.room.resize(static_cast<std::size_t>(PIXELS_PER_CHUNK) * matcher.mostMatches());
  display_.printLabels();
  while (!convertPass(matcher)) {
  }
  display_.finish();
  services_.closeChannels();
}

void ConversionDriver::startUp() {
  services_.printLine(BANNER);
  inputFileName_ = services_.readLineAfterPrompt(LOAD_PROMPT);
  services_.openInput(inputFileName_, INPUT_CHANNEL);
  outputFileName_ = services_.readLineAfterPrompt(WRITE_PROMPT);
  services_.openOutput(outputFileName_, OUTPUT_CHANNEL);
  services_.openInput(PALETTE_FILE_NAME, PALETTE_CHANNEL);
  readPalette();
}

void ConversionDriver::readPalette() {
  const std::size_t got = fill(PALETTE_CHANNEL, paletteTable_);
  if (got < PALETTE_BYTES) {
    throw Error(std::string("cannot use palette ") + quoted(PALETTE_FILE_NAME) + ": it holds " +
                std::to_string(got) + " bytes, " + std::to_string(PALETTE_BYTES) + " are needed");
  }
}

bool ConversionDriver::convertPass(const PaletteMatcher& matcher) {
  const std::size_t got = fill(INPUT_CHANNEL, {reinterpret_cast<std::uint8_t*>(inputChunk_.data()), CHUNK_BYTES});
  // Blanks, not an earlier chunk's bytes, complete a trailing partial pixel.
  std::fill(inputChunk_.begin() + static_cast<std::ptrdiff_t>(got), inputChunk_.end(), Component{FILL_BYTE});
  outputChunk_.length = 0;
  // A pass that read nothing walks no pixel: there is none to stand for.
  if (got > 0) walk(matcher, chunksDone_ * CHUNK_BYTES + static_cast<std::int64_t>(got));
  services_.write(OUTPUT_CHANNEL, outputChunk_.bytes());
  bytesWritten_ += static_cast<std::int64_t>(outputChunk_.length);
  ++chunksDone_;
  display_.paintIfDue();
  return got < CHUNK_BYTES || services_.endOfFile(INPUT_CHANNEL);
}

void ConversionDriver::walk(const PaletteMatcher& matcher, std::int64_t inputLength) {
  // Locals, not members, carry the loop, so that they stay in registers.
  const std::int64_t chunkStart = chunksDone_ * CHUNK_BYTES;
  const std::int64_t bytesBefore = bytesWritten_;
  PaletteIndex* const start = outputChunk_.room.data();
  PaletteIndex* out = start;
  for (int pixelIndex = 1; pixelIndex <= PIXELS_PER_CHUNK; ++pixelIndex) {
    out = matcher.matchPixel(inputChunk_, pixelIndex, out);
    const std::int64_t bytesIn = chunkStart + PIXEL_BYTES * pixelIndex;
    display_.updateCounters(bytesIn, bytesBefore + (out - start));
    // The walk ends at the pixel that holds the last byte read; the length
    // is what the reads found, so it costs no question to the file system.
    if (inputLength <= bytesIn) break;
  }
  outputChunk_.length = static_cast<std::size_t>(out - start);
}

std::size_t ConversionDriver::fill(Channel channel, std::span<std::uint8_t> into) {
  std::size_t got = 0;
  while (got < into.size()) {
    const std::size_t more = services_.read(channel, into.subspan(got));
    if (more == 0) break;
    got += more;
  }
  return got;
}

}  // namespace ombrett
