// A JPEG decoded by its one decoder on a thread of its own (MadeAhead), a
// few pieces of rows ahead of the rows read: for a picture that cannot be
// cut into strips, decoding then runs beside matching and writing rather
// than between them.
// The decoder's first warning is told by the reader, its failure thrown
// there once the rows before it are read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "jpeg_decoder.h"
#include "threads.h"

namespace ombrett {

class JpegAhead {
 public:
  // Decodes the rest of the rows of `decoder`, started, into pieces of
  // about `pieceBytes`, on a thread started through `threads`; null where
  // the system refuses it. `decoder` outlives this.
  static std::unique_ptr<JpegAhead> start(JpegDecoder& decoder, Threads& threads, std::size_t pieceBytes);
  JpegAhead(const JpegAhead&) = delete;
  JpegAhead& operator=(const JpegAhead&) = delete;
  // Going, it stops its thread after the piece it has begun.
  ~JpegAhead();

  // The next rows, valid until the next call; none after the last. Throws
  // what decoding them threw.
  std::span<const std::uint8_t> next();
  // True once every row has been handed out.
  bool atEnd() const { return handed_ == count_; }
  // What the pieces held take.
  std::size_t heldBytes() const { return PIECES * pieceRows_ * rowBytes_; }

 private:
  static constexpr std::size_t PIECES = 4;
  JpegAhead(JpegDecoder& decoder, std::size_t pieceBytes);
  // Decodes piece `piece`, the next, into its slot.
  void decodePiece(std::size_t piece);
  // Tells the decoder's first warning, once, on the reader's thread.
  void tellWarning();

  JpegDecoder& decoder_;
  const std::size_t rowBytes_;
  const std::size_t pieceRows_;
  const std::size_t count_;  // pieces in all, the last finishing the decoding
  std::vector<std::vector<std::uint8_t>> pieces_;
  std::size_t handed_ = 0;  // pieces handed out
  std::mutex mutex_;        // guards warning_
  std::string warning_;     // the decoder's first, not yet told
  bool warned_ = false;
  JpegDecoder::Warn tell_;             // the user's
  std::optional<MadeAhead> decoding_;  // last, so that it stops before the rest goes
};

}  // namespace ombrett
