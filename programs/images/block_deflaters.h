// What compresses one block of a deflate stream cut in blocks, at each
// compression level: zlib, or where the build has them, ISA-L (levels 1 and
// 2) and libdeflate (levels 3 and 6), each many times faster than zlib's
// same level on a picture's indices, and at level 6 no larger. A block that
// is not the last ends on a whole byte with an empty stored block, not
// final, so that the blocks' bytes joined in order make one stream; its
// bytes depend on the block and the level alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <vector>

namespace ombrett {

constexpr std::size_t DEFLATE_WINDOW_BYTES = 32768;

// A block as handed to a deflater, and what its compression gives. Its
// owner keeps it until the pool has done with it (DeflatePool::wait).
struct DeflateBlock {
  std::vector<std::uint8_t> dictionary;  // the stream's last bytes before this block, up to 32 KiB
  std::vector<std::uint8_t> data;        // the block's bytes: data[0] to data[length - 1]
  std::size_t length = 0;
  bool last = false;      // ends the stream
  std::uint32_t crcSeed;  // the CRC-32 that `crc` carries on from
  // Once compressed:
  std::vector<std::uint8_t> compressed;  // compressed[0] to compressed[compressedLength - 1]
  std::size_t compressedLength = 0;
  std::uint32_t adler = 1;  // Adler-32 of the block's bytes
  std::uint32_t crc = 0;    // crcSeed carried over the compressed bytes
  bool done = false;
  std::exception_ptr failure;
};

// The library that serves a level, and its own level there.
enum class DeflateLibrary { ZLIB, ISAL, LIBDEFLATE };
struct DeflaterChoice {
  DeflateLibrary library;
  int level;
};
// Chosen once for the build: zlib for every level where it has no other.
DeflaterChoice deflaterFor(int level);

// One thread's deflater at one level, its state kept from block to block.
class BlockDeflater {
 public:
  virtual ~BlockDeflater() = default;
  BlockDeflater() = default;
  BlockDeflater(const BlockDeflater&) = delete;
  BlockDeflater& operator=(const BlockDeflater&) = delete;
  // Compresses `block`, its Adler-32 and CRC-32 with it.
  void compress(DeflateBlock& block);

 private:
  virtual void deflate(DeflateBlock& block) = 0;
};

// The deflater of `level`, 0 to 9, as deflaterFor chooses it.
std::unique_ptr<BlockDeflater> makeBlockDeflater(int level);

}  // namespace ombrett
