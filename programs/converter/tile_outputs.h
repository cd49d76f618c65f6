// The files of a --tiles run. The tile data goes to the output under its
// own name; beside it, its name's extension replaced, NAME.map (and
// NAME.attr where the map format has attributes), NAME.pal with
// --palette-format, and the preview where one is asked for. An output named
// *.h or *.c is instead one C source of arrays and sizes, one named *.inc,
// *.asm or *.s an assembly include (db/dw lines for RGBDS, .byte/.word for
// ca65), or as --tile-output says. Every file is opened before anything is
// converted, refused where it is an input or another output, and put in
// place as the output is, whole or not at all.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "palette_files.h"
#include "pixel_streams.h"
#include "request.h"
#include "services.h"
#include "tile_request.h"

namespace ombrett {

// Where the tiles of an output of that name go, as --tile-output or the
// name's extension say.
TileContainer tileContainerFor(const std::string& output, const TileRequest& request);

// The name beside `output` with `extension` in place of its own.
std::string besideTiles(const std::string& output, const std::string& extension);

// The files that a --tiles run writes beside `output` (the preview not
// among them), each with its channel.
std::vector<std::pair<std::string, Channel>> tileFilesBeside(const std::string& output, const TileRequest& request);

// The picture's colours kept as they are read, for the choice of
// sub-palettes: read in order, never at an offset.
class RecordingSource final : public PixelSource {
 public:
  RecordingSource(std::unique_ptr<PixelSource> source, std::vector<std::uint8_t>& recorded)
      : source_(std::move(source)), recorded_(recorded) {}
  void begin() override { source_->begin(); }
  std::size_t decodingBytes() const override { return source_->decodingBytes(); }
  std::size_t read(std::span<std::uint8_t> into) override;
  bool atEnd() override { return source_->atEnd(); }
  bool ready() override { return source_->ready(); }
  bool carriesAlpha() const override { return source_->carriesAlpha(); }
  std::optional<int> width() const override { return source_->width(); }
  std::optional<std::int64_t> length() override { return source_->length(); }
  std::optional<Palette> colourMap() const override { return source_->colourMap(); }
  void handOutIndices() override { source_->handOutIndices(); }

 private:
  std::unique_ptr<PixelSource> source_;
  std::vector<std::uint8_t>& recorded_;
};

class TileOutputs {
 public:
  // Opens the files beside `output` (which the caller opens on
  // OUTPUT_CHANNEL), refusing any that is an input, another output or the
  // palette written back.
  TileOutputs(const Services& services, const ConversionRequest& request, const std::string& output);
  // The sink that takes the whole picture, `width` pixels a row, in the
  // palette `palette`, and at its end writes every file; `length`: the
  // input's bytes, where known, to hold its indices at once.
  std::unique_ptr<IndexSink> sink(const Palette& palette, std::uint32_t width, std::optional<std::int64_t> length,
                                  Threads& threads);
  // With sub-palettes, the source whose colours they are chosen by, kept
  // as it is read; `handsOutIndices`: it gives indices of `palette` in
  // place of colours.
  std::unique_ptr<PixelSource> recording(std::unique_ptr<PixelSource> source, bool handsOutIndices);
  // The line that counts the tiles, unless quiet: once the files are in
  // place, so that a run refused at its end tells only its failure.
  void tellSummary() const;

 private:
  void openBeside(const std::string& name, Channel channel);

  Services services_;
  ConversionRequest request_;
  std::string output_;
  TileContainer container_;
  std::optional<MapFormat> map_;
  std::vector<std::uint8_t> recorded_;  // the colours, with sub-palettes
  bool recordsIndices_ = false;
  std::string summary_;  // the sink's count of the tiles
};

}  // namespace ombrett
