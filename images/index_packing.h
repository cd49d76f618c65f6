// Indices packed below a byte each before they reach their sink: 1, 2 or 4
// bits, the most significant bits of a byte first, each row padded with
// zero bits to a whole byte, as a PNG of that bit depth stores its rows.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "images/pixel_streams.h"

namespace ombrett {

class PackingSink final : public IndexSink {
 public:
  // `packed`: where the packed rows go; `shown`: the output as messages
  // name it. An index of `bits` or more bits is an error naming its pixel.
  PackingSink(std::unique_ptr<IndexSink> packed, int bits, std::uint32_t width, std::string shown);
  void write(std::span<const std::uint8_t> indices) override;
  // A last row cut short is padded like any other before the sink finishes.
  void finish() override;

 private:
  [[noreturn]] void refuse(std::uint8_t index) const;

  std::unique_ptr<IndexSink> packed_;
  unsigned bits_;
  std::uint32_t width_;
  std::string shown_;
  std::uint32_t x_ = 0;  // the place of the next pixel
  std::uint64_t y_ = 0;
  unsigned filled_ = 0;  // bits of `byte_` taken
  std::uint8_t byte_ = 0;
  std::vector<std::uint8_t> out_;
};

}  // namespace ombrett
