// A baseline JPEG decoded in horizontal strips on several threads. A
// strip begins on a row of MCUs; its decoder is given the header, the
// frame's height cut to what is left from there, and the data from there
// on. Where the data has restart markers, a strip begins on a row that a
// restart begins too, where the data can be decoded from afresh, as a
// restart resets the decoder; the data is scanned once for its restart
// markers, while the strips found are decoded. Where it has none, the
// scan's map (JpegScanMap), found first on the threads, tells where each
// row of MCUs begins and the DC values there; the strip's decoder is given
// a made-up row first (JpegLeadIn) that leaves those DC values and puts
// the strip's data at the bit of its first byte where it is in the file,
// then the data as it is from that byte on. Where upsampling takes a row
// from above, the decoder starts a restart (or a row) earlier and skips
// that row's pixels, so that each strip's pixels are exactly those of one
// decoder for the whole picture. The strips are handed out in order; at
// most a few more than the threads are held at once.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "jpeg_decoder.h"
#include "jpeg_huffman.h"
#include "jpeg_lead_in.h"
#include "threads.h"

namespace ombrett {

// What strips are cut from: the picture whose header `decoder` has read,
// from the header's bytes (the file's first, to the end of its first scan's
// header), read from the file at any offset.
struct JpegStripSource {
  const JpegDecoder& decoder;
  std::span<const std::uint8_t> header;
  JpegReadAt readAt;
  bool warned = false;                    // a warning has been told already: no other is
  std::optional<std::int64_t> fileBytes;  // the file's length, where known
};

class JpegStrips {
 public:
  // The strips of the picture, each of about `stripBytes` of pixels (more
  // where restarts are further apart), on up to `count` threads started
  // through `threads`; null where it cannot be cut (progressive or arithmetic
  // coding, restarts but on no row but the first, restart markers missing
  // or out of order; without restarts, data that is not sound to its last
  // MCU or a file of unknown length; where one decoder then tells what is
  // wrong) or where no thread starts.
  // False where the picture's header rules strips out.
  static bool mayCut(const jpeg_decompress_struct& info);
  static std::unique_ptr<JpegStrips> cut(const JpegStripSource& source, Threads& threads, int count,
                                         std::size_t stripBytes);
  JpegStrips(const JpegStrips&) = delete;
  JpegStrips& operator=(const JpegStrips&) = delete;
  // Going, it stops its threads, each after the strip it has begun.
  ~JpegStrips();

  // The next strip's rows, once decoded, valid until the next call; empty
  // after the last. Throws what decoding the strip threw.
  std::span<const std::uint8_t> next();
  // True once every strip has been handed out.
  bool atEnd() const { return handed_ == strips_; }
  // The most held at once: the strips' rows and the decoders'.
  std::size_t heldBytes() const;

  // How a picture is cut, in rows of MCUs.
  struct Plan {
    std::vector<std::uint8_t> header;  // the header without what decoding needs not
    std::size_t heightAt = 0;          // of the frame's height in `header`
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t mcuRowPixels = 0;    // rows of pixels in a row of MCUs
    std::uint32_t stripMcuRows = 0;    // rows of MCUs in a strip
    std::uint32_t contextMcuRows = 0;  // decoded before a strip and skipped
    std::uint32_t strips = 0;
    unsigned mcusPerRow = 0;
    unsigned restartInterval = 0;  // 0: the scan's map tells where rows begin
    std::int64_t dataStart = 0;    // the first scan's data, in the file
    J_COLOR_SPACE colourSpace = JCS_UNKNOWN;
  };

 private:
  struct Slot {
    std::vector<std::uint8_t> rows;
    std::uint32_t strip = 0;
    bool done = false;
    std::exception_ptr failure;
    std::string warning;  // the first that decoding the strip gave
    // Where it failed, its rows decoded before are handed out first, as
    // one decoder gives them before it fails.
    bool rowsHanded = false;
  };
  JpegStrips(Plan plan, JpegReadAt readAt, std::string shown, JpegDecoder::Warn warn, bool warned);
  // Without restarts: the strips found through the scan's map.
  static std::unique_ptr<JpegStrips> cutByMap(const JpegStripSource& source, Threads& threads, int count, Plan plan);
  void start(Threads& threads, int count);
  void work(const std::stop_token& stop);
  // The scan has found where the next strip's decoder starts.
  void locate(std::int64_t offset);
  // Decodes strip `strip`, its decoder given the data from `offset` on, into `slot`.
  void decode(std::uint32_t strip, std::int64_t offset, Slot& slot) const;
  // Tells the strip's warning unless one has been told, `lock` let go meanwhile.
  void tellWarning(const Slot& slot, std::unique_lock<std::mutex>& lock);
  // Without restarts: the made-up row and the file's offset after the
  // byte it ends with, for strip `strip`.
  std::pair<std::vector<std::uint8_t>, std::int64_t> leadIn(std::uint32_t strip) const;
  // The rows, first and end, that strip `strip` gives.
  std::uint32_t firstRow(std::uint32_t strip) const;
  std::uint32_t endRow(std::uint32_t strip) const;

  const Plan plan_;
  const JpegReadAt readAt_;
  const std::string shown_;
  const JpegDecoder::Warn warn_;
  bool warned_;
  const std::uint32_t strips_;
  std::vector<Slot> slots_;
  std::mutex mutex_;
  std::condition_variable_any wake_;
  std::condition_variable done_;
  std::uint32_t next_ = 0;              // the strip a thread takes next
  std::uint32_t handed_ = 0;            // strips handed out
  std::uint32_t released_ = 0;          // strips read through: their slots are free
  std::uint32_t failed_ = UINT32_MAX;   // the first strip that failed, if any
  std::vector<std::int64_t> restarts_;  // where each strip's decoder starts, after its restart marker
  std::uint32_t located_ = 0;           // strips whose start is known
  // Without restarts: the made-up rows, and where each strip's decoder starts.
  std::optional<JpegLeadIn> leadIn_;
  std::vector<JpegEntry> entries_;
  std::vector<std::jthread> threads_;  // last, so they stop before the rest goes
};

}  // namespace ombrett
