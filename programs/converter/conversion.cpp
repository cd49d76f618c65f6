#include "conversion.h"

#include <algorithm>
#include <memory>
#include <new>
#include <optional>

#include "batch_palette.h"
#include "c_source_sink.h"
#include "console_palette.h"
#include "direct_binary_search.h"
#include "dither.h"
#include "engine.h"
#include "error_diffusion.h"
#include "errors.h"
#include "formats.h"
#include "interruption.h"
#include "levels_matcher.h"
#include "matching.h"
#include "palette_export.h"
#include "palette_files.h"
#include "text.h"
#include "threaded_diffusion.h"
#include "tile_outputs.h"
#include "transparency.h"

namespace ombrett {
namespace {

// Whether `dither` moves the pixels before they are matched (error
// diffusion, the search) rather than in the matching.
bool movesPixels(Dither dither) { return diffusesError(dither) || dither == Dither::SEARCH; }

// The input as messages name it.
std::string inputShownAs(const Endpoint& input) { return input.standardStream ? "standard input" : quoted(input.name); }

}  // namespace

class Conversion::Run {
 public:
  Run(const Services& services, const RunView& view, const ConversionRequest& request)
      : services_(services),
        files_(services.files),
        view_(view),
        request_(request),
        inputShown_(request.input ? inputShownAs(*request.input) : "") {}
  void open();
  void convert(Threads& threads);
  // The input as messages name it, once it is known (from the start on the
  // command line), taken for the message of a run out of memory.
  std::string takeInputShown() { return std::move(inputShown_); }
  const Palette& palette() const { return palette_; }
  Spread spread() const { return spread_; }
  // The threads the run is spread over: its matching's, or one.
  int threadCount() const { return spread_ == Spread::THREADS ? tuning_.threads : 1; }
  // What the picture's rows take while it is converted: its decoding's, and
  // those of error diffusion.
  std::size_t heldBytes() const;

 private:
  void openFiles();
  void openInput(const Endpoint& input);
  void openOutput(const Endpoint& output);
  // The output named, the interruption's messages told what it does.
  void openNamedOutput(const std::string& name);
  // The tiles' data as the output, and the files beside it.
  void openTileOutputs(const Endpoint& output);
  // The palette rounded to the colours the console's form shows, so that
  // the matching picks among them.
  void roundPalette();
  // The output's sink, an indexed PNG compressed on `compressing` threads.
  std::unique_ptr<IndexSink> openSink(Threads& threads, int compressing);
  // The header beside a .c output, opened as a second output.
  void openHeader(const std::string& output);
  void refusePaletteOutputOver(const char* role, const std::string& name) const;
  // Once the input's header is read: whether the picture keeps its indices,
  // and with --palette=input its colour map as the palette; where it does
  // not, what transparency asks and whether the palette gives it.
  void chooseMatching();
  // Whether the palette gives what the run needs; `transparency`: the run
  // has transparent pixels to give their entry.
  void checkPalette(bool transparency) const;
  // How a picture whose pixels carry alpha hands it on.
  AlphaUse alphaUse();
  // The dithering the run does, told and checked once: none for kept
  // indices, and none without the picture's width.
  Dither checkDither();
  // The matching, built with all that the run asks of it.
  MatchingSetup matchingSetup(Threads& threads, Dither dither) const;
  // The input's pixels moved before they are matched, by error diffusion
  // or the search (which takes `threads`); error diffusion on threads of
  // its own where the picture has `count` of `threads`.
  PixelSource& moved(Threads& threads, int count);
  // The sink, the indices of transparent pixels made the transparent entry
  // on the way where they are marked.
  std::unique_ptr<IndexSink> transparent(std::unique_ptr<IndexSink> sink);
  void checkExact() const;
  // The layout asked for, the C arrays named for the output where unnamed.
  IndexLayout layout() const;

