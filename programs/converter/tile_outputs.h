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

#include "request.h"
#include "tile_request.h"
#include "palette_files.h"
#include "pixel_streams.h"
#include "services.h"

namespace ombrett {

// Where the tiles of an output of that name go, as --tile-output or the
// name's extension say.
TileContainer tileContainerFor(const std::string& output, const TileRequest& request);

// The name beside `output` with `extension` in place of its own.
std::string besideTiles(const std::string& output, const std::string& extension);

class TileOutputs {
 public:
  // Opens the files beside `output` (which the caller opens on
  // OUTPUT_CHANNEL), refusing any that is an input, another output or the
  // palette written back.
  TileOutputs(const Services& services, const ConversionRequest& request, const std::string& output);
  // The sink that takes the whole picture, `width` pixels a row, in the
  // palette `palette`, and at its end writes every file.
  std::unique_ptr<IndexSink> sink(const Palette& palette, std::uint32_t width, Threads& threads);

 private:
  void openBeside(const std::string& name, Channel channel);

  Services services_;
  ConversionRequest request_;
  std::string output_;
  TileContainer container_;
  std::optional<MapFormat> map_;
};

}  // namespace ombrett
