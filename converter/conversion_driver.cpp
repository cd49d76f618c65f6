#include "converter/conversion_driver.h"

#include "images/png_sink.h"
#include "images/png_source.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace ombrett {
namespace {

// Where a message places the reader: "at the prompt 'Filename to load'",
// the prompt without its colon and blank.
std::string atPrompt(std::string_view prompt) {
  std::string name(prompt);
  while (!name.empty() && (name.back() == ' ' || name.back() == ':')) name.pop_back();
  return "at the prompt " + quoted(name);
}

std::string shownName(const std::string& name, const char* stream) {
  return name == STANDARD_STREAM ? std::string(stream) : quoted(name);
}

// An output named *.png, in any case, is written as an indexed PNG.
bool namesPng(const std::string& name) {
  if (name.size() < 4) return false;
  std::string ending = name.substr(name.size() - 4);
  for (char& c : ending) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return ending == ".png";
}

}  // namespace

void runConversion(ConsoleFileServices& services, const ConversionRequest& request) {
  ConversionDriver(services, request).runConversion();
}

ConversionDriver::ConversionDriver(ConsoleFileServices& services, const ConversionRequest& request)
    : services_(services), request_(request), display_(services) {}

void ConversionDriver::runConversion() {
  try {
    run();
  } catch (const std::bad_alloc&) {
    throw Error("out of memory while " +
                (inputName_.empty() ? std::string("starting") : "converting " + shownName(inputName_, "standard input")));
  }
}

void ConversionDriver::run() {
  startUp();
  const PaletteMatcher matcher(paletteTable_);
  checkPalette(matcher);
  openSource();
  openSink();
  outputChunk_.room.resize(static_cast<std::size_t>(PIXELS_PER_CHUNK) * matcher.mostMatches());
  display_.printLabels(request_.dialogue());
  while (!convertPass(matcher)) {
  }
  sink_->finish();
  display_.finish();
  services_.closeChannels();
}

void ConversionDriver::startUp() {
  if (request_.dialogue()) {
    services_.printLine(BANNER);
    openInput(askName(LOAD_PROMPT));
    openOutput(askName(WRITE_PROMPT));
  } else {
    openInput(*request_.inputName);
    openOutput(*request_.outputName);
  }
  openPalette();
  readPalette();
}

std::string ConversionDriver::askName(const char* prompt) {
  services_.tellInterruption(atPrompt(prompt));
  const std::optional<std::string> name = services_.readLineAfterPrompt(prompt);
  if (!name) throw Error("end of input " + atPrompt(prompt));
  // No file name holds a NUL byte; cut there, it would name another file.
  if (name->find('\0') != std::string::npos) throw Error("the name " + atPrompt(prompt) + " holds a NUL byte");
  return *name;
}

void ConversionDriver::openInput(const std::string& name) {
  inputName_ = name;
  if (!request_.dialogue() && name == STANDARD_STREAM) {
    services_.openStandardInput(INPUT_CHANNEL);
  } else {
    services_.openInput(name, INPUT_CHANNEL);
  }
}

void ConversionDriver::openOutput(const std::string& name) {
  outputName_ = name;
  pngOutput_ = !(!request_.dialogue() && name == STANDARD_STREAM) && namesPng(name);
  const std::string converting = "while converting " + shownName(inputName_, "standard input");
  if (!request_.dialogue() && name == STANDARD_STREAM) {
    services_.openStandardOutput(OUTPUT_CHANNEL);
    services_.tellInterruption(converting + " into standard output");
    return;
  }
  switch (services_.openOutput(name, OUTPUT_CHANNEL)) {
    case OutputKind::STREAM:
      services_.tellInterruption(converting + " into " + quoted(name));
      break;
    case OutputKind::NEW_FILE:
      services_.tellInterruption(converting + "; no file " + quoted(name) + " was made",
                                 "after converting " + shownName(inputName_, "standard input") + "; " + quoted(name) +
                                     " is complete");
      break;
    case OutputKind::REPLACED_FILE:
      services_.tellInterruption(converting + "; " + quoted(name) + " is left as it was",
                                 "after converting " + shownName(inputName_, "standard input") + "; " + quoted(name) +
                                     " is complete");
      break;
  }
}

void ConversionDriver::openPalette() {
  try {
    services_.openInput(request_.paletteName, PALETTE_CHANNEL);
  } catch (const SystemError& failure) {
    // Where it was looked for, and what to do about it.
    throw Error("cannot open palette " + quoted(request_.paletteName) + " in " +
                shown(services_.folderOf(request_.paletteName)) + ": " + std::strerror(failure.errorNumber) +
                (request_.paletteNamed ? "" : " (name one with --palette)"));
  }
}

void ConversionDriver::readPalette() {
  const std::size_t got = fill(PALETTE_CHANNEL, paletteTable_);
  if (got < PALETTE_BYTES) {
    throw Error("cannot use palette " + quoted(request_.paletteName) + ": it holds " + std::to_string(got) +
                " bytes, " + std::to_string(PALETTE_BYTES) + " are needed");
  }
}

