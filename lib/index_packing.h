// Indices laid out as IndexLayout says before they reach their sink.
//
// PackingSink: rows of 1, 2, 4 or 8 bits an index, the leftmost pixel in a
// byte's most significant bits (as a PNG of that bit depth stores its rows)
// or its least, each row padded with zero bits to a whole byte, then with
// zero bytes to a multiple of the row alignment.
// PageSink: the pages of a monochrome controller, 8 rows a page, a byte a
// column of it, the top row in bit 0; each page padded as a row is.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "index_layout.h"
#include "streams.h"

namespace ombrett {

// Throws the Error of an index that does not fit in `bits` bits, naming its
// pixel (`x`, `y`) of the output `shown`.
[[noreturn]] void refuseIndex(const std::string& shown, std::uint32_t x, std::uint64_t y, std::uint8_t index,
                              unsigned bits);

class PackingSink final : public IndexSink {
 public:
  // `packed`: where the packed rows go; `shown`: the output as messages
  // name it. An index of `layout.bits` or more bits is an error naming its pixel.
  PackingSink(std::unique_ptr<IndexSink> packed, const IndexLayout& layout, std::uint32_t width, std::string shown);
  void write(std::span<const std::uint8_t> indices) override;
  // A last row cut short is padded like any other before the sink finishes.
  void finish() override;

 private:
  void endRow();
  void send();

  std::unique_ptr<IndexSink> packed_;
  unsigned bits_;
  bool lsbFirst_;
  int rowAlign_;
  std::uint32_t width_;
  std::string shown_;
  std::uint32_t x_ = 0;  // the place of the next pixel
  std::uint64_t y_ = 0;
  unsigned filled_ = 0;  // bits of `byte_` taken
  std::uint8_t byte_ = 0;
  std::size_t rowSent_ = 0;  // bytes of the row under way
  std::vector<std::uint8_t> out_;
};

class PageSink final : public IndexSink {
 public:
  // As PackingSink's; every index must be 0 or 1.
  PageSink(std::unique_ptr<IndexSink> pages, const IndexLayout& layout, std::uint32_t width, std::string shown);
  void write(std::span<const std::uint8_t> indices) override;
  // A last page of fewer than 8 rows, or a row cut short, is filled with index 0.
  void finish() override;

 private:
  void sendPage();

  std::unique_ptr<IndexSink> pages_;
  int rowAlign_;
  std::uint32_t width_;
  std::string shown_;
  std::uint32_t x_ = 0;
  std::uint64_t y_ = 0;
  std::vector<std::uint8_t> page_;  // a byte a column, its bit n row n of the page
};

}  // namespace ombrett
