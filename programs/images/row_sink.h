// The indices gathered into whole rows for a picture that is written a row
// at a time (GIF, BMP), and its rows counted: a picture that does not get
// exactly the rows it was begun with is an error, never a file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "pixel_streams.h"

namespace ombrett {

class RowSink : public IndexSink {
 public:
  void write(std::span<const std::uint8_t> indices) final;
  void finish() final;

 protected:
  // Rows of `rowBytes` bytes of `width` indices, each handed on in `rowRoom`
  // bytes (at least rowBytes), the rest of them zero; `shown`: the output as
  // messages name it.
  RowSink(std::uint32_t width, std::size_t rowBytes, std::size_t rowRoom, std::uint32_t height, std::string shown);
  // Writes the next row, which it may change; `y` is its place.
  virtual void writeRow(std::span<std::uint8_t> row, std::uint32_t y) = 0;
  // Writes what follows the last row.
  virtual void writeEnd() = 0;
  const std::string& shown() const { return shown_; }

 private:
  std::string rows(std::uint32_t count) const;

  std::string shown_;
  std::uint32_t width_;
  std::size_t rowBytes_;
  std::uint32_t height_;
  std::vector<std::uint8_t> row_;
  std::size_t filled_ = 0;  // bytes of the row under way
  std::uint32_t rowsDone_ = 0;
};

}  // namespace ombrett
