// A libspng context that frees itself and carries past the codec what the
// program's own read or write callback threw, so that a failed file read
// reports the file's error rather than the codec's. A decoder holds no more
// than its limits allow whatever the file claims, for a picture and a
// palette alike: metadata chunks past a few MiB, inflated, are refused, and
// so are rows too wide to hold.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>

struct spng_ctx;

namespace ombrett {

class PixelSource;

class PngCodec {
 public:
  enum class Role { DECODER, ENCODER };
  explicit PngCodec(Role role);
  ~PngCodec();
  PngCodec(const PngCodec&) = delete;
  PngCodec& operator=(const PngCodec&) = delete;

  spng_ctx* get() const { return ctx_.get(); }
  // Throws what a callback kept, else Error("`cannot`: the codec's reason").
  [[noreturn]] void fail(int error, const std::string& cannot) const;
  void check(int error, const std::string& cannot) const {
    if (error != 0) fail(error, cannot);
  }
  // Keeps the exception a callback is handling, to be thrown by fail.
  void keepFailure() { failure_ = std::current_exception(); }
  // Decodes the PNG file that `file` reads, from its signature on; returns
  // the codec's error.
  int readFrom(PixelSource& file);
  // The first of a colour map's `entries` that the tRNS chunk makes wholly
  // transparent, if any.
  std::optional<int> firstClearEntry(int entries) const;
  // Reads the chunks before the image data, where the codec has not yet;
  // returns the codec's error.
  int readUpToImageData();
  // The length of the first IDAT chunk's data, where the codec has read the
  // file up to that data and not a byte of it: the image data can then be
  // read without the codec.
  std::optional<std::uint32_t> imageDataLength() const;

 private:
  struct Free {
    void operator()(spng_ctx* ctx) const;
  };
  static int readBytes(spng_ctx* ctx, void* user, void* into, std::size_t length);
  void keepLast(const std::uint8_t* bytes, std::size_t length);

  std::unique_ptr<spng_ctx, Free> ctx_;
  std::exception_ptr failure_;
  PixelSource* file_ = nullptr;
  std::array<std::uint8_t, 8> lastRead_{};  // the last bytes the codec read, oldest first
};

}  // namespace ombrett
