// The container of an indexed PNG file, written by the program itself: the
// signature, the header (8-bit indices, not interlaced), the palette as its
// colour map and its transparent entry, the picture data's chunks and the end. Each chunk is its
// length (big-endian), its type, its data and the CRC-32 of type and data.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "files.h"
#include "palette_files.h"

namespace ombrett {

constexpr std::size_t CHUNK_TYPE_BYTES = 4;

// A chunk type's four letters, the CRC of a chunk starting with them.
std::uint32_t crcOfChunkType(const char* type);
std::array<std::uint8_t, 4> bigEndian(std::uint32_t value);

// Writes the signature, IHDR (`bits` a pixel) and PLTE, the palette cut to
// the entries that many bits can name, and tRNS where the transparent entry
// is one of them.
void writePngHead(Files& files, Channel channel, std::uint32_t width, std::uint32_t height, const Palette& palette,
                  int bits);
// Writes a chunk whose data are the `parts` in turn, and whose CRC, begun
// with crcOfChunkType(type) and carried over its data, is `crc`.
void writeChunk(Files& files, Channel channel, const char* type, std::span<const std::span<const std::uint8_t>> parts,
                std::uint32_t crc);
// Writes IEND.
void writePngEnd(Files& files, Channel channel);

}  // namespace ombrett
