// The indices written as an indexed PNG picture whose colour map is the
// palette's 256 entries in entry order, so that every viewer shows the
// picture as the 8-bit display will and every index stays the palette's own.
// Encoded row by row through the services' channel writes.
#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "converter/image_streams.h"
#include "converter/palette_matcher.h"

struct spng_ctx;

namespace ombrett {

class PngSink final : public IndexSink {
 public:
  // Throws Error where the picture cannot be begun.
  PngSink(ConsoleFileServices& services, Channel channel, const PaletteTable& palette, int width, int height,
          std::string name);
  ~PngSink() override;

  void write(std::span<const std::uint8_t> indices) override;
  void finish() override;

 private:
  static int writeBytes(spng_ctx* ctx, void* user, void* from, std::size_t length);
  [[noreturn]] void fail(int error) const;

  ConsoleFileServices& services_;
  Channel channel_;
  std::string name_;
  struct FreeContext {
    void operator()(spng_ctx* ctx) const;
  };
  std::unique_ptr<spng_ctx, FreeContext> ctx_;
  std::exception_ptr failure_;  // what a read or write through the codec threw
  std::vector<std::uint8_t> row_;
  std::size_t rowFilled_ = 0;
};

}  // namespace ombrett