void ConversionDriver::checkPalette(const PaletteMatcher& matcher) {
  const int none = matcher.levelsWithoutEntry();
  const int several = matcher.levelsWithSeveral();
  if (none == 0 && several == 0) return;
  const std::string gives = "palette " + quoted(request_.paletteName) + " gives " + std::to_string(none) +
                            " colour levels no entry and " + std::to_string(several) + " several";
  // A picture needs one index a pixel; raw indices are what they are.
  if (pngOutput_) throw Error("cannot write the indexed PNG " + quoted(outputName_) + ": " + gives);
  services_.warn(gives + ", so the output will not have one byte a pixel");
}

void ConversionDriver::openSource() {
  std::vector<std::uint8_t> start(sizeof PNG_SIGNATURE);
  start.resize(fill(INPUT_CHANNEL, start));
  if (std::equal(start.begin(), start.end(), std::begin(PNG_SIGNATURE), std::end(PNG_SIGNATURE))) {
    source_ = std::make_unique<PngSource>(services_, INPUT_CHANNEL, std::move(start),
                                          inputName_ == STANDARD_STREAM && !request_.dialogue() ? "-" : inputName_);
  } else {
    source_ = std::make_unique<RawSource>(services_, INPUT_CHANNEL, std::move(start));
  }
}

void ConversionDriver::openSink() {
  if (!pngOutput_) {
    sink_ = std::make_unique<RawSink>(services_, OUTPUT_CHANNEL);
    return;
  }
  const std::string cannot = "cannot write the indexed PNG " + quoted(outputName_) + ": ";
  const std::optional<int> width = source_->width() ? source_->width() : request_.width;
  if (!width) throw Error(cannot + "it needs the picture's width (--width)");
  const std::optional<std::int64_t> length = source_->length();
  if (!length) throw Error(cannot + "the input's length is not known before it ends");
  const std::int64_t pixels = (*length + PIXEL_BYTES - 1) / PIXEL_BYTES;
  if (pixels == 0 || pixels % *width != 0) {
    throw Error(cannot + "the width " + std::to_string(*width) + " does not divide the picture's " +
                std::to_string(pixels) + " pixels");
  }
  sink_ = std::make_unique<PngSink>(services_, OUTPUT_CHANNEL, paletteTable_, *width,
                                    static_cast<int>(pixels / *width), outputName_);
}

bool ConversionDriver::convertPass(const PaletteMatcher& matcher) {
  const std::size_t got = fill(*source_, {reinterpret_cast<std::uint8_t*>(inputChunk_.data()), CHUNK_BYTES});
  // Blanks, not an earlier chunk's bytes, complete a trailing partial pixel.
  std::fill(inputChunk_.begin() + static_cast<std::ptrdiff_t>(got), inputChunk_.end(), Component{FILL_BYTE});
  outputChunk_.length = 0;
  // A pass that read nothing walks no pixel: there is none to stand for.
  if (got > 0) walk(matcher, chunksDone_ * CHUNK_BYTES + static_cast<std::int64_t>(got));
  sink_->write(outputChunk_.bytes());
  bytesWritten_ += static_cast<std::int64_t>(outputChunk_.length);
  ++chunksDone_;
  const bool done = got < CHUNK_BYTES || source_->atEnd();
  // While the input keeps the run waiting, the screen shows what it has.
  if (!done) display_.paintIfDue(!source_->ready());
  return done;
}

void ConversionDriver::walk(const PaletteMatcher& matcher, std::int64_t inputLength) {
  const std::int64_t chunkStart = chunksDone_ * CHUNK_BYTES;
  PaletteIndex* const start = outputChunk_.room.data();
  PaletteIndex* out = start;
  // The walk ends at the pixel that holds the last byte read; the length is
  // what the reads found, so it costs no question to the file system.
  const std::int64_t pixels = std::min<std::int64_t>(PIXELS_PER_CHUNK, (inputLength - chunkStart + 2) / PIXEL_BYTES);
  for (int pixelIndex = 1; pixelIndex <= pixels; ++pixelIndex) out = matcher.matchPixel(inputChunk_, pixelIndex, out);
  outputChunk_.length = static_cast<std::size_t>(out - start);
  // The screen shows the counters only at the end of a pass: they are
  // counted once for the whole walk.
  display_.updateCounters(chunkStart + PIXEL_BYTES * pixels, bytesWritten_ + static_cast<std::int64_t>(outputChunk_.length));
}

std::size_t ConversionDriver::fill(PixelSource& source, std::span<std::uint8_t> into) {
  std::size_t got = 0;
  while (got < into.size()) {
    const std::size_t more = source.read(into.subspan(got));
    if (more == 0) break;
    got += more;
  }
  return got;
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
