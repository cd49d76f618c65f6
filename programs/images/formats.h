// The one place that knows the formats: which source reads an input, told
// by its first bytes; which sink writes an output, told by its name; and
// what a picture's width and height may be.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "c_source_sink.h"
#include "index_layout.h"
#include "palette_files.h"
#include "pixel_streams.h"
#include "png_sink.h"
#include "threads.h"
#include "transparency.h"

namespace ombrett {

enum class OutputFormat {
  RAW,          // the indices as they come
  INDEXED_PNG,  // a picture: one index a pixel, the palette its colour map
  C_SOURCE,     // a C header: the indices and the palette as arrays
  GIF,          // a picture: the palette its colour table
  BMP,          // a picture: 1, 4 or 8 bits an index, the palette its colour table
};

// Reads the input's first bytes and opens the source of its format; `shown`
// names the input in messages.
// `warn` tells what a format's reader has to say about the input; a
// picture of more than `mostPixels` is refused; `alpha` says how a picture
// whose pixels carry alpha hands it on.
std::unique_ptr<PixelSource> openPixelSource(Files& files, Channel channel, const std::string& shown,
                                             const std::function<void(const std::string&)>& warn,
                                             std::uint64_t mostPixels, const AlphaUse& alpha = {});

// An output's format, by its name, in any case: *.png is an indexed PNG,
// *.h and *.c are C source, *.gif a GIF, *.bmp (and *.dib) a BMP.
OutputFormat outputFormatOf(const std::string& name);
// Throws Error where the output's name, in any case, asks for a kind of
// picture that is not written (*.jpg, *.ppm, *.tiff, ...).
void refuseUnwrittenPicture(const std::string& name);

// The types that name a batch's outputs (--type), each with the extension
// its outputs get; the extension tells the format, as for any output.
struct OutputType {
  const char* name;
  const char* extension;
};
inline constexpr OutputType OUTPUT_TYPES[] = {
    {"idx", ".idx"},  // raw indices
    {"png", ".png"},  // an indexed PNG
    {"h", ".h"},      // C source
    {"c", ".c"},      // C source, its header beside it
    {"gif", ".gif"},  // a GIF
    {"bmp", ".bmp"},  // an indexed BMP
};
inline constexpr const char* DEFAULT_OUTPUT_TYPE = "idx";
// The type of that name, if there is one.
std::optional<OutputType> outputTypeNamed(const std::string& name);
// "idx or png", for messages.
std::string outputTypeNames();
// The output of type `type` for `input` in `folder`: the input's file name,
// its extension (from the last dot on, a leading dot aside) replaced.
std::string outputNameFor(const std::string& input, const std::string& folder, const OutputType& type);
// True where the format, or indices laid out otherwise than a byte each as
// they come, need exactly one index for every pixel.
bool needsOneIndexAPixel(OutputFormat format, const IndexLayout& layout = {});
// The output as messages call it: "the indexed PNG", "the C source", "the
// GIF", "the BMP", "the packed indices", or "the output".
std::string outputDescription(OutputFormat format, int bits = 8);

// The picture's width: the one its format gives, else the one the user
// gave. Throws Error for a width the input cannot have.
std::optional<int> pictureWidth(PixelSource& source, std::optional<int> given, const std::string& shown);

// Why the format cannot take `layout`, if it cannot: an indexed PNG and a
// BMP are always stored in rows, packed from the most significant bit, a
// GIF a byte a pixel.
std::optional<std::string> layoutProblem(OutputFormat format, const IndexLayout& layout);

// The source of a picture of `height` rows (--height) of `width`, where one
// is given: an input of known length must be that picture, one of unknown
// length (a pipe) is then read as that picture (see SizedSource). Throws
// Error where the width is unknown or the length disagrees.
std::unique_ptr<PixelSource> withHeight(std::unique_ptr<PixelSource> source, std::optional<int> width,
                                        std::optional<int> height, const std::string& shown);

// What an output's sink is to write. A picture needs its width, and a
// length that it divides; packed, paged or padded indices need the width.
struct SinkRequest {
  OutputFormat format = OutputFormat::RAW;
  Channel channel = OUTPUT_CHANNEL;
  std::string shown;  // the output as messages name it
  const Palette& palette;
  std::optional<int> width;
  std::optional<std::int64_t> length;
  // How the indices stand (a BMP takes 1, 4 or 8 bits, packed and padded
  // as BMP packs them).
  IndexLayout layout;
  PngEncoding encoding;  // an indexed PNG's
  // Where given, C source is a .c's definitions, their header written there.
  std::optional<CHeader> header;
};

// Opens the sink that `request` asks for on `files`; an indexed PNG is
// compressed on `threads`.
std::unique_ptr<IndexSink> openIndexSink(const SinkRequest& request, Files& files, Threads& threads);

}  // namespace ombrett
