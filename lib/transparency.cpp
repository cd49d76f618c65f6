#include "transparency.h"

#include <algorithm>
#include <cstring>
#include <string>

namespace ombrett {

std::span<std::uint8_t> TransparencyMarks::append(std::size_t count) {
  // What was taken goes once it is as much as what is held, so each mark
  // moves at most once on average and the vector stays within twice what
  // is held.
  if (start_ > 0 && start_ >= marks_.size() - start_) {
    marks_.erase(marks_.begin(), marks_.begin() + static_cast<std::ptrdiff_t>(start_));
    start_ = 0;
  }
  const std::size_t at = marks_.size();
  marks_.resize(at + count, 0);
  return {marks_.data() + at, count};
}

std::span<std::uint8_t> TransparencyMarks::held(std::int64_t first, std::size_t count) {
  const std::size_t at = start_ + static_cast<std::size_t>(first - startPixel_);
  return {marks_.data() + at, count};
}

std::span<const std::uint8_t> TransparencyMarks::take(std::size_t count) {
  const std::size_t taken = std::min(count, marks_.size() - start_);
  const std::span<const std::uint8_t> marks{marks_.data() + start_, taken};
  start_ += taken;
  startPixel_ += static_cast<std::int64_t>(taken);
  return marks;
}

std::string pixelPlace(std::int64_t pixel, std::uint32_t width) {
  return "x " + std::to_string(pixel % width) + ", y " + std::to_string(pixel / width);
}

TransparentSink::TransparentSink(std::unique_ptr<IndexSink> inner, TransparencyMarks& marks, int entry)
    : inner_(std::move(inner)), marks_(marks), entry_(static_cast<std::uint8_t>(entry)) {}

void TransparentSink::write(std::span<const std::uint8_t> indices) {
  const std::span<const std::uint8_t> marks = marks_.take(indices.size());
  passed_.resize(indices.size());
  std::copy(indices.begin(), indices.end(), passed_.begin());
  // A blend with no branch, which the compiler makes vector code of.
  const std::uint8_t entry = entry_;
  std::uint8_t* passed = passed_.data();
  for (std::size_t at = 0; at < marks.size(); ++at) passed[at] = marks[at] != 0 ? entry : passed[at];
  inner_->write(passed_);
}

}  // namespace ombrett
