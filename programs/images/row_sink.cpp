/*
 * Cuts a stream of indices, arriving in spans of any length, into rows for a subclass to write. A
 * row may be spread over several write calls, with row_ and filled_ holding its beginning between
 * them. Once the input is over, finish checks the row count before it lets writeEnd run.
 */
#include "row_sink.h"

#include <algorithm>

#include "errors.h"

namespace ombrett {

RowSink::RowSink(std::uint32_t width, std::size_t rowBytes, std::size_t rowRoom, std::uint32_t height,
                 std::string shown)
    : shown_(std::move(shown)), width_(width), rowBytes_(rowBytes), height_(height), row_(rowRoom) {}

void RowSink::write(std::span<const std::uint8_t> indices) {
  while (!indices.empty()) {
    // Tested only while indices remain: input that stops exactly at the last row passes, and one
    // byte more throws.
    if (rowsDone_ == height_) {
      throw Error("cannot write output " + shown_ + ": the input gives more than the " + rows(height_) +
                  " that the picture was begun with");
    }
    const std::size_t count = std::min(indices.size(), rowBytes_ - filled_);
    std::copy_n(indices.begin(), count, row_.begin() + static_cast<std::ptrdiff_t>(filled_));
    filled_ += count;
    indices = indices.subspan(count);
    // A row still short means that the span is used up; the next call goes on at filled_.
    if (filled_ < rowBytes_) return;
    // The row's padding is zero again, whatever the writer left in it.
    std::fill(row_.begin() + static_cast<std::ptrdiff_t>(rowBytes_), row_.end(), 0);
    writeRow(row_, rowsDone_++);
    filled_ = 0;
  }
}

void RowSink::finish() {
  if (rowsDone_ != height_ || filled_ != 0) {
    throw Error("cannot write output " + shown_ + ": the input ended after " + std::to_string(rowsDone_) +
                " whole rows of the " + rows(height_) + " that the picture was begun with");
  }
  writeEnd();
}

std::string RowSink::rows(std::uint32_t count) const {
  return std::to_string(count) + (count == 1 ? " row of " : " rows of ") + std::to_string(width_) + " pixels";
}

}  // namespace ombrett
