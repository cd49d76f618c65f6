#include "images/formats.h"

#include <algorithm>

#include "images/png_sink.h"
#include "images/png_source.h"
#include "services/errors.h"

namespace ombrett {

std::unique_ptr<PixelSource> openPixelSource(Files& files, Channel channel, const std::string& shown,
                                             const std::function<void(const std::string&)>& warn) {
  // The first bytes tell the format; the raw source then hands them on.
  std::vector<std::uint8_t> start(sizeof PNG_SIGNATURE);
  RawSource head(files, channel);
  start.resize(readFully(head, start));
  const bool png = std::equal(start.begin(), start.end(), std::begin(PNG_SIGNATURE), std::end(PNG_SIGNATURE));
  auto raw = std::make_unique<RawSource>(files, channel, std::move(start));
  if (png) return std::make_unique<PngSource>(std::move(raw), shown, warn);
  return raw;
}

OutputFormat outputFormatOf(const std::string& name) {
  if (name.size() < 4) return OutputFormat::RAW;
  std::string ending = name.substr(name.size() - 4);
  for (char& c : ending) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return ending == ".png" ? OutputFormat::INDEXED_PNG : OutputFormat::RAW;
}

std::optional<OutputType> outputTypeNamed(const std::string& name) {
  for (const OutputType& type : OUTPUT_TYPES) {
    if (name == type.name) return type;
  }
  return std::nullopt;
}

std::string outputTypeNames() {
  std::string names;
  const std::size_t count = std::size(OUTPUT_TYPES);
  for (std::size_t at = 0; at < count; ++at) {
    if (at > 0) names += at + 1 == count ? " or " : ", ";
    names += OUTPUT_TYPES[at].name;
  }
  return names;
}

std::string outputNameFor(const std::string& input, const std::string& folder, const OutputType& type) {
  const std::size_t slash = input.rfind('/');
  std::string file = slash == std::string::npos ? input : input.substr(slash + 1);
  const std::size_t dot = file.rfind('.');
  if (dot != std::string::npos && dot > 0) file.erase(dot);
  std::string output = folder;
  if (!output.empty() && output.back() != '/') output += '/';
  return output + file + type.extension;
}

bool needsOneIndexAPixel(OutputFormat format) { return format == OutputFormat::INDEXED_PNG; }

std::optional<int> pictureWidth(PixelSource& source, std::optional<int> given, const std::string& shown) {
  const std::optional<int> own = source.width();
  if (own && given && *own != *given) {
    throw Error("cannot convert " + shown + ": it is " + std::to_string(*own) + " pixels wide, not " +
                std::to_string(*given) + " as --width says");
  }
  if (own || !given) return own;
  const std::string cannot = "cannot convert " + shown + ": the width " + std::to_string(*given);
  if (static_cast<std::uint32_t>(*given) > MOST_ROW_PIXELS) {
    throw Error(cannot + " is more than the " + std::to_string(MOST_ROW_PIXELS) + " pixels a row may have");
  }
  const std::optional<std::int64_t> length = source.length();
  if (length && *given > (*length + PIXEL_BYTES - 1) / PIXEL_BYTES) {
    throw Error(cannot + " is more than the picture's " + std::to_string((*length + PIXEL_BYTES - 1) / PIXEL_BYTES) +
                " pixels");
  }
  return given;
}

std::unique_ptr<IndexSink> openIndexSink(OutputFormat format, Files& files, Channel channel, const std::string& shown,
                                         const Palette& palette, std::optional<int> width,
                                         std::optional<std::int64_t> length) {
  if (format == OutputFormat::RAW) return std::make_unique<RawSink>(files, channel);
  const std::string cannot = "cannot write the indexed PNG " + shown + ": ";
  if (!width) throw Error(cannot + "it needs the picture's width (--width)");
  if (!length) throw Error(cannot + "the input's length is not known before it ends");
  const std::int64_t pixels = (*length + PIXEL_BYTES - 1) / PIXEL_BYTES;
  if (pixels == 0 || pixels % *width != 0) {
    throw Error(cannot + "the width " + std::to_string(*width) + " does not divide the picture's " +
                std::to_string(pixels) + " pixels");
  }
  const std::int64_t height = pixels / *width;
  if (height > MOST_PICTURE_SIDE) {
    throw Error(cannot + "its " + std::to_string(height) + " rows are more than the " +
                std::to_string(MOST_PICTURE_SIDE) + " a PNG picture may have");
  }
  return std::make_unique<PngSink>(files, channel, palette, static_cast<std::uint32_t>(*width),
                                   static_cast<std::uint32_t>(height), shown);
}

}  // namespace ombrett
