#include "block_deflaters.h"

#include <zlib.h>
#ifdef OMBRETT_ISAL
#include <isa-l/crc.h>
#include <isa-l/igzip_lib.h>
#endif
#ifdef OMBRETT_LIBDEFLATE
#include <libdeflate.h>
#endif

#include <algorithm>
#include <array>
#include <new>
#include <stdexcept>
#include <string>

namespace ombrett {
namespace {

constexpr int RAW_WINDOW_BITS = -15;  // a 32 KiB window, no zlib header or trailer
constexpr int MEMORY_LEVEL = 8;       // zlib's default

// An empty stored block, not final, after the bits that end on a whole
// byte: what zlib's sync flush writes.
constexpr std::array<std::uint8_t, 4> EMPTY_STORED_BLOCK = {0x00, 0x00, 0xff, 0xff};

[[noreturn]] void zlibFailed(int error) {
  if (error == Z_MEM_ERROR) throw std::bad_alloc();
  throw std::runtime_error("deflate failed (zlib error " + std::to_string(error) + ")");
}

uInt asUInt(std::size_t length) { return static_cast<uInt>(length); }

std::uint32_t adlerOf(const std::uint8_t* bytes, std::size_t count) {
#ifdef OMBRETT_ISAL
  return isal_adler32(1, bytes, count);
#else
  return static_cast<std::uint32_t>(adler32(1, bytes, asUInt(count)));
#endif
}

std::uint32_t crcOf(std::uint32_t crc, const std::uint8_t* bytes, std::size_t count) {
#ifdef OMBRETT_ISAL
  return crc32_gzip_refl(crc, bytes, count);
#else
  return static_cast<std::uint32_t>(crc32(crc, bytes, asUInt(count)));
#endif
}

// Room for the whole block at once, as a rule, where it is less.
void makeRoom(DeflateBlock& block, std::size_t bound) {
  if (block.compressed.size() < bound) block.compressed.resize(bound);
}

class ZlibDeflater final : public BlockDeflater {
 public:
  explicit ZlibDeflater(int level) {
    const int error = deflateInit2(&stream_, level, Z_DEFLATED, RAW_WINDOW_BITS, MEMORY_LEVEL, Z_DEFAULT_STRATEGY);
    if (error != Z_OK) zlibFailed(error);
  }
  ~ZlibDeflater() override { deflateEnd(&stream_); }
  ZlibDeflater(const ZlibDeflater&) = delete;
  ZlibDeflater& operator=(const ZlibDeflater&) = delete;

 private:
  void deflate(DeflateBlock& block) override {
    if (const int error = deflateReset(&stream_); error != Z_OK) zlibFailed(error);
    if (!block.dictionary.empty()) {
      const int error = deflateSetDictionary(&stream_, block.dictionary.data(), asUInt(block.dictionary.size()));
      if (error != Z_OK) zlibFailed(error);
    }
    makeRoom(block, deflateBound(&stream_, static_cast<uLong>(block.length)) + 16);
    stream_.next_in = block.data.data();
    stream_.avail_in = asUInt(block.length);
    const int flush = block.last ? Z_FINISH : Z_SYNC_FLUSH;
    std::size_t produced = 0;
    // The loop takes more room where a flush needs it.
    for (;;) {
      stream_.next_out = block.compressed.data() + produced;
      stream_.avail_out = asUInt(block.compressed.size() - produced);
      const int error = ::deflate(&stream_, flush);
      if (error != Z_OK && error != Z_STREAM_END && error != Z_BUF_ERROR) zlibFailed(error);
      produced = block.compressed.size() - stream_.avail_out;
      const bool finished = block.last ? error == Z_STREAM_END : stream_.avail_in == 0 && stream_.avail_out != 0;
      if (finished) break;
      block.compressed.resize(block.compressed.size() * 2);
    }
    block.compressedLength = produced;
  }

  z_stream stream_{};
};

#ifdef OMBRETT_ISAL
// ISA-L's deflate takes the dictionary and the sync flush as zlib does.
class IsalDeflater final : public BlockDeflater {
 public:
  explicit IsalDeflater(int level) : level_(static_cast<std::uint32_t>(level)), levelBuffer_(levelBufferBytes(level)) {}

