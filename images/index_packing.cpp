#include "images/index_packing.h"

#include "services/errors.h"

namespace ombrett {

PackingSink::PackingSink(std::unique_ptr<IndexSink> packed, int bits, std::uint32_t width, std::string shown)
    : packed_(std::move(packed)), bits_(static_cast<unsigned>(bits)), width_(width), shown_(std::move(shown)) {}

void PackingSink::write(std::span<const std::uint8_t> indices) {
  out_.clear();
  out_.reserve(indices.size() * bits_ / 8 + 2);
  for (const std::uint8_t index : indices) {
    if (index >> bits_ != 0) refuse(index);
    filled_ += bits_;
    byte_ = static_cast<std::uint8_t>(byte_ | index << (8 - filled_));
    if (++x_ == width_) {
      x_ = 0;
      ++y_;
      filled_ = 8;  // the row ends the byte
    }
    if (filled_ == 8) {
      out_.push_back(byte_);
      byte_ = 0;
      filled_ = 0;
    }
  }
  if (!out_.empty()) packed_->write(out_);
}

void PackingSink::finish() {
  if (filled_ != 0) {
    const std::uint8_t last[] = {byte_};
    packed_->write(last);
    filled_ = 0;
  }
  packed_->finish();
}

void PackingSink::refuse(std::uint8_t index) const {
  throw Error("cannot write output " + shown_ + ": the pixel (" + std::to_string(x_) + ", " + std::to_string(y_) +
              ") has the index " + std::to_string(index) + ", which does not fit in " + std::to_string(bits_) +
              (bits_ == 1 ? " bit" : " bits") + " (--bits takes a palette of at most " + std::to_string(1u << bits_) +
              " entries)");
}

}  // namespace ombrett
