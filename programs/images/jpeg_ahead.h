// A JPEG decoded by its one decoder on a thread of its own, a few pieces of
// rows ahead of the rows read: for a picture that cannot be cut into strips,
// decoding then runs beside matching and writing rather than between them.
// The decoder's first warning is told by the reader, its failure thrown
// there once the rows before it are read.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <span>
#include <stop_token>
#include <string>
#include <thread>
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
  bool atEnd();
  // What the pieces held take.
  std::size_t heldBytes() const { return PIECES * pieceRows_ * rowBytes_; }

 private:
  static constexpr std::size_t PIECES = 4;
  JpegAhead(JpegDecoder& decoder, std::size_t pieceBytes);
  void work(const std::stop_token& stop);
  // Decodes the next piece into `rows`; returns its length.
  std::size_t decodePiece(std::vector<std::uint8_t>& rows);

  JpegDecoder& decoder_;
  const std::size_t rowBytes_;
  const std::size_t pieceRows_;
  std::vector<std::vector<std::uint8_t>> pieces_;
  std::vector<std::size_t> lengths_;
  std::mutex mutex_;
  std::condition_variable_any wake_;
  std::condition_variable done_;
  std::uint64_t decoded_ = 0;   // pieces decoded
  std::uint64_t handed_ = 0;    // pieces handed out
  std::uint64_t released_ = 0;  // pieces read through
  bool ended_ = false;          // the last piece is decoded, or decoding failed
  std::exception_ptr failure_;
  std::string warning_;  // the decoder's first, not yet told
  bool warned_ = false;
  JpegDecoder::Warn tell_;  // the user's
  std::jthread thread_;     // last, so that it stops before the rest goes
};

}  // namespace ombrett