  const Services services_;
  Files& files_;
  const RunView view_;
  const ConversionRequest request_;
  std::string inputShown_;
  std::string outputShown_;
  std::string outputName_;  // as given, for the C source's name
  std::optional<CHeader> header_;
  std::optional<TileOutputs> tiles_;
  OutputFormat format_ = OutputFormat::RAW;
  Palette palette_;
  std::optional<KeptIndices> kept_;
  // By levels, the matcher the palette is checked by and matched with:
  // the run's own, or a batch's for every picture.
  std::optional<LevelsMatcher> ownLevels_;
  const LevelsMatcher* levels_ = nullptr;
  std::optional<Matching> matching_;
  std::unique_ptr<PixelSource> source_;
  std::unique_ptr<PixelSource> dithered_;
  std::optional<int> width_;  // from the picture, or as given
  std::optional<std::int64_t> length_;
  Tuning tuning_;
  Spread spread_ = Spread::ONE_THREAD;
  // Transparency, decided once for the run: whether the source marks its
  // transparent pixels, whether a colour key marks some, and whether marks
  // go from the source's side to the sink's.
  bool sourceMarks_ = false;
  std::optional<Colour> key_;
  bool marking_ = false;
  TransparencyMarks marks_;
};

void Conversion::Run::open() {
  openFiles();
  source_ = openPixelSource(
      files_, INPUT_CHANNEL, inputShown_,
      [&console = services_.warnings](const std::string& text) { console.warn(text); }, request_.mostPixels,
      alphaUse());
  width_ = pictureWidth(*source_, request_.width, inputShown_);
  source_ = withHeight(std::move(source_), width_, request_.height, inputShown_);
  chooseMatching();
  if (tiles_) source_ = tiles_->recording(std::move(source_), kept_.has_value());
  length_ = source_->length();
  // Kept indices cost no more than levels do.
  tuning_ = kept_ ? request_.tuning : request_.tuning.forMatching(request_.match);
  spread_ = tuning_.onThreads(length_) ? Spread::THREADS : Spread::ONE_THREAD;
}

void Conversion::Run::convert(Threads& threads) {
  // A picture that decodes in parts does so on as many threads as match.
  if (spread_ == Spread::THREADS) decodeOn(*source_, threads, tuning_.threads, tuning_.jpegStripBytes);
  source_->begin();
  const Dither dither = checkDither();
  const Matching& matching = matching_.emplace(palette_, matchingSetup(threads, dither));
  PixelSource& pixels = movesPixels(dither) ? moved(threads, threadCount()) : *source_;
  // An indexed PNG is compressed on threads where the engine matches on
  // threads too: a small picture starts none for it.
  const std::unique_ptr<IndexSink> sink =
      transparent(openSink(threads, spread_ == Spread::THREADS ? tuning_.compressingThreads() : 1));
  view_.progress.printLabels(request_.dialogue() ? Labels::AFTER_PROMPTS : Labels::FIRST);
  Engine engine(threads, tuning_, spread_, matching.function(), matching.mostMatches(), view_.progress);
  engine.run(pixels, *sink);
  checkExact();
  view_.progress.finish();
  files_.closeChannels();
  if (tiles_) tiles_->tellSummary();
}

std::unique_ptr<IndexSink> Conversion::Run::openSink(Threads& threads, int compressing) {
  if (tiles_) {
    if (!width_) throw Error("cannot cut " + inputShown_ + " into tiles: it needs the picture's width (--width)");
    return tiles_->sink(palette_, static_cast<std::uint32_t>(*width_), length_, threads);
  }
  const SinkRequest output{.format = format_,
                           .channel = OUTPUT_CHANNEL,
                           .shown = outputShown_,
                           .palette = palette_,
                           .width = width_,
                           .length = length_,
                           .layout = layout(),
                           .encoding = {request_.pngLevel, compressing, tuning_.pngBlockBytes},
                           .header = header_};
  return openIndexSink(output, files_, threads);
}

void Conversion::Run::roundPalette() {
  if (request_.tiles && request_.tiles->palette) roundToForm(palette_, *request_.tiles->palette);
}

void Conversion::Run::openFiles() {
  if (request_.dialogue()) {
    Dialogue& dialogue = *view_.dialogue;
    dialogue.showBanner();
    // "-" typed at a prompt is the name of a file.
    openInput(Endpoint{dialogue.askInput()});
    const Endpoint output{dialogue.askOutput()};
    refuseUnwrittenPicture(output.name);
    openOutput(output);
  } else {
    // A kind of picture that is not written is refused before any file is opened.
    refuseUnwrittenPicture(request_.output->name);
    openInput(*request_.input);
    openOutput(*request_.output);
  }
  if (request_.paletteFromInput) return;
  // A batch's palette is read, and rounded, once for all its pictures.
  if (request_.batchPalette != nullptr) {
    palette_ = request_.batchPalette->palette();
  } else {
    palette_ = readRequestedPalette(files_, request_);
    roundPalette();
  }
  refusePaletteOutputOver("palette", request_.paletteName);
}

void Conversion::Run::openInput(const Endpoint& input) {
  inputShown_ = inputShownAs(input);
  if (input.standardStream) {
    files_.openStandardInput(INPUT_CHANNEL);
  } else {
    files_.openInput(input.name, INPUT_CHANNEL);
    refusePaletteOutputOver("input", input.name);
  }
}

// The palette file, written once the output is complete, may replace none
// of the run's files: refused before anything is written.
void Conversion::Run::refusePaletteOutputOver(const char* role, const std::string& name) const {
  if (request_.paletteOutput) ombrett::refusePaletteOutputOver(files_, request_, name, role);
}

void Conversion::Run::openOutput(const Endpoint& output) {
  const std::string converting = "while converting " + inputShown_;
  if (output.standardStream && request_.tiles) {
    throw Error("cannot write tiles to standard output: --tiles writes its map beside the output, so name it");
  }
  if (output.standardStream) {
    outputShown_ = "standard output";
    format_ = request_.standardOutputFormat;
    files_.openStandardOutput(OUTPUT_CHANNEL);
    interruption::setMessages(converting + " into standard output");
    return;
  }
  refusePaletteOutputOver("output", output.name);
  outputShown_ = quoted(output.name);
  outputName_ = output.name;
  if (request_.tiles) {
    openTileOutputs(output);
    return;
  }
  format_ = outputFormatOf(output.name);
  if (const std::optional<std::string> problem = layoutProblem(format_, request_.layout)) {
    throw Error("cannot write " + outputDescription(format_, request_.layout.bits) + " " + outputShown_ + ": " +
                *problem);
  }
  openNamedOutput(output.name);
  openHeader(output.name);
}

void Conversion::Run::openNamedOutput(const std::string& name) {
  const std::string converting = "while converting " + inputShown_;
  const std::string complete = "after converting " + inputShown_ + "; " + outputShown_ + " is complete";
  switch (files_.openOutput(name, OUTPUT_CHANNEL)) {
    case OutputKind::STREAM:
      interruption::setMessages(converting + " into " + outputShown_);
      break;
    case OutputKind::NEW_FILE:
      interruption::setMessages(converting + "; no file " + outputShown_ + " was made", complete);
      break;
    case OutputKind::REPLACED_FILE:
      interruption::setMessages(converting + "; " + outputShown_ + " is left as it was", complete);
      break;
  }
}

void Conversion::Run::openTileOutputs(const Endpoint& output) {
  openNamedOutput(output.name);
  tiles_.emplace(services_, request_, output.name);
}

void Conversion::Run::openHeader(const std::string& output) {
  const std::optional<std::string> name = headerBeside(output);
  if (!name) return;
  refusePaletteOutputOver("output", *name);
  const std::string included = name->substr(name->find_last_of('/') + 1);
  if (const std::optional<std::string> problem = includeProblem(included)) {
    throw Error("cannot write output " + quoted(*name) + ", the header of " + outputShown_ + ": its name " + *problem);
  }
  files_.openOutput(*name, HEADER_CHANNEL);
  header_ = CHeader{HEADER_CHANNEL, included};
}

AlphaUse Conversion::Run::alphaUse() {
  AlphaUse alpha;
  alpha.threshold = request_.alphaThreshold;
  if (const std::optional<int> entry = palette_.transparent) {
    alpha.marks = &marks_;
    std::copy_n(palette_.colours.begin() + std::ptrdiff_t{3} * *entry, 3, alpha.colour.begin());
  }
  return alpha;
}

std::unique_ptr<IndexSink> Conversion::Run::transparent(std::unique_ptr<IndexSink> sink) {
  if (!marking_) return sink;
  return std::make_unique<TransparentSink>(std::move(sink), marks_, *palette_.transparent);
}

void Conversion::Run::chooseMatching() {
  const std::optional<Palette> colourMap = source_->colourMap();
  if (request_.paletteFromInput) {
    if (!colourMap) {
      throw Error("cannot convert " + inputShown_ +
                  ": --palette=input needs an indexed PNG, its colour map the palette");
    }
    palette_ = *colourMap;
    nameTransparentEntry(palette_, request_);
    roundPalette();
  }
  // Kept indices say themselves which pixels are transparent.
  if (colourMap) kept_ = KeptIndices::decide(*colourMap, palette_, request_.strict);
  if (kept_) {
    source_->handOutIndices();
    return;
  }
  if (request_.match == MatchKind::LEVELS) {
    // A batch's palette has its levels matcher made once for every picture.
    const BatchPalette* shared = request_.paletteFromInput ? nullptr : request_.batchPalette;
    levels_ = shared != nullptr ? shared->levels() : &ownLevels_.emplace(palette_);
  }
  sourceMarks_ = source_->carriesAlpha() && palette_.transparent;
  key_ = request_.transparentColour;
  checkPalette(sourceMarks_ || key_);
}

void Conversion::Run::checkPalette(bool transparency) const {
  const LevelsMatcher* levels = levels_;
  if (levels == nullptr) return;  // the nearest entry takes any palette
  const int none = levels->levelsWithoutEntry();
  const int several = levels->levelsWithSeveral();
  if (none == 0 && several == 0) return;
  const std::string gives = "palette " + quoted(request_.paletteName) + " gives " + std::to_string(none) +
                            " colour levels no entry and " + std::to_string(several) + " several";
  // A picture needs one index a pixel, and so does dithering, which carries
  // the difference to the one entry chosen; raw indices are what they are.
  if (request_.tiles || needsOneIndexAPixel(format_, request_.layout)) {
    throw Error("cannot write " + outputDescription(format_, request_.layout.bits) + " " + outputShown_ + ": " + gives);
  }
  if (request_.dither != Dither::NONE) throw Error("cannot dither: " + gives);
  // A transparent pixel's index takes the place of its one index.
  if (transparency) {
    throw Error("cannot give the transparent pixels of " + inputShown_ + " their entry: " + gives +
                ", and each pixel needs one (--match=rgb takes the nearest entry)");
  }
  services_.warnings.warn(gives +
                          ", so the output will not have one byte a pixel (--match=rgb takes the nearest entry)");
}

Dither Conversion::Run::checkDither() {
  marking_ = sourceMarks_;
  if (request_.dither == Dither::NONE) return Dither::NONE;
  // An index kept is the picture's own: there is no colour to spread.
  if (kept_) {
    services_.warnings.warn("input " + inputShown_ +
                            " keeps its indices (its colour map is the palette's), so --dither does nothing to it");
    return Dither::NONE;
  }
  if (!width_) throw Error("cannot dither " + inputShown_ + ": it needs the picture's width (--width)");
  return request_.dither;
}

MatchingSetup Conversion::Run::matchingSetup(Threads& threads, Dither dither) const {
  MatchingSetup setup;
  setup.kind = request_.match;
  setup.levels = levels_;
  setup.kept = kept_;
  setup.strict = request_.strict;
  // Ordered dithering happens in the matching itself; error diffusion, which
  // goes pixel after pixel, moves the pixels before they are matched.
  if (!movesPixels(dither)) {
    setup.dither = dither;
    setup.width = width_.value_or(0);
    setup.matrix = request_.ditherMatrix;
    setup.planSize = request_.planSize;
    // Error diffusion marks the colour key's pixels itself; else the
    // matching gives them their entry, on whichever thread it runs.
    if (key_) {
      setup.key = key_;
      setup.keyEntry = *palette_.transparent;
    }
  }
  // The nearest entry's cells are the palette's, as costly for a small
  // picture as for a large one: they are made on threads for any.
  setup.threads = &threads;
  setup.threadCount = request_.tuning.threads;
  setup.pixels = length_ ? std::optional(*length_ / PIXEL_BYTES) : std::nullopt;
  setup.shared = request_.sharedMatchers;
  return setup;
}

PixelSource& Conversion::Run::moved(Threads& threads, int count) {
  DiffusedTransparency transparency;
  if (sourceMarks_ || key_) {
    marking_ = true;
    transparency = {&marks_, sourceMarks_, key_};
  }
  if (request_.dither == Dither::SEARCH) {
    dithered_ = std::make_unique<SearchSource>(*source_, *width_, palette_, matching_->choice(), request_.viewingPpd,
                                               transparency, spreadOver(threads, request_.tuning.threads));
    return *dithered_;
  }
  // A picture matched on threads is diffused off the decoding thread.
  if (count > 1 && ThreadedDiffusionSource::takes(request_.dither, *width_)) {
    dithered_ = std::make_unique<ThreadedDiffusionSource>(
        *source_, *width_, palette_, matching_->choice(), request_.dither, request_.diffusion, request_.match,
        transparency, threads, ThreadedDiffusionSource::threadsFor(*width_, request_.diffusion, count));
    return *dithered_;
  }
  dithered_ = std::make_unique<ErrorDiffusionSource>(*source_, *width_, palette_, matching_->choice(), request_.dither,
                                                     request_.diffusion, request_.match, transparency);
  return *dithered_;
}

std::size_t Conversion::Run::heldBytes() const {
  const int count = threadCount();
  const bool searched = request_.dither == Dither::SEARCH && width_;
  const std::size_t search = searched ? SearchSource::heldBytes(*width_, request_.viewingPpd) : 0;
  if (!diffusesError(request_.dither) || !width_) return source_->decodingBytes() + search;
  const std::size_t diffused =
      count > 1 && ThreadedDiffusionSource::takes(request_.dither, *width_)
          ? ThreadedDiffusionSource::heldBytes(*width_, request_.diffusion,
                                               ThreadedDiffusionSource::threadsFor(*width_, request_.diffusion, count))
          : ErrorDiffusionSource::heldBytes(*width_, request_.dither, request_.diffusion.map);
  return source_->decodingBytes() + diffused + search;
}

// Where every pixel must be exact, one that was not fails the run before
// the output is put in place.
void Conversion::Run::checkExact() const {
  if (const std::optional<std::string> problem = matching_->inexact(width_)) {
    throw Error("cannot convert " + inputShown_ + " exactly: " + *problem);
  }
}

IndexLayout Conversion::Run::layout() const {
  IndexLayout layout = request_.layout;
  if (layout.cName.empty()) layout.cName = cIdentifierOf(outputName_);
  if (layout.arrangement == Arrangement::PAGES) layout.bits = 1;
  // An indexed PNG takes the fewest bits that name every entry, as other
  // PNG writers do: the same indices in a smaller file.
  if (format_ == OutputFormat::INDEXED_PNG && !layout.bitsGiven) {
    layout.bits = 1;
    while (1 << layout.bits < palette_.entries) layout.bits *= 2;
  }
  return layout;
}

Conversion::Conversion(const Services& services, const RunView& view, const ConversionRequest& request)
    : run_(std::make_unique<Run>(services, view, request)) {}

Conversion::~Conversion() = default;

void Conversion::open() {
  step([this] { run_->open(); });
}

Spread Conversion::spread() const { return run_->spread(); }

std::size_t Conversion::heldBytes() const { return run_->heldBytes(); }

Palette Conversion::run(Threads& threads) {
  step([this, &threads] { run_->convert(threads); });
  return run_->palette();
}

void Conversion::step(const std::function<void()>& work) {
  try {
    work();
  } catch (const std::bad_alloc&) {
    std::string input = run_->takeInputShown();
    // Told once the run's memory is given back, since the message takes some.
    run_.reset();
    throw Error("out of memory while " + (input.empty() ? std::string("starting") : "converting " + input));
  }
}

Palette runConversion(const Services& services, const RunView& view, const ConversionRequest& request) {
  Conversion conversion(services, view, request);
  conversion.open();
  return conversion.run(services.threads);
}

}  // namespace ombrett
