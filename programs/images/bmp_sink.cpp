/*
 * Writes an indexed BMP from front to back: the constructor builds the headers and the colour
 * table in one buffer and writes them, and each row then goes out as it comes. Every size in the
 * headers is therefore worked out beforehand from the width, height, bits and entries, and the
 * rows that follow have to add up to it.
 */
#include "bmp_sink.h"

#include <algorithm>
#include <vector>

#include "index_layout.h"

namespace ombrett {
namespace {

constexpr std::uint32_t FILE_HEADER_BYTES = 14;
constexpr std::uint32_t INFO_HEADER_BYTES = 40;
// 72 dots an inch, as most writers say.
constexpr std::uint32_t PIXELS_A_METRE = 2835;

// Rounds up to a multiple of 4: a packed row of 5 bytes takes 8, one of 8 stays at 8.
std::size_t paddedRowBytes(std::uint32_t width, int bits) { return (packedRowBytes(width, bits) + 3) / 4 * 4; }

int tableEntries(int entries, int bits) { return std::min(entries, 1 << bits); }

void appendLittleEndian(std::vector<std::uint8_t>& to, std::uint32_t value, int bytes) {
  for (int k = 0; k < bytes; ++k) to.push_back(static_cast<std::uint8_t>(value >> (8 * k)));
}

}  // namespace

int bmpBitsFor(int entries) { return entries <= 2 ? 1 : entries <= 16 ? 4 : 8; }

// Counted in 64 bits, so that a picture too large for the header's 32-bit size still gives a size
// to compare with MOST_BMP_BYTES. With 16 entries at 4 bits, rows of 8 bytes and a height of 2: 14
// + 40 + 64 + 16 = 134.
std::uint64_t bmpFileBytes(std::uint32_t width, std::uint32_t height, int bits, int entries) {
  return FILE_HEADER_BYTES + INFO_HEADER_BYTES + 4 * static_cast<std::uint64_t>(tableEntries(entries, bits)) +
         std::uint64_t{paddedRowBytes(width, bits)} * height;
}

BmpSink::BmpSink(Files& files, Channel channel, const Palette& palette, std::uint32_t width, std::uint32_t height,
                 int bits, std::string shown)
    : RowSink(width, packedRowBytes(width, bits), paddedRowBytes(width, bits), height, std::move(shown)),
      files_(files),
      channel_(channel) {
  const int entries = tableEntries(palette.entries, bits);
  const std::uint32_t headers = FILE_HEADER_BYTES + INFO_HEADER_BYTES + 4 * static_cast<std::uint32_t>(entries);
  std::vector<std::uint8_t> head = {'B', 'M'};
  appendLittleEndian(head, static_cast<std::uint32_t>(bmpFileBytes(width, height, bits, palette.entries)), 4);
  appendLittleEndian(head, 0, 4);  // reserved
  appendLittleEndian(head, headers, 4);
  appendLittleEndian(head, INFO_HEADER_BYTES, 4);
  appendLittleEndian(head, width, 4);
  // Negated in 64 bits, then cut to 32: a height of 2 is stored as 0xfffffffe, which is -2.
  appendLittleEndian(head, static_cast<std::uint32_t>(-static_cast<std::int64_t>(height)), 4);  // top down
  appendLittleEndian(head, 1, 2);                                                               // one plane
  appendLittleEndian(head, static_cast<std::uint32_t>(bits), 2);
  appendLittleEndian(head, 0, 4);  // BI_RGB: not compressed
  appendLittleEndian(head, static_cast<std::uint32_t>(paddedRowBytes(width, bits) * height), 4);
  appendLittleEndian(head, PIXELS_A_METRE, 4);
  appendLittleEndian(head, PIXELS_A_METRE, 4);
  appendLittleEndian(head, static_cast<std::uint32_t>(entries), 4);  // the colour table's entries
  appendLittleEndian(head, 0, 4);                                    // all of them matter
  for (int entry = 0; entry < entries; ++entry) {
    const std::uint8_t* rgb = palette.colours.data() + std::ptrdiff_t{3} * entry;
    head.insert(head.end(), {rgb[2], rgb[1], rgb[0], 0});
  }
  files_.write(channel_, head);
}

void BmpSink::writeRow(std::span<std::uint8_t> row, std::uint32_t) { files_.write(channel_, row); }

}  // namespace ombrett
