/*
 * Writes an indexed PNG to a channel piece by piece, without the PNG codec. The calls must follow
 * the file's order: writePngHead, then writeChunk for the image data, then writePngEnd. The small
 * chunks get their CRC here, while a caller of writeChunk brings its own, begun with
 * crcOfChunkType, so data in several parts need not be joined first.
 */
#include "png_chunks.h"

#include <zlib.h>

#include <algorithm>
#include <vector>

#include "pixel_streams.h"
#include "png_source.h"

namespace ombrett {
namespace {

std::uint32_t crcOver(std::uint32_t crc, std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return crc;  // zlib takes no bytes at no address as a request for the first value
  return static_cast<std::uint32_t>(crc32(crc, bytes.data(), static_cast<uInt>(bytes.size())));
}

void writeWholeChunk(Files& files, Channel channel, const char* type, std::span<const std::uint8_t> data) {
  const std::span<const std::uint8_t> parts[] = {data};
  writeChunk(files, channel, type, parts, crcOver(crcOfChunkType(type), data));
}

void append(std::vector<std::uint8_t>& to, std::span<const std::uint8_t> bytes) {
  to.insert(to.end(), bytes.begin(), bytes.end());
}

}  // namespace

// Reads exactly four bytes at `type` and needs no terminator. The CRC starts from zlib's own
// initial value and leaves out the length field, as PNG requires.
std::uint32_t crcOfChunkType(const char* type) {
  return crcOver(static_cast<std::uint32_t>(crc32(0, nullptr, 0)),
                 {reinterpret_cast<const std::uint8_t*>(type), CHUNK_TYPE_BYTES});
}

std::array<std::uint8_t, 4> bigEndian(std::uint32_t value) {
  // The shifts make the order independent of the processor's: 300 becomes 0, 0, 1, 44.
  return {static_cast<std::uint8_t>(value >> 24), static_cast<std::uint8_t>(value >> 16),
          static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value)};
}

void writePngHead(Files& files, Channel channel, std::uint32_t width, std::uint32_t height, const Palette& palette,
                  int bits) {
  files.write(channel, PNG_SIGNATURE);
  std::vector<std::uint8_t> header;
  append(header, bigEndian(width));
  append(header, bigEndian(height));
  // The bit depth, colour type 3 (indexed), deflate, adaptive filtering, no interlace.
  append(header, std::array<std::uint8_t, 5>{static_cast<std::uint8_t>(bits), 3, 0, 0, 0});
  writeWholeChunk(files, channel, "IHDR", header);
  // A PLTE longer than the bit depth can index is invalid: at 4 bits, a palette of 20 entries is
  // cut to 16.
  const int entries = std::min(palette.entries, 1 << bits);
  writeWholeChunk(files, channel, "PLTE", {palette.colours.data(), static_cast<std::size_t>(entries) * PIXEL_BYTES});
  // The entries' alphas up to the transparent one, the rest opaque by default.
  if (palette.transparent && *palette.transparent < entries) {
    // With entry 2 transparent, the chunk holds 255, 255, 0.
    std::vector<std::uint8_t> alphas(static_cast<std::size_t>(*palette.transparent) + 1, 0xff);
    alphas.back() = 0;
    writeWholeChunk(files, channel, "tRNS", alphas);
  }
}

void writeChunk(Files& files, Channel channel, const char* type, std::span<const std::span<const std::uint8_t>> parts,
                std::uint32_t crc) {
  // The length stands before the data in the file, so all parts are summed before any is written.
  std::size_t length = 0;
  for (const auto& part : parts) length += part.size();
  std::vector<std::uint8_t> head;
  append(head, bigEndian(static_cast<std::uint32_t>(length)));
  append(head, {reinterpret_cast<const std::uint8_t*>(type), CHUNK_TYPE_BYTES});
  files.write(channel, head);
  // `crc` is written as given, so the parts must be the same bytes, in the same order, as those it
  // was carried over.
  for (const auto& part : parts) files.write(channel, part);
  files.write(channel, bigEndian(crc));
}

void writePngEnd(Files& files, Channel channel) { writeWholeChunk(files, channel, "IEND", {}); }

}  // namespace ombrett