 private:
  static std::size_t levelBufferBytes(int level) {
    switch (level) {
      case 0:
        return ISAL_DEF_LVL0_DEFAULT;
      case 1:
        return ISAL_DEF_LVL1_DEFAULT;
      case 2:
        return ISAL_DEF_LVL2_DEFAULT;
      default:
        return ISAL_DEF_LVL3_DEFAULT;
    }
  }

  [[noreturn]] static void failed(int error) {
    throw std::runtime_error("deflate failed (ISA-L error " + std::to_string(error) + ")");
  }

  void deflate(DeflateBlock& block) override {
    isal_deflate_init(&stream_);
    stream_.level = level_;
    stream_.level_buf = levelBuffer_.data();
    stream_.level_buf_size = static_cast<std::uint32_t>(levelBuffer_.size());
    if (!block.dictionary.empty()) {
      const int error =
          isal_deflate_set_dict(&stream_, block.dictionary.data(), static_cast<std::uint32_t>(block.dictionary.size()));
      if (error != COMP_OK) failed(error);
    }
    makeRoom(block, block.length + block.length / 8 + 1024);
    stream_.next_in = block.data.data();
    stream_.avail_in = static_cast<std::uint32_t>(block.length);
    stream_.end_of_stream = block.last ? 1 : 0;
    stream_.flush = block.last ? NO_FLUSH : SYNC_FLUSH;
    std::size_t produced = 0;
    for (;;) {
      stream_.next_out = block.compressed.data() + produced;
      stream_.avail_out = static_cast<std::uint32_t>(block.compressed.size() - produced);
      if (const int error = isal_deflate(&stream_); error != COMP_OK) failed(error);
      produced = block.compressed.size() - stream_.avail_out;
      const auto state = stream_.internal_state.state;
      const bool finished = block.last ? state == ZSTATE_END
                                       : stream_.avail_in == 0 && (stream_.avail_out != 0 || state == ZSTATE_NEW_HDR);
      if (finished) break;
      block.compressed.resize(block.compressed.size() * 2);
    }
    block.compressedLength = produced;
  }

  std::uint32_t level_;
  std::vector<std::uint8_t> levelBuffer_;
  isal_zstream stream_{};
};
#endif

#ifdef OMBRETT_LIBDEFLATE
// Where a stream of deflate blocks begins its last one and where it ends,
// in bits from its first byte.
struct StreamBits {
  std::size_t lastBlock = 0;
  std::size_t end = 0;
};

// libdeflate compresses a whole buffer, with no dictionary, and marks its
// last deflate block final: zlib's inflater, stopping at each block's end,
// finds that block, whose mark is taken off, and an empty stored block ends
// the block on a whole byte. Inflating costs a fraction of deflating, and
// checks the bytes.
class LibdeflateDeflater final : public BlockDeflater {
 public:
  explicit LibdeflateDeflater(int level) : compressor_(libdeflate_alloc_compressor(level)) {
    if (!compressor_) throw std::bad_alloc();
    if (const int error = inflateInit2(&inflater_, RAW_WINDOW_BITS); error != Z_OK) {
      libdeflate_free_compressor(compressor_);
      zlibFailed(error);
    }
  }
  ~LibdeflateDeflater() override {
    inflateEnd(&inflater_);
    libdeflate_free_compressor(compressor_);
  }
  LibdeflateDeflater(const LibdeflateDeflater&) = delete;
  LibdeflateDeflater& operator=(const LibdeflateDeflater&) = delete;

 private:
  void deflate(DeflateBlock& block) override {
    const std::size_t bound = libdeflate_deflate_compress_bound(compressor_, block.length);
    makeRoom(block, bound + 1 + EMPTY_STORED_BLOCK.size());
    const std::size_t produced =
        libdeflate_deflate_compress(compressor_, block.data.data(), block.length, block.compressed.data(), bound);
    if (produced == 0) throw std::runtime_error("deflate failed (libdeflate had too little room)");
    block.compressedLength = produced;
    if (!block.last) endWithSyncFlush(block, walk(block.compressed.data(), produced, block.length));
  }

