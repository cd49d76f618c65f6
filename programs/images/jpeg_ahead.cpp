#include "jpeg_ahead.h"

#include <algorithm>
#include <system_error>

namespace ombrett {

JpegAhead::JpegAhead(JpegDecoder& decoder, std::size_t pieceBytes)
    : decoder_(decoder),
      rowBytes_(std::size_t{decoder.info.output_width} * 3),
      pieceRows_(std::max<std::size_t>(1, pieceBytes / rowBytes_)),
      pieces_(PIECES),
      lengths_(PIECES) {}

std::unique_ptr<JpegAhead> JpegAhead::start(JpegDecoder& decoder, Threads& threads, std::size_t pieceBytes) {
  std::unique_ptr<JpegAhead> ahead(new JpegAhead(decoder, pieceBytes));
  // Warnings from here on are told by the reader, on its own thread.
  ahead->warned_ = decoder.errors.num_warnings > 0;
  ahead->tell_ = std::move(decoder.warn);
  decoder.warn = [&self = *ahead](const std::string& text) {
    const std::lock_guard lock(self.mutex_);
    if (self.warning_.empty()) self.warning_ = text;
  };
  try {
    ahead->thread_ = threads.start([&self = *ahead](const std::stop_token& stop) { self.work(stop); });
  } catch (const std::system_error&) {
    decoder.warn = std::move(ahead->tell_);  // the caller's thread decodes on
    return nullptr;
  }
  return ahead;
}

JpegAhead::~JpegAhead() {
  if (thread_.joinable()) {
    thread_.request_stop();
    thread_.join();
  }
}

std::size_t JpegAhead::decodePiece(std::vector<std::uint8_t>& rows) {
  jpeg_decompress_struct& info = decoder_.info;
  const std::size_t count = std::min<std::size_t>(pieceRows_, info.output_height - info.output_scanline);
  rows.resize(count * rowBytes_);
  for (std::size_t row = 0; row < count; ++row) decoder_.readRow(rows.data() + row * rowBytes_);
  // After the last row the rest of the file is read to its end marker, so
  // that a picture cut short there is refused too.
  if (info.output_scanline == info.output_height) decoder_.run([&info] { jpeg_finish_decompress(&info); });
  return rows.size();
}

void JpegAhead::work(const std::stop_token& stop) {
  for (;;) {
    std::uint64_t piece = 0;
    {
      std::unique_lock lock(mutex_);
      // A piece is free once the one that had it has been read through.
      if (!wake_.wait(lock, stop, [&] { return decoded_ < released_ + PIECES; })) return;
      piece = decoded_;
    }
    std::vector<std::uint8_t>& rows = pieces_[piece % PIECES];
    std::exception_ptr failure;
    std::size_t length = 0;
    try {
      length = decodePiece(rows);
    } catch (...) {
      failure = std::current_exception();
    }
    const bool last = failure || decoder_.info.output_scanline == decoder_.info.output_height;
    {
      const std::lock_guard lock(mutex_);
      lengths_[piece % PIECES] = length;
      failure_ = failure;
      if (!failure) ++decoded_;
      ended_ = last;
    }
    done_.notify_one();
    if (last) return;
  }
}

std::span<const std::uint8_t> JpegAhead::next() {
  std::unique_lock lock(mutex_);
  // The pieces read are free again.
  released_ = handed_;
  wake_.notify_one();
  done_.wait(lock, [&] { return decoded_ > handed_ || ended_; });
  if (!warning_.empty() && !warned_) {
    warned_ = true;
    const std::string warning = warning_;
    lock.unlock();
    if (tell_) tell_(warning);
    lock.lock();
  }
  if (decoded_ == handed_) {
    if (failure_) std::rethrow_exception(failure_);
    return {};
  }
  const std::size_t at = handed_++ % PIECES;
  return {pieces_[at].data(), lengths_[at]};
}

bool JpegAhead::atEnd() {
  const std::lock_guard lock(mutex_);
  return ended_ && !failure_ && decoded_ == handed_;
}

}  // namespace ombrett
