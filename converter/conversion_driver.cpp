#include "converter/conversion_driver.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "converter/parallel_walk.h"
#include "images/png_sink.h"
#include "images/png_source.h"
#include "services/page_buffer.h"

namespace ombrett {
namespace {

// Where a message places the reader: "at the prompt 'Filename to load'",
// the prompt without its colon and blank.
std::string atPrompt(std::string_view prompt) {
  std::string name(prompt);
  while (!name.empty() && (name.back() == ' ' || name.back() == ':')) name.pop_back();
  return "at the prompt " + quoted(name);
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
    throw Error("out of memory while " + (inputShown_.empty() ? std::string("starting") : "converting " + inputShown_));
  }
}

void ConversionDriver::run() {
  startUp();
  const PaletteMatcher matcher(paletteTable_);
  checkPalette(matcher);
  openSource(matcher);
  openSink();
  display_.printLabels(request_.dialogue());
  std::optional<OrderedMatcher> ordered;
  if (request_.dither == Dither::ORDERED) ordered.emplace(matcher, *pictureWidth_);
  const PixelWalk walk = [&](const std::uint8_t* pixels, std::size_t count, std::int64_t first, std::uint8_t* out) {
    return ordered ? ordered->matchPixels(pixels, count, first, out) : matcher.matchPixels(pixels, count, out);
  };
  const auto most = static_cast<std::size_t>(matcher.mostMatches());
  const std::optional<std::int64_t> length = source_->length();
  const int threads = request_.tuning.threads;
  if (length && *length >= request_.tuning.parallelFromBytes && threads >= 2) {
    convertInBlocks(walk, most, threads);
  } else {
    outputChunk_.resize(PIXELS_PER_CHUNK * most);
    while (!convertPass(walk)) {
    }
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

// "-" stands for a standard stream on the command line only; typed at a
// prompt it is the name of a file.
bool ConversionDriver::namesStandardStream(const std::string& name) const {
  return !request_.dialogue() && name == STANDARD_STREAM;
}

void ConversionDriver::openInput(const std::string& name) {
  if (namesStandardStream(name)) {
    inputShown_ = "standard input";
    services_.openStandardInput(INPUT_CHANNEL);
  } else {
    inputShown_ = quoted(name);
    services_.openInput(name, INPUT_CHANNEL);
  }
}

void ConversionDriver::openOutput(const std::string& name) {
  outputName_ = name;
  const std::string converting = "while converting " + inputShown_;
  if (namesStandardStream(name)) {
    services_.openStandardOutput(OUTPUT_CHANNEL);
    services_.tellInterruption(converting + " into standard output");
    return;
  }
  pngOutput_ = namesPng(name);
  const std::string complete = "after converting " + inputShown_ + "; " + quoted(name) + " is complete";
  switch (services_.openOutput(name, OUTPUT_CHANNEL)) {
    case OutputKind::STREAM:
      services_.tellInterruption(converting + " into " + quoted(name));
      break;
    case OutputKind::NEW_FILE:
      services_.tellInterruption(converting + "; no file " + quoted(name) + " was made", complete);
      break;
    case OutputKind::REPLACED_FILE:
      services_.tellInterruption(converting + "; " + quoted(name) + " is left as it was", complete);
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
  RawSource palette(services_, PALETTE_CHANNEL, {});
  const std::size_t got = readFully(palette, paletteTable_);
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
  // A picture needs one index a pixel, and so does dithering, which carries
  // the difference to the one entry chosen; raw indices are what they are.
  if (pngOutput_) throw Error("cannot write the indexed PNG " + quoted(outputName_) + ": " + gives);
  if (request_.dither != Dither::NONE) throw Error("cannot dither: " + gives);
  services_.warn(gives + ", so the output will not have one byte a pixel");
}

void ConversionDriver::openSource(const PaletteMatcher& matcher) {
  // The first bytes tell the format; the source then hands them on.
  std::vector<std::uint8_t> start(sizeof PNG_SIGNATURE);
  RawSource head(services_, INPUT_CHANNEL, {});
  start.resize(readFully(head, start));
  if (std::equal(start.begin(), start.end(), std::begin(PNG_SIGNATURE), std::end(PNG_SIGNATURE))) {
    source_ = std::make_unique<PngSource>(services_, INPUT_CHANNEL, std::move(start), inputShown_);
  } else {
    source_ = std::make_unique<RawSource>(services_, INPUT_CHANNEL, std::move(start));
  }
  pictureWidth_ = source_->width() ? source_->width() : request_.width;
  if (request_.dither == Dither::NONE) return;
  if (!pictureWidth_) {
    throw Error("cannot dither " + inputShown_ + ": it needs the picture's width (--width)");
  }
  // Ordered dithering happens in the matching itself; error diffusion, which
  // goes pixel after pixel, moves the pixels before they are matched.
  if (request_.dither == Dither::FLOYD_STEINBERG) {
    undithered_ = std::move(source_);
    source_ = std::make_unique<FloydSteinbergSource>(*undithered_, *pictureWidth_, paletteTable_, matcher);
  }
}

void ConversionDriver::openSink() {
  if (!pngOutput_) {
    sink_ = std::make_unique<RawSink>(services_, OUTPUT_CHANNEL);
    return;
  }
  const std::string cannot = "cannot write the indexed PNG " + quoted(outputName_) + ": ";
  const std::optional<int> width = pictureWidth_;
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

bool ConversionDriver::convertPass(const PixelWalk& walk) {
  const std::size_t got = readFully(*source_, inputChunk_);
  const std::size_t pixels = completePixels(inputChunk_.data(), got);
  const std::uint8_t* end = walk(inputChunk_.data(), pixels, bytesIn_ / PIXEL_BYTES, outputChunk_.data());
  writeIndices({outputChunk_.data(), static_cast<std::size_t>(end - outputChunk_.data())});
  bytesIn_ += static_cast<std::int64_t>(PIXEL_BYTES * pixels);
  // The screen shows the counters only at the end of a pass: they are
  // counted once for the whole walk.
  display_.updateCounters(bytesIn_, bytesWritten_);
  const bool done = got < CHUNK_BYTES || source_->atEnd();
  // While the input keeps the run waiting, the screen shows what it has.
  if (!done) display_.paintIfDue(!source_->ready());
  return done;
}

void ConversionDriver::convertInBlocks(const PixelWalk& pixelWalk, std::size_t most, int threads) {
  const Tuning& tuning = request_.tuning;
  const std::size_t unitPixels = BLOCK_UNIT_BYTES / PIXEL_BYTES;
  const std::size_t units = std::clamp<std::size_t>(tuning.blockOutputBytes / (unitPixels * most), 1, tuning.blockUnits);
  const std::size_t outBytes = units * unitPixels * most;
  PageBuffer out[2] = {PageBuffer(outBytes), PageBuffer(outBytes)};
  if (source_->readsAt()) {
    ParallelWalk walk(pixelWalk, most, threads, [this](std::int64_t offset, std::span<std::uint8_t> into) {
      return source_->readAt(offset, into);
    });
    convertBlocksReadInThreads(walk, out, units * BLOCK_UNIT_BYTES);
  } else {
    ParallelWalk walk(pixelWalk, most, threads);
    convertBlocksReadInOrder(walk, out, units * BLOCK_UNIT_BYTES);
  }
}

// Each thread reads its part of block k, then matches it, while block
// k - 1's indices are written: reading from the file system, the larger
// cost once matching is fast, is spread over the cores too.
void ConversionDriver::convertBlocksReadInThreads(ParallelWalk& walk, PageBuffer (&out)[2], std::size_t blockBytes) {
  PageBuffer in(blockBytes);
  std::vector<MatchedPart> written;
  for (int current = 0;; current ^= 1) {
    const std::int64_t offset = bytesIn_;
    walk.startReading(in.data(), blockBytes / PIXEL_BYTES, offset / PIXEL_BYTES, out[current].data());
    writeParts(written);
    written = walk.finish();
    // What was read ends with the first part that found the input's end;
    // parts after it, which a file growing meanwhile may have given bytes,
    // read past a gap and are dropped.
    std::size_t got = 0;
    std::size_t taken = 0;
    while (taken < written.size()) {
      got += written[taken].bytesRead;
      if (written[taken++].foundEnd) break;
    }
    written.resize(taken);
    countBlock((got + PIXEL_BYTES - 1) / PIXEL_BYTES, written);
    // A file's length is asked afresh, so one that grows is read to its new end.
    if (got < blockBytes || offset + static_cast<std::int64_t>(got) >= source_->length().value_or(0)) break;
    display_.paintIfDue();
  }
  writeParts(written);
}

// Block k is matched while block k - 1's indices are written and block
// k + 1 is read.
void ConversionDriver::convertBlocksReadInOrder(ParallelWalk& walk, PageBuffer (&out)[2], std::size_t blockBytes) {
  PageBuffer in[2] = {PageBuffer(blockBytes), PageBuffer(blockBytes)};
  std::vector<MatchedPart> written;
  std::size_t got = readFully(*source_, {in[0].data(), blockBytes});
  for (int current = 0;; current ^= 1) {
    const bool last = got < blockBytes || source_->atEnd();
    const std::size_t pixels = completePixels(in[current].data(), got);
    walk.start(in[current].data(), pixels, bytesIn_ / PIXEL_BYTES, out[current].data());
    writeParts(written);
    const std::size_t next = last ? 0 : readFully(*source_, {in[current ^ 1].data(), blockBytes});
    written = walk.finish();
    countBlock(pixels, written);
    if (last) break;
    display_.paintIfDue();
    got = next;
  }
  writeParts(written);
}

void ConversionDriver::countBlock(std::size_t pixels, const std::vector<MatchedPart>& parts) {
  bytesIn_ += static_cast<std::int64_t>(PIXEL_BYTES * pixels);
  std::int64_t converted = bytesWritten_;
  for (const MatchedPart& part : parts) converted += static_cast<std::int64_t>(part.indices.size());
  display_.updateCounters(bytesIn_, converted);
}

void ConversionDriver::writeParts(const std::vector<MatchedPart>& parts) {
  for (const MatchedPart& part : parts) writeIndices(part.indices);
}

void ConversionDriver::writeIndices(std::span<const std::uint8_t> indices) {
  sink_->write(indices);
  bytesWritten_ += static_cast<std::int64_t>(indices.size());
}

}  // namespace ombrett