  // Takes off the final mark and appends the empty stored block.
  static void endWithSyncFlush(DeflateBlock& block, const StreamBits& bits) {
    std::uint8_t* bytes = block.compressed.data();
    bytes[bits.lastBlock / 8] &= static_cast<std::uint8_t>(~(1u << bits.lastBlock % 8));
    // The stored block's three header bits, all 0, after the end, then
    // the bits up to a whole byte.
    const std::size_t headerEnd = bits.end + 3;
    const std::size_t length = (headerEnd + 7) / 8;
    for (std::size_t at = block.compressedLength; at < length; ++at) bytes[at] = 0;
    bytes[bits.end / 8] &= static_cast<std::uint8_t>((1u << bits.end % 8) - 1);
    std::copy(EMPTY_STORED_BLOCK.begin(), EMPTY_STORED_BLOCK.end(), bytes + length);
    block.compressedLength = length + EMPTY_STORED_BLOCK.size();
  }

  // Inflates `in` block by block, keeping none of the bytes it gives.
  StreamBits walk(const std::uint8_t* in, std::size_t length, std::size_t inflated) {
    if (const int error = inflateReset(&inflater_); error != Z_OK) zlibFailed(error);
    inflater_.next_in = const_cast<std::uint8_t*>(in);
    inflater_.avail_in = asUInt(length);
    StreamBits bits;
    std::size_t out = 0;
    for (;;) {
      inflater_.next_out = scratch_.data();
      inflater_.avail_out = asUInt(scratch_.size());
      const int error = inflate(&inflater_, Z_BLOCK);
      out += scratch_.size() - inflater_.avail_out;
      if (error == Z_STREAM_END) break;
      if (error == Z_MEM_ERROR) throw std::bad_alloc();
      if (error != Z_OK) throw std::runtime_error("deflate failed (libdeflate's stream did not inflate)");
      const auto type = static_cast<unsigned>(inflater_.data_type);
      // At a block's end: where the next begins, or the last ends.
      if ((type & 128) != 0) {
        const std::size_t at = static_cast<std::size_t>(inflater_.next_in - in) * 8 - (type & 7);
        if ((type & 64) != 0) {
          bits.end = at;
        } else {
          bits.lastBlock = at;
        }
      }
    }
    if (out != inflated || inflater_.avail_in != 0) {
      throw std::runtime_error("deflate failed (libdeflate's stream did not give the block back)");
    }
    return bits;
  }

  libdeflate_compressor* compressor_;
  z_stream inflater_{};
  std::array<std::uint8_t, 16 << 10> scratch_{};
};
#endif

}  // namespace

DeflaterChoice deflaterFor(int level) {
#ifdef OMBRETT_ISAL
  // At 1 and 2 as zlib's 1 and 2 compress, or less, several times faster.
  if (level == 1 || level == 2) return {DeflateLibrary::ISAL, level};
#endif
#ifdef OMBRETT_LIBDEFLATE
  // At 3 smaller than zlib's 3; at 6 no larger than zlib's 6, each several
  // times faster.
  if (level == 3) return {DeflateLibrary::LIBDEFLATE, 1};
  if (level == 6) return {DeflateLibrary::LIBDEFLATE, 5};
#endif
  return {DeflateLibrary::ZLIB, level};
}

void BlockDeflater::compress(DeflateBlock& block) {
  deflate(block);
  block.adler = adlerOf(block.data.data(), block.length);
  block.crc = crcOf(block.crcSeed, block.compressed.data(), block.compressedLength);
}

std::unique_ptr<BlockDeflater> makeBlockDeflater(int level) {
  const DeflaterChoice choice = deflaterFor(level);
  switch (choice.library) {
#ifdef OMBRETT_ISAL
    case DeflateLibrary::ISAL:
      return std::make_unique<IsalDeflater>(choice.level);
#endif
#ifdef OMBRETT_LIBDEFLATE
    case DeflateLibrary::LIBDEFLATE:
      return std::make_unique<LibdeflateDeflater>(choice.level);
#endif
    default:
      return std::make_unique<ZlibDeflater>(choice.level);
  }
}

}  // namespace ombrett
