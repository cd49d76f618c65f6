#include "images/png_source.h"

#include <spng.h>

#include <cstring>

#include "services/errors.h"

namespace ombrett {
namespace {

std::string inMiB(std::size_t bytes) { return std::to_string((bytes + (1 << 20) - 1) >> 20) + " MiB"; }

}  // namespace

PngSource::PngSource(std::unique_ptr<PixelSource> file, std::string shown, Warn warn, std::uint64_t mostPixels)
    : file_(std::move(file)), shown_(std::move(shown)), warn_(std::move(warn)) {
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
  const int format = indexBits_ ? SPNG_FMT_PNG : sixteenBits_ ? SPNG_FMT_RGBA16 : SPNG_FMT_RGB8;
  decodedRowBytes_ = indexBits_     ? (std::size_t{width_} * indexBits_ + 7) / 8
                     : sixteenBits_ ? std::size_t{width_} * 8
                                    : std::size_t{width_} * 3;
  row().resize(std::size_t{width_} * PIXEL_BYTES);
  if (header.interlace_method != 0) {
    decodeWhole(format);
    return;
  }
  decoded_.resize(decodedRowBytes_);
  check(spng_decode_image(ctx, nullptr, 0, format, SPNG_DECODE_PROGRESSIVE));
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

void PngSource::colourIndices(const std::uint8_t* packed, std::uint8_t* rgb) {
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
      index = 0;
    }
    std::memcpy(rgb + std::size_t{3} * pixel, colourMap_.data() + std::size_t{3} * index, 3);
  }
}

void PngSource::decodeWhole(int format) {
  std::size_t size = 0;
  check(spng_decoded_image_size(codec_.get(), format, &size));
  // The codec keeps rows of its own meanwhile, a few of the widest.
  const std::size_t cost = size + 3 * decodedRowBytes_;
  if (cost > MOST_INTERLACED_BYTES) {
    throw Error("cannot read input " + shown_ + ": an interlaced picture of " + std::to_string(width_) + " x " +
                std::to_string(height_) + " pixels takes " + inMiB(cost) + " to decode, more than the limit of " +
                inMiB(MOST_INTERLACED_BYTES) + "; convert it to a PNG that is not interlaced");
  }
  whole_.reset(new std::uint8_t[size]);
  check(spng_decode_image(codec_.get(), whole_.get(), size, format, 0));
}

std::size_t PngSource::fillRow() {
  if (rowsDone_ == height_) return 0;
  const std::uint8_t* source;
  if (whole_) {
    source = whole_.get() + std::size_t{rowsDone_} * decodedRowBytes_;
  } else {
    const int error = spng_decode_row(codec_.get(), decoded_.data(), decoded_.size());
    if (error != SPNG_EOI) check(error);
    source = decoded_.data();
  }
  std::vector<std::uint8_t>& rgb = row();
  if (indexBits_ != 0) {
    colourIndices(source, rgb.data());
  } else if (sixteenBits_) {
    // Alpha is dropped.
    for (std::size_t pixel = 0; pixel < width_; ++pixel) {
      for (std::size_t component = 0; component < 3; ++component) {
        std::uint16_t value;
        std::memcpy(&value, source + 8 * pixel + 2 * component, 2);
        rgb[3 * pixel + component] = eightBits(value);
      }
    }
  } else {
    std::memcpy(rgb.data(), source, rgb.size());
  }
  ++rowsDone_;
  return rgb.size();
}

void PngSource::check(int error) const {
  if (error != 0) codec_.fail(error, "cannot read input " + shown_);
}

}  // namespace ombrett
