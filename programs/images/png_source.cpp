#include "png_source.h"

#include <spng.h>

#include <algorithm>
#include <cstring>

#include "errors.h"

namespace ombrett {
namespace {

std::string inMiB(std::size_t bytes) { return std::to_string((bytes + (1 << 20) - 1) >> 20) + " MiB"; }

}  // namespace

PngSource::PngSource(std::unique_ptr<PixelSource> file, std::string shown, Warn warn, std::uint64_t mostPixels,
                     const AlphaUse& alpha, PngDecoding decoding)
    : file_(std::move(file)), shown_(std::move(shown)), warn_(std::move(warn)), alpha_(alpha), decoding_(decoding) {
  spng_ctx* ctx = codec_.get();
  check(codec_.readFrom(*file_));
  spng_ihdr header{};
  check(spng_get_ihdr(ctx, &header));
  width_ = header.width;
  height_ = header.height;
  checkPicturePixels(width_, height_, mostPixels, shown_);
  sixteenBits_ = header.bit_depth == 16;
  // Indices are taken as they stand and coloured here, so that one past
  // the colour map is seen.
  if (header.color_type == SPNG_COLOR_TYPE_INDEXED) readColourMap();
  indexBits_ = header.color_type == SPNG_COLOR_TYPE_INDEXED ? header.bit_depth : 0;
  hasAlpha_ = findAlpha(header.color_type);
  // With alpha, 8-bit colours come as RGBA, a tRNS colour key applied; an
  // RGBA picture's own rows are that already.
  const bool rgba = header.color_type == SPNG_COLOR_TYPE_TRUECOLOR_ALPHA && !sixteenBits_;
  format_ = indexBits_ || (hasAlpha_ && rgba) ? SPNG_FMT_PNG
            : sixteenBits_                    ? SPNG_FMT_RGBA16
            : hasAlpha_                       ? SPNG_FMT_RGBA8
                                              : SPNG_FMT_RGB8;
  // Only a tRNS chunk needs applying; asked where there is none, the codec
  // takes a slower way.
  const bool ownAlpha =
      header.color_type == SPNG_COLOR_TYPE_TRUECOLOR_ALPHA || header.color_type == SPNG_COLOR_TYPE_GRAYSCALE_ALPHA;
  flags_ = hasAlpha_ && !ownAlpha ? SPNG_DECODE_TRNS : 0;
  decodedRowBytes_ = indexBits_     ? (std::size_t{width_} * indexBits_ + 7) / 8
                     : sixteenBits_ ? std::size_t{width_} * 8
                     : hasAlpha_    ? std::size_t{width_} * 4
                                    : std::size_t{width_} * 3;
  interlaced_ = header.interlace_method != 0;
  if (interlaced_) checkWholeCost();
  colourType_ = header.color_type;
  if (decoding != PngDecoding::CODEC && ownDecodingFits(header.color_type, header.bit_depth)) {
    check(codec_.readUpToImageData());
    ownDataLength_ = codec_.imageDataLength();
  }
}

bool PngSource::ownDecodingFits(int colourType, int bitDepth) const {
  if (interlaced_) return false;
  if (colourType == SPNG_COLOR_TYPE_INDEXED) return true;
  // A tRNS colour key is left to the codec.
  const bool ownAlpha = colourType == SPNG_COLOR_TYPE_TRUECOLOR_ALPHA || colourType == SPNG_COLOR_TYPE_GRAYSCALE_ALPHA;
  return bitDepth == 8 && (ownAlpha || !hasAlpha_);
}

std::size_t PngSource::decodingBytes() const {
  // The codec keeps a few rows of the widest of its own, or the program's
  // decoding a block of rows as they stand; this source one as decoded (or
  // the whole picture where it is interlaced), one as RGBA where alpha is
  // taken from another form, and one as RGB.
  const std::size_t decoding =
      ownDataLength_ ? PngImageData::holdingBytes(rowShape().rowBytes, pipelined()) : 3 * decodedRowBytes_;
  return wholeBytes_ + decoding + decodedRowBytes_ + rgbaRowBytes() + std::size_t{width_} * PIXEL_BYTES;
}

void PngSource::beginRows() {
  row().resize(std::size_t{width_} * PIXEL_BYTES);
  rgba_.resize(rgbaRowBytes());
  if (interlaced_) {
    // Indices of fewer than 8 bits are put into their bytes bit by bit, over
    // what the bytes held: those start cleared.
    whole_.reset(indexBits_ != 0 && indexBits_ < 8 ? new std::uint8_t[wholeBytes_]() : new std::uint8_t[wholeBytes_]);
    check(spng_decode_image(codec_.get(), whole_.get(), wholeBytes_, format_, flags_));
    return;
  }
  decoded_.resize(decodedRowBytes_);
  if (ownDataLength_) {
    ownData_ = std::make_unique<PngImageData>(*file_, *ownDataLength_, rowShape(), "cannot read input " + shown_,
                                              pipelined() ? &threads_ : nullptr);
    return;
  }
  check(spng_decode_image(codec_.get(), nullptr, 0, format_, SPNG_DECODE_PROGRESSIVE | flags_));
}

bool PngSource::findAlpha(int colourType) {
  // Below a threshold of 0 no pixel is transparent: the alpha is not read.
  if (alpha_.threshold <= 0) return false;
  if (colourType == SPNG_COLOR_TYPE_GRAYSCALE_ALPHA || colourType == SPNG_COLOR_TYPE_TRUECOLOR_ALPHA) return true;
  spng_trns trns{};
  const int found = spng_get_trns(codec_.get(), &trns);
  if (found == SPNG_ECHUNKAVAIL) return false;
  check(found);
  if (indexBits_ != 0) {
    alphaMap_.fill(0xff);
    std::copy_n(trns.type3_alpha, std::min<std::size_t>(trns.n_type3_entries, alphaMap_.size()), alphaMap_.begin());
  }
  return true;
}

void PngSource::readColourMap() {
  spng_plte plte{};
  check(spng_get_plte(codec_.get(), &plte));
  colours_ = plte.n_entries;
  for (std::size_t entry = 0; entry < colours_; ++entry) {
    colourMap_[3 * entry] = plte.entries[entry].red;
    colourMap_[3 * entry + 1] = plte.entries[entry].green;
    colourMap_[3 * entry + 2] = plte.entries[entry].blue;
  }
}

std::optional<Palette> PngSource::colourMap() const {
  if (indexBits_ == 0) return std::nullopt;
  Palette map;
  map.colours.fill(FILL_BYTE);
  std::memcpy(map.colours.data(), colourMap_.data(), std::size_t{3} * colours_);
  map.entries = static_cast<int>(colours_);
  map.transparent = codec_.firstClearEntry(map.entries);
  return map;
}

void PngSource::colourIndices(const std::uint8_t* packed, std::uint8_t* out, std::size_t stride) {
  const unsigned bits = static_cast<unsigned>(indexBits_);
  const unsigned mask = (1u << bits) - 1;
  for (std::uint32_t pixel = 0; pixel < width_; ++pixel) {
    // Packed from the most significant bits of each byte.
    const std::size_t bit = std::size_t{pixel} * bits;
    unsigned index = (packed[bit / 8] >> (8 - bits - bit % 8)) & mask;
    if (index >= colours_) {
      if (!warnedIndex_ && warn_) {
        warn_("input " + shown_ + " has colour indices past its " + std::to_string(colours_) +
              " colours; they are taken as its first");
      }
      warnedIndex_ = true;
      // Handed out as it stands, so that a strict run sees it.
      if (!handsOutIndices_) index = 0;
    }
    if (handsOutIndices_) {
      std::uint8_t* kept = out + std::size_t{3} * pixel;
      kept[0] = static_cast<std::uint8_t>(index);
      kept[1] = kept[2] = 0;
      continue;
    }
    std::memcpy(out + stride * pixel, colourMap_.data() + std::size_t{3} * index, 3);
    if (stride == 4) out[4 * pixel + 3] = alphaMap_[index];
  }
}

void PngSource::scaleDown(const std::uint8_t* sixteen, std::uint8_t* out, std::size_t stride) const {
  for (std::size_t pixel = 0; pixel < width_; ++pixel) {
    for (std::size_t component = 0; component < stride; ++component) {
      std::uint16_t value;
      std::memcpy(&value, sixteen + 8 * pixel + 2 * component, 2);
      out[stride * pixel + component] = eightBits(value);
    }
  }
}

void PngSource::takeAlpha(const std::uint8_t* rgba) {
  std::uint8_t* rgb = row().data();
  const auto threshold = static_cast<unsigned>(alpha_.threshold);
  if (alpha_.marks == nullptr) {
    for (std::uint32_t pixel = 0; pixel < width_; ++pixel) {
      if (rgba[4 * pixel + 3] < threshold) refuseTransparent(pixel, rgba[4 * pixel + 3]);
      std::memcpy(rgb + std::size_t{3} * pixel, rgba + std::size_t{4} * pixel, 3);
    }
    return;
  }
  std::uint8_t* marks = alpha_.marks->append(width_).data();
  const Colour colour = alpha_.colour;
  for (std::size_t pixel = 0; pixel < width_; ++pixel) {
    const bool clear = rgba[4 * pixel + 3] < threshold;
    marks[pixel] = clear ? 1 : 0;
    for (std::size_t component = 0; component < 3; ++component) {
      rgb[3 * pixel + component] = clear ? colour[component] : rgba[4 * pixel + component];
    }
  }
}

void PngSource::refuseTransparent(std::uint32_t pixel, unsigned alpha) const {
  throw Error("cannot convert " + shown_ + ": its pixel at " +
              pixelPlace(std::int64_t{rowsDone_} * width_ + pixel, width_) + " is transparent (alpha " +
              std::to_string(alpha) + ", below " + std::to_string(alpha_.threshold) +
              ") and the palette names no entry for it; name one with --transparent=INDEX or --transparent=#rrggbb");
}

void PngSource::checkWholeCost() {
  check(spng_decoded_image_size(codec_.get(), format_, &wholeBytes_));
  // The codec keeps rows of its own meanwhile, a few of the widest.
  const std::size_t cost = wholeBytes_ + 3 * decodedRowBytes_;
  if (cost > MOST_INTERLACED_BYTES) {
    throw Error("cannot read input " + shown_ + ": an interlaced picture of " + std::to_string(width_) + " x " +
                std::to_string(height_) + " pixels takes " + inMiB(cost) + " to decode, more than the limit of " +
                inMiB(MOST_INTERLACED_BYTES) + "; convert it to a PNG that is not interlaced");
  }
}

std::size_t PngSource::fillRow() {
  if (rowsDone_ == height_) return 0;
  const std::uint8_t* source;
  if (whole_) {
    source = whole_.get() + std::size_t{rowsDone_} * decodedRowBytes_;
  } else if (ownData_) {
    source = ownRow();
  } else {
    const int error = spng_decode_row(codec_.get(), decoded_.data(), decoded_.size());
    if (error != SPNG_EOI) check(error);
    source = decoded_.data();
  }
  std::vector<std::uint8_t>& rgb = row();
  // Indices handed out carry no alpha.
  if (carriesAlpha()) {
    if (indexBits_ != 0) colourIndices(source, rgba_.data(), 4);
    if (sixteenBits_) scaleDown(source, rgba_.data(), 4);
    takeAlpha(rgba_.empty() ? source : rgba_.data());
  } else if (indexBits_ != 0) {
    colourIndices(source, rgb.data(), 3);
  } else if (sixteenBits_) {
    scaleDown(source, rgb.data(), 3);
  } else {
    std::memcpy(rgb.data(), source, rgb.size());
  }
  ++rowsDone_;
  return rgb.size();
}

PngRowShape PngSource::rowShape() const {
  const std::size_t channels = colourType_ == SPNG_COLOR_TYPE_TRUECOLOR_ALPHA   ? 4
                               : colourType_ == SPNG_COLOR_TYPE_TRUECOLOR       ? 3
                               : colourType_ == SPNG_COLOR_TYPE_GRAYSCALE_ALPHA ? 2
                                                                                : 1;
  const std::size_t bits = indexBits_ ? static_cast<std::size_t>(indexBits_) : 8;
  return {height_, (std::size_t{width_} * channels * bits + 7) / 8, channels};
}

bool PngSource::pipelined() const {
  return decoding_ == PngDecoding::OWN_ON_TWO_THREADS ||
         std::uint64_t{height_} * rowShape().rowBytes >= LEAST_PIPELINED_BYTES;
}

const std::uint8_t* PngSource::ownRow() {
  const std::uint8_t* raw = ownData_->nextRow();
  std::uint8_t* out = decoded_.data();
  // Grey, and grey with alpha, widened to the colours (and alpha) that the
  // codec would give; RGBA without its alpha where that is not taken.
  switch (colourType_) {
    case SPNG_COLOR_TYPE_GRAYSCALE:
      for (std::size_t pixel = 0; pixel < width_; ++pixel) std::memset(out + 3 * pixel, raw[pixel], 3);
      return out;
    case SPNG_COLOR_TYPE_GRAYSCALE_ALPHA: {
      const std::size_t stride = hasAlpha_ ? 4 : 3;
      for (std::size_t pixel = 0; pixel < width_; ++pixel) {
        std::memset(out + stride * pixel, raw[2 * pixel], 3);
        if (hasAlpha_) out[4 * pixel + 3] = raw[2 * pixel + 1];
      }
      return out;
    }
    case SPNG_COLOR_TYPE_TRUECOLOR_ALPHA:
      if (hasAlpha_) return raw;
      for (std::size_t pixel = 0; pixel < width_; ++pixel) std::memcpy(out + 3 * pixel, raw + 4 * pixel, 3);
      return out;
    default:
      return raw;
  }
}

void PngSource::check(int error) const {
  if (error != 0) codec_.fail(error, "cannot read input " + shown_);
}

}  // namespace ombrett
