/*
 * Picks the reader for an input from its first bytes and the writer for an output from its name's
 * extension, and turns away sizes and layouts that a format cannot hold. On the way in,
 * openPixelSource gives a source, whose own width and length pictureWidth and withHeight weigh
 * against what the user gave. On the way out, openIndexSink derives the height from width and
 * length, makes the format's sink and, where indices are not a plain byte each, puts a packing or
 * paging sink in front of it. Nothing is kept between calls; a refusal is thrown as an Error
 * naming the input or output.
 */
#include "formats.h"

#include <algorithm>

#include "bmp_sink.h"
#include "c_source_sink.h"
#include "errors.h"
#include "gif_sink.h"
#include "index_packing.h"
#include "jpeg_source.h"
#include "png_sink.h"
#include "png_source.h"
#include "ppm_source.h"
#include "unread_pictures.h"

namespace ombrett {

std::unique_ptr<PixelSource> openPixelSource(Files& files, Channel channel, const std::string& shown,
                                             const std::function<void(const std::string&)>& warn,
                                             std::uint64_t mostPixels, const AlphaUse& alpha) {
  // The first bytes tell the format; the raw source then hands them on.
  std::vector<std::uint8_t> start(SIGNATURE_BYTES);
  // What this reader takes is gone from the channel, and a pipe cannot be rewound, so the bytes in
  // start must reach whichever source is opened below.
  RawSource head(files, channel);
  // Cut to what was really read: an input shorter than a signature, or empty, must not be judged
  // by the zeros left in the buffer.
  start.resize(readFully(head, start));
  if (const std::optional<std::string> kind = unreadPictureKind(start)) throw Error(unreadPictureMessage(*kind, shown));
  // The size test has to come first, since std::equal reads as many bytes of start as the
  // signature has.
  const bool png = start.size() >= sizeof PNG_SIGNATURE &&
                   std::equal(std::begin(PNG_SIGNATURE), std::end(PNG_SIGNATURE), start.begin());
  const bool jpeg = isJpeg(start);
  const bool ppm = isPpm(start);
  // All the tests on start are made above this line because the move empties it.
  auto raw = std::make_unique<RawSource>(files, channel, std::move(start));
  if (png) return std::make_unique<PngSource>(std::move(raw), shown, warn, mostPixels, alpha);
  if (jpeg) return std::make_unique<JpegSource>(std::move(raw), shown, warn, mostPixels);
  if (ppm) return std::make_unique<PpmSource>(std::move(raw), shown, mostPixels);
  // Whatever matches no signature is taken as raw pixels; mostPixels, warn and alpha play no part
  // for it here.
  return raw;
}

namespace {

// A name's extension, from its last dot on, in lower case; "" for none.
std::string extensionOf(const std::string& name) {
  // With no dot, substr starts at the very end and gives an empty string. The dot is sought in the
  // whole path, so out.d/file gives ".d/file", which equals none of the extensions compared below.
  std::string lower = name.substr(name.find_last_of('.') == std::string::npos ? name.size() : name.find_last_of('.'));
  // Only A to Z are changed, whatever the locale, so ".PNG" and ".Png" both become ".png".
  for (char& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return lower;
}

}  // namespace

OutputFormat outputFormatOf(const std::string& name) {
  const std::string lower = extensionOf(name);
  if (lower == ".png") return OutputFormat::INDEXED_PNG;
  if (lower == ".h" || lower == ".c") return OutputFormat::C_SOURCE;
  if (lower == ".gif") return OutputFormat::GIF;
  if (lower == ".bmp" || lower == ".dib") return OutputFormat::BMP;
  // An unknown extension is no error here: photo.jpg comes out as RAW too, and it is
  // refuseUnwrittenPicture that turns such a name away.
  return OutputFormat::RAW;
}

void refuseUnwrittenPicture(const std::string& name) {
  if (const std::optional<std::string> kind = unwrittenPictureKind(extensionOf(name))) {
    throw Error(unwrittenPictureMessage(*kind, name));
  }
}

std::optional<OutputType> outputTypeNamed(const std::string& name) {
  for (const OutputType& type : OUTPUT_TYPES) {
    // The match is exact, unlike that of an extension: "png" is found, "PNG" is not.
    if (name == type.name) return type;
  }
  return std::nullopt;
}

std::string outputTypeNames() {
  std::string names;
  const std::size_t count = std::size(OUTPUT_TYPES);
  for (std::size_t at = 0; at < count; ++at) {
    // The last name is joined by "or", those before it by commas: "idx, png, h, c, gif or bmp".
    if (at > 0) names += at + 1 == count ? " or " : ", ";
    names += OUTPUT_TYPES[at].name;
  }
  return names;
}

std::string outputNameFor(const std::string& input, const std::string& folder, const OutputType& type) {
  const std::size_t slash = input.rfind('/');
  std::string file = slash == std::string::npos ? input : input.substr(slash + 1);
  const std::size_t dot = file.rfind('.');
  // A dot at position 0 begins a hidden file's name, not an extension, so .photo stays whole. For
  // in/a.b.png, folder out and type gif, a.b is left and the result is out/a.b.gif. Inputs that
  // differ only in folder or extension get the same output name.
  if (dot != std::string::npos && dot > 0) file.erase(dot);
  std::string output = folder;
  if (!output.empty() && output.back() != '/') output += '/';
  return output + file + type.extension;
}

bool needsOneIndexAPixel(OutputFormat format, const IndexLayout& layout) {
  return format != OutputFormat::RAW || !indicesAsTheyCome(layout);
}

std::string outputDescription(OutputFormat format, int bits) {
  switch (format) {
    case OutputFormat::INDEXED_PNG:
      return "the indexed PNG";
    case OutputFormat::C_SOURCE:
      return "the C source";
    case OutputFormat::GIF:
      return "the GIF";
    case OutputFormat::BMP:
      return "the BMP";
    case OutputFormat::RAW:
      break;
  }
  return bits != 8 ? "the packed indices" : "the output";
}

std::optional<int> pictureWidth(PixelSource& source, std::optional<int> given, const std::string& shown) {
  const std::optional<int> own = source.width();
  if (own && given && *own != *given) {
    throw Error("cannot convert " + shown + ": it is " + std::to_string(*own) + " pixels wide, not " +
                std::to_string(*given) + " as --width says");
  }
  // From here on the width is the user's alone, for an input that states none, so it can only be
  // held against the row limit and the length.
  if (own || !given) return own;
  const std::string cannot = "cannot convert " + shown + ": the width " + std::to_string(*given);
  if (static_cast<std::uint32_t>(*given) > MOST_ROW_PIXELS) {
    throw Error(cannot + " is more than the " + std::to_string(MOST_ROW_PIXELS) + " pixels a row may have");
  }
  const std::optional<std::int64_t> length = source.length();
  // The division rounds up, so a cut-off last pixel counts as a pixel: one byte past two whole
  // pixels makes three. An input of unknown length passes unchecked.
  if (length && *given > (*length + PIXEL_BYTES - 1) / PIXEL_BYTES) {
    throw Error(cannot + " is more than the picture's " + std::to_string((*length + PIXEL_BYTES - 1) / PIXEL_BYTES) +
                " pixels");
  }
  return given;
}

std::unique_ptr<PixelSource> withHeight(std::unique_ptr<PixelSource> source, std::optional<int> width,
                                        std::optional<int> height, const std::string& shown) {
  if (!height) return source;
  const std::string cannot = "cannot convert " + shown + ": ";
  if (!width) throw Error(cannot + "--height needs the picture's width (--width)");
  // Multiplied in 64 bits: 65536 x 65536 is 4294967296, which 32 bits cannot hold.
  const std::uint64_t pixels = std::uint64_t(*width) * static_cast<std::uint64_t>(*height);
  const std::string size = std::to_string(*width) + " x " + std::to_string(*height);
  const std::optional<std::int64_t> length = source->length();
  // With no length to compare, the count can only be enforced while reading, so the source is
  // wrapped in one that knows how many pixels to expect.
  if (!length) return std::make_unique<SizedSource>(std::move(source), pixels, size, shown);
  const auto own = static_cast<std::uint64_t>((*length + PIXEL_BYTES - 1) / PIXEL_BYTES);
  if (own != pixels) {
    throw Error(cannot + "it has " + std::to_string(own) + " pixels, not the " + std::to_string(pixels) + " of " +
                size + " that --height gives");
  }
  return source;
}

namespace {

// The rows of a picture of `width` that the input's length gives.
std::uint32_t pictureHeight(const std::string& cannot, std::optional<int> width, std::optional<std::int64_t> length) {
  if (!width) throw Error(cannot + "it needs the picture's width (--width)");
  if (!length) throw Error(cannot + "the input's length is not known before it ends");
  const std::int64_t pixels = (*length + PIXEL_BYTES - 1) / PIXEL_BYTES;
  // Zero needs its own test, as 0 leaves no remainder for any width and would pass as a picture
  // without rows. Twelve pixels at width 4 make 3 rows; at width 5 they are refused.
  if (pixels == 0 || pixels % *width != 0) {
    throw Error(cannot + "the width " + std::to_string(*width) + " does not divide the picture's " +
                std::to_string(pixels) + " pixels");
  }
  const std::int64_t height = pixels / *width;
  // Compared while still 64 bits wide, so that the narrowing below cannot cut a huge height down
  // to a plausible one.
  if (height > MOST_PICTURE_SIDE) {
    throw Error(cannot + "its " + std::to_string(height) + " rows are more than the " +
                std::to_string(MOST_PICTURE_SIDE) + " a PNG picture may have");
  }
  return static_cast<std::uint32_t>(height);
}

// Takes over the sink and gives back the one to write to: the same sink for plain indices,
// otherwise a wrapper that owns it and passes it the laid-out bytes.
std::unique_ptr<IndexSink> arranged(std::unique_ptr<IndexSink> sink, const IndexLayout& layout, int width,
                                    const std::string& shown) {
  if (indicesAsTheyCome(layout)) return sink;
  const auto across = static_cast<std::uint32_t>(width);
  if (layout.arrangement == Arrangement::PAGES)
    return std::make_unique<PageSink>(std::move(sink), layout, across, shown);
  return std::make_unique<PackingSink>(std::move(sink), layout, across, shown);
}

std::unique_ptr<IndexSink> gifSink(const std::string& cannot, Files& files, Channel channel, const Palette& palette,
                                   std::uint32_t width, std::uint32_t height, const IndexLayout& layout,
                                   const std::string& shown) {
  if (width > MOST_GIF_SIDE || height > MOST_GIF_SIDE) {
    throw Error(cannot + "a picture of " + std::to_string(width) + " x " + std::to_string(height) +
                " pixels is more than the " + std::to_string(MOST_GIF_SIDE) + " columns and rows a GIF may have");
  }
  // Not passed through arranged, even for fewer than 8 bits: the GIF sink wants a byte a pixel,
  // and gets the bits as a number only.
  return std::make_unique<GifSink>(files, channel, palette, width, height, layout.bits, shown);
}

std::unique_ptr<IndexSink> bmpSink(const std::string& cannot, Files& files, Channel channel, const Palette& palette,
                                   std::uint32_t width, std::uint32_t height, IndexLayout layout,
                                   const std::string& shown) {
  if (layout.bits == 2) throw Error(cannot + "a BMP takes 1, 4 or 8 bits an index, not 2");
  // Without a depth from the user, the palette's size decides it. This must precede the size check
  // and the making of both sinks, which have to agree on the bits; layout is taken by value so
  // that it can be changed here.
  if (!layout.bitsGiven) layout.bits = bmpBitsFor(palette.entries);
  const std::uint64_t bytes = bmpFileBytes(width, height, layout.bits, palette.entries);
  if (bytes > MOST_BMP_BYTES) {
    throw Error(cannot + "its " + std::to_string(bytes) + " bytes are more than the " + std::to_string(MOST_BMP_BYTES) +
                " a BMP file may have");
  }
  return arranged(std::make_unique<BmpSink>(files, channel, palette, width, height, layout.bits, shown), layout,
                  static_cast<int>(width), shown);
}

}  // namespace

std::unique_ptr<IndexSink> openIndexSink(const SinkRequest& request, Files& files, Threads& threads) {
  // The names bind by position, not by name, so this list must follow the order of SinkRequest's
  // members.
  const auto& [format, channel, shown, palette, width, length, layout, encoding, header] = request;
  const std::string cannot = "cannot write " + outputDescription(format, layout.bits) + " " + shown + ": ";
  // Checked before a sink is made, since making one can already write: CSourceSink writes a .c's
  // header at once.
  if (const std::optional<std::string> problem = layoutProblem(format, layout)) throw Error(cannot + *problem);
  if (format == OutputFormat::RAW) {
    if (!indicesAsTheyCome(layout) && !width) throw Error(cannot + "it needs the picture's width (--width)");
    // The 0 for a missing width is never used: the check above lets it through only for plain
    // indices, for which arranged returns before it looks at the width.
    return arranged(std::make_unique<RawSink>(files, channel), layout, width.value_or(0), shown);
  }
  const std::uint32_t height = pictureHeight(cannot, width, length);
  // The width can be dereferenced from here on because pictureHeight has thrown if there was none.
  const auto across = static_cast<std::uint32_t>(*width);
  switch (format) {
    case OutputFormat::C_SOURCE:
      return arranged(std::make_unique<CSourceSink>(files, channel, palette, layout, across, height, shown, header),
                      layout, *width, shown);
    case OutputFormat::GIF:
      return gifSink(cannot, files, channel, palette, across, height, layout, shown);
    case OutputFormat::BMP:
      // The BMP is arranged inside bmpSink, as the layout may get its bits only there.
      return bmpSink(cannot, files, channel, palette, across, height, layout, shown);
    // RAW has returned above and is listed only to complete the enumerators; the PNG's sink is
    // made after the switch.
    case OutputFormat::INDEXED_PNG:
    case OutputFormat::RAW:
      break;
  }
  return arranged(
      std::make_unique<PngSink>(files, channel, palette, across, height, shown, threads, encoding, layout.bits), layout,
      *width, shown);
}

// The text returned is the end of a sentence, which openIndexSink puts after its "cannot write".
// The bits are not judged here; bmpSink itself refuses 2 for a BMP.
std::optional<std::string> layoutProblem(OutputFormat format, const IndexLayout& layout) {
  if (format == OutputFormat::GIF) {
    // Its compressor takes a byte a pixel, in rows, whatever the table's size.
    if (layout.arrangement == Arrangement::ROWS && layout.bitOrder == BitOrder::MSB && layout.rowAlign == 1) {
      return std::nullopt;
    }
    return "a GIF is stored in rows of a byte a pixel, not laid out by --layout, --bit-order or --row-align";
  }
  // Raw indices and C source are bytes with no row format of their own, so they take every layout.
  if (format != OutputFormat::INDEXED_PNG && format != OutputFormat::BMP) return std::nullopt;
  // A PNG's and a BMP's rows are their format's: packed from the most
  // significant bit, padded to a byte (a BMP's to 4) and no further.
  const std::string picture = format == OutputFormat::BMP ? "a BMP" : "a PNG";
  if (layout.arrangement == Arrangement::PAGES) return picture + " is stored in rows, not in --layout=pages";
  if (layout.bitOrder == BitOrder::LSB) {
    return picture + " packs its pixels from the most significant bit, not --bit-order=lsb";
  }
  if (layout.rowAlign != 1) {
    return picture + "'s rows are padded to " + (format == OutputFormat::BMP ? "4 bytes" : "a byte") +
           " and no further, not --row-align";
  }
  return std::nullopt;
}

}  // namespace ombrett
