#include "jpeg_ahead.h"

#include <algorithm>
#include <exception>

namespace ombrett {

JpegAhead::JpegAhead(JpegDecoder& decoder, std::size_t pieceBytes)
    : decoder_(decoder),
      rowBytes_(std::size_t{decoder.info.output_width} * 3),
      pieceRows_(std::max<std::size_t>(1, pieceBytes / rowBytes_)),
      // One piece at least: the last finishes the decoding.
      count_(std::max<std::size_t>(
          1, (decoder.info.output_height - decoder.info.output_scanline + pieceRows_ - 1) / pieceRows_)),
      pieces_(PIECES) {}

std::unique_ptr<JpegAhead> JpegAhead::start(JpegDecoder& decoder, Threads& threads, std::size_t pieceBytes) {
  std::unique_ptr<JpegAhead> ahead(new JpegAhead(decoder, pieceBytes));
  // Warnings from here on are told by the reader, on its own thread.
  ahead->warned_ = decoder.errors.num_warnings > 0;
  ahead->tell_ = std::move(decoder.warn);
  decoder.warn = [&self = *ahead](const std::string& text) {
    const std::lock_guard lock(self.mutex_);
    if (self.warning_.empty()) self.warning_ = text;
  };
  ahead->decoding_.emplace(threads, PIECES, ahead->count_,
                           [&self = *ahead](std::size_t piece) { self.decodePiece(piece); });
  if (!ahead->decoding_->started()) {
    decoder.warn = std::move(ahead->tell_);  // the caller's thread decodes on
    return nullptr;
  }
  return ahead;
}

JpegAhead::~JpegAhead() = default;

void JpegAhead::decodePiece(std::size_t piece) {
  std::vector<std::uint8_t>& rows = pieces_[piece % PIECES];
  jpeg_decompress_struct& info = decoder_.info;
  const std::size_t count = std::min<std::size_t>(pieceRows_, info.output_height - info.output_scanline);
  rows.resize(count * rowBytes_);
  for (std::size_t row = 0; row < count; ++row) decoder_.readRow(rows.data() + row * rowBytes_);
  // After the last row the rest of the file is read to its end marker, so
  // that a picture cut short there is refused too.
  if (info.output_scanline == info.output_height) decoder_.run([&info] { jpeg_finish_decompress(&info); });
}

std::span<const std::uint8_t> JpegAhead::next() {
  if (atEnd()) return {};
  // The pieces read are free again; a warning comes before the failure.
  try {
    decoding_->take(handed_);
  } catch (...) {
    tellWarning();
    throw;
  }
  tellWarning();
  const std::vector<std::uint8_t>& rows = pieces_[handed_++ % PIECES];
  return rows;
}

void JpegAhead::tellWarning() {
  std::unique_lock lock(mutex_);
  if (warning_.empty() || warned_) return;
  warned_ = true;
  const std::string warning = warning_;
  lock.unlock();
  if (tell_) tell_(warning);
}

}  // namespace ombrett
