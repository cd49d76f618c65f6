// The Huffman-coded data of a baseline JPEG's one scan, followed by the
// program itself rather than by the library, so that a picture without
// restart markers can still be cut into strips: the scan's tables and the
// layout of its MCUs, and a reader of its bits that decodes each block's
// symbols and skips its coefficients, keeping only where each block
// begins and its DC difference. Where the data is sound it decodes as the
// library does; where it is not (a code no table has, data that ends
// first) it stops and says so, and the picture is left to one decoder.
#pragma once

// clang-format off
#include <cstdio>  // jpeglib.h needs FILE declared first
#include <jpeglib.h>
// clang-format on

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace ombrett {

// Reads the file's bytes from `offset` on, all of them unless it ends
// first; returns the count. Called on several threads at once.
using JpegReadAt = std::function<std::size_t(std::int64_t offset, std::span<std::uint8_t> into)>;

// One of the scan's Huffman tables, to decode its symbols and to write them.
struct HuffmanTable {
  static constexpr int LOOKAHEAD = 9;  // bits of the codes found in one look-up
  // Built as the library builds it from the counts of codes of each length
  // and their symbols; false where the library refuses the table.
  bool build(const JHUFF_TBL& table, bool dc);

  // For the next LOOKAHEAD bits, the length of the code they begin and its
  // symbol (length << 8 | symbol); 0 where the code is longer.
  std::array<std::uint16_t, 1 << LOOKAHEAD> fast{};
  // For an AC table, for the next SKIP_LOOKAHEAD bits: where they hold a
  // symbol's code and its coefficient's bits, those bits in all (bits 0-3)
  // and how far the symbol moves on in the block (bits 4-8, 0 at its end);
  // where they hold a second symbol too, the bits of both (9-12) and how
  // far the second moves on (13-17). 0 where they do not hold a first.
  static constexpr int SKIP_LOOKAHEAD = 12;
  std::array<std::uint32_t, 1 << SKIP_LOOKAHEAD> skip{};
  std::array<std::int32_t, 18> maxCode{};  // the last code of each length, -1 for none
  std::array<std::int32_t, 17> valueOffset{};
  std::array<std::uint8_t, 256> values{};
  // Each symbol's code, and its length: 0 where no code has the symbol.
  std::array<std::uint16_t, 256> code{};
  std::array<std::uint8_t, 256> length{};
};

// The blocks of an MCU of the scan and the tables that code them.
struct JpegScanLayout {
  static constexpr int MOST_BLOCKS = 10;  // in an MCU, as the library allows
  // The layout of the picture whose header `info` has read; none where the
  // program does not follow such data (a scan of not every component,
  // progressive or arithmetic coding, samples of more than 8 bits, a
  // table missing or refused), and one decoder is left to read it.
  static std::optional<JpegScanLayout> of(const jpeg_decompress_struct& info);

  struct Block {
    std::uint8_t component = 0;  // in the scan's order
    std::uint8_t dc = 0;         // its tables, in `tables`
    std::uint8_t ac = 0;
  };
  std::array<HuffmanTable, 8> tables{};  // DC 0-3, then AC 0-3
  std::array<Block, MOST_BLOCKS> blocks{};
  int blocksPerMcu = 0;
  int components = 0;
  std::uint32_t mcusPerRow = 0;
  std::uint32_t mcuRows = 0;
  std::uint64_t mcus() const { return std::uint64_t{mcusPerRow} * mcuRows; }
};

// Each component's DC value as the blocks so far leave it, modulo 2^16 as
// the library keeps a block's coefficients.
using JpegDcValues = std::array<std::uint16_t, 4>;

// Where the next bit is: the file's offset of the byte it is in, times 8,
// plus the bits of that byte already taken. A byte 0xff of the data is in
// the file as 0xff 0x00 (fill bytes 0xff may come before the 0x00), at the
// offset of its first 0xff.
using JpegBitPosition = std::int64_t;

// The scan's data read from a byte of the file on, its stuffed zeros and
// fill bytes taken out, a window of it at a time.
class JpegBits {
 public:
  enum class Block { DECODED, BAD_CODE, PAST_END };
  // From `position` on, the byte it is in the first of its stuffing (no
  // 0xff just before it), read from the file in pieces of `pieceBytes`.
  JpegBits(const JpegReadAt& readAt, JpegBitPosition position, std::size_t pieceBytes);
  JpegBits(const JpegBits&) = delete;
  JpegBits& operator=(const JpegBits&) = delete;

  JpegBitPosition position() const;
  // False where the position is surely before the byte at `offset`: the
  // data's bytes read so far with all the stuffing read so far come short.
  bool mayBeAt(std::int64_t offset) const {
    const std::uint64_t index = base_ + reader_.next - static_cast<std::uint64_t>(reader_.count >> 3);
    const std::int64_t stuffing = rawOffset_ - start_ - static_cast<std::int64_t>(base_ + size_);
    return start_ + static_cast<std::int64_t>(index) + stuffing + 1 >= offset;
  }
  // Called before each MCU: keeps enough of the data in the window for it.
  void prepare();
  // Decodes a block; its DC difference into `dcDifference`. PAST_END
  // where it takes bits from beyond the data's end (a marker, the file's
  // end), which the library would make up.
  Block block(const HuffmanTable& dc, const HuffmanTable& ac, int& dcDifference);
  // Passes over the next bit.
  void skipBit() {
    if (reader_.count < 32) reader_.fill(window_.data());
    reader_.take(1);
  }

 private:
  static constexpr std::size_t MARGIN_BYTES = std::size_t{4} << 10;  // more than an MCU can take
  static constexpr std::size_t PAD_BYTES = 1024;                     // zeros past the end, read as bits
  // The bits being read: copied into a decoding function's own, so that
  // they stay in registers there.
  struct Reader {
    std::uint64_t bits = 0;  // the next bits, first at the top
    int count = 0;           // how many of them are the data's
    std::size_t next = 0;    // the window's next byte to put in `bits`
    void fill(const std::uint8_t* window) {
      std::uint64_t word = 0;
      std::memcpy(&word, window + next, sizeof word);
      if constexpr (std::endian::native == std::endian::little) word = __builtin_bswap64(word);
      bits |= word >> count;
      next += static_cast<std::size_t>((63 - count) >> 3);
      count |= 56;
    }
    void take(int many) {
      bits <<= many;
      count -= many;
    }
    // The next symbol of `table`, its code taken; -1 where no code fits.
    [[gnu::always_inline]] int symbol(const HuffmanTable& table);
  };
  // Appends the next piece of the file to the window; false at the data's end.
  bool load();
  std::int64_t fileOffsetOf(std::uint64_t index) const;

  const JpegReadAt& readAt_;
  const std::size_t pieceBytes_;
  const std::int64_t start_;
  std::int64_t rawOffset_;  // the file's next byte to unstuff
  std::vector<std::uint8_t> window_;
  std::vector<std::uint8_t> raw_;
  std::uint64_t base_ = 0;  // the index in the data of the window's first byte
  std::size_t size_ = 0;    // bytes of data in the window
  Reader reader_;
  bool ended_ = false;  // the window holds the data's last byte
  // For each byte 0xff of the data, its index and the file's offset after
  // its stuffing; those before the window, but the last, are dropped.
  std::vector<std::pair<std::uint64_t, std::int64_t>> stuffed_;
};

// Where a row of MCUs, or any MCU, begins: its position and the DC values
// left by the blocks before it.
struct JpegEntry {
  JpegBitPosition position = 0;
  JpegDcValues dc{};
};

// Decodes `mcus` MCUs from `entry` on; the entry after them, none where
// the data does not hold them soundly.
std::optional<JpegEntry> skipMcus(const JpegScanLayout& layout, const JpegReadAt& readAt, const JpegEntry& entry,
                                  std::uint64_t mcus);

}  // namespace ombrett
