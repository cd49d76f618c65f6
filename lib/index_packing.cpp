/*
 * Turns a stream of one-byte indices into packed rows or controller pages and passes the bytes to
 * the sink each class owns. Both keep the next pixel's place between writes, so a write may end
 * anywhere in a row. Only finish pads out what is left and then finishes the inner sink, so it
 * must come last.
 */
#include "index_packing.h"

#include <algorithm>

#include "error.h"

namespace ombrett {
namespace {

// The packed bytes collected before they go on: the padding of a wide row
// alignment never piles up in memory.
constexpr std::size_t SEND_BYTES = 64 << 10;

}  // namespace

void refuseIndex(const std::string& shown, std::uint32_t x, std::uint64_t y, std::uint8_t index, unsigned bits) {
  throw Error("cannot write output " + shown + ": the pixel (" + std::to_string(x) + ", " + std::to_string(y) +
              ") has the index " + std::to_string(index) + ", which does not fit in " + std::to_string(bits) +
              (bits == 1 ? " bit" : " bits") + " (--bits takes a palette of at most " + std::to_string(1u << bits) +
              " entries)");
}

PackingSink::PackingSink(std::unique_ptr<IndexSink> packed, const IndexLayout& layout, std::uint32_t width,
                         std::string shown)
    : packed_(std::move(packed)),
      bits_(static_cast<unsigned>(layout.bits)),
      lsbFirst_(layout.bitOrder == BitOrder::LSB),
      rowAlign_(layout.rowAlign),
      width_(width),
      shown_(std::move(shown)) {}

void PackingSink::write(std::span<const std::uint8_t> indices) {
  out_.reserve(std::min(indices.size(), SEND_BYTES) * bits_ / 8 + 2);
  for (const std::uint8_t index : indices) {
    if (index >> bits_ != 0) refuseIndex(shown_, x_, y_, index, bits_);
    // At 2 bits with 2 already filled, the index moves up by 8 - 2 - 2 = 4 when the leftmost pixel
    // is in the top bits, or by 2 when it is in the lowest.
    const unsigned shift = lsbFirst_ ? filled_ : 8 - bits_ - filled_;
    byte_ = static_cast<std::uint8_t>(byte_ | index << shift);
    filled_ += bits_;
    // Met exactly, because 1, 2, 4 and 8 all divide 8; no index straddles two bytes.
    if (filled_ == 8) {
      out_.push_back(byte_);
      ++rowSent_;
      byte_ = 0;
      filled_ = 0;
    }
    if (++x_ == width_) endRow();
  }
  send();
}

// The row's last byte filled with zero bits, then the row with zero bytes
// to its alignment.
void PackingSink::endRow() {
  if (filled_ != 0) {
    out_.push_back(byte_);
    ++rowSent_;
    byte_ = 0;
    filled_ = 0;
  }
  // Ten 1-bit indices take 2 bytes; aligned to 4, they gain 2 zero bytes. rowSent_ counts the
  // row's bytes even when some have been sent on already.
  out_.resize(out_.size() + alignedBytes(rowSent_, rowAlign_) - rowSent_, 0);
  rowSent_ = 0;
  x_ = 0;
  ++y_;
  if (out_.size() >= SEND_BYTES) send();
}

void PackingSink::send() {
  if (out_.empty()) return;
  packed_->write(out_);
  out_.clear();
}

void PackingSink::finish() {
  if (x_ != 0) endRow();
  send();
  packed_->finish();
}

PageSink::PageSink(std::unique_ptr<IndexSink> pages, const IndexLayout& layout, std::uint32_t width, std::string shown)
    : pages_(std::move(pages)), rowAlign_(layout.rowAlign), width_(width), shown_(std::move(shown)), page_(width) {}

void PageSink::write(std::span<const std::uint8_t> indices) {
  for (const std::uint8_t index : indices) {
    if (index > 1) refuseIndex(shown_, x_, y_, index, 1);
    // Bits are only ever set here, so the page has to be all zero when its first row begins.
    page_[x_] = static_cast<std::uint8_t>(page_[x_] | index << (y_ % PAGE_ROWS));
    if (++x_ < width_) continue;
    x_ = 0;
    if (++y_ % PAGE_ROWS == 0) sendPage();
  }
}

void PageSink::sendPage() {
  // The padding is added just for the write; the assign after it brings the page back to width_
  // zeroed columns.
  page_.resize(alignedBytes(width_, rowAlign_), 0);
  pages_->write(page_);
  page_.assign(width_, 0);
}

void PageSink::finish() {
  // Both are zero after a whole page, so no empty page follows it, nor does an empty picture give
  // one.
  if (y_ % PAGE_ROWS != 0 || x_ != 0) sendPage();
  pages_->finish();
}

}  // namespace ombrett
