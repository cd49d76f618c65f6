// libjpeg's decompressor, with the callbacks through which it reads its
// bytes and reports. A failure inside the library jumps back to attempt(),
// which is left through no C++ frame that has anything to destroy; the
// error is then thrown from there, with the library's reason. The warnings
// after which the library would make up what the file lacks (the data
// ends, a restart marker is missing) are errors too; of its other warnings
// the first is told.
#pragma once

// clang-format off
#include <cstdio>  // jpeglib.h needs FILE declared first
#include <jpeglib.h>
// clang-format on

#include <csetjmp>
#include <cstdint>
#include <exception>
#include <functional>
#include <span>
#include <string>
#include <vector>

namespace ombrett {

struct JpegDecoder {
  // Fills the front of `into` with the file's next bytes; 0 at its end.
  using Read = std::function<std::size_t(std::span<std::uint8_t> into)>;
  using Warn = std::function<void(const std::string&)>;

  // `shown`: the input as messages name it.
  JpegDecoder(Read read, std::string shown, Warn warn);
  ~JpegDecoder();
  JpegDecoder(const JpegDecoder&) = delete;
  JpegDecoder& operator=(const JpegDecoder&) = delete;

  // Runs `call`; false where the library failed, its reason in `message`.
  template <typename Call>
  bool attempt(Call call) {
    if (setjmp(jump) != 0) return false;
    call();
    return true;
  }
  // Throws what a callback kept, else the library's reason.
  [[noreturn]] void fail() const;
  template <typename Call>
  void run(Call call) {
    if (!attempt(call)) fail();
  }
  // Creates the decompressor, its callbacks set.
  void create();
  // Reads the header, to the first scan; creates the decompressor first
  // where create() was not called.
  void readHeader();
  // Decodes the next row into `rgb` (output_width pixels of 8-bit RGB):
  // CMYK and YCCK, stored inverted as Adobe's programs store them, give
  // each component times black.
  void readRow(std::uint8_t* rgb);

  std::string shown;
  Read read;
  Warn warn;
  jpeg_decompress_struct info{};
  jpeg_error_mgr errors{};
  jpeg_source_mgr input{};
  std::jmp_buf jump{};
  char message[JMSG_LENGTH_MAX]{};
  std::exception_ptr failure;
  std::vector<std::uint8_t> buffer;
  std::vector<std::uint8_t> inks;  // a CMYK row as decoded
  // The restart marker that ends the data's first interval, counted from
  // RST0: where the data given is the picture's from its k-th restart on,
  // its markers run on from RSTk.
  int firstRestart = 0;
  bool created = false;
  bool cmyk = false;

 private:
  static JpegDecoder& of(j_common_ptr info) { return *static_cast<JpegDecoder*>(info->client_data); }
  static void exitWithError(j_common_ptr info);
  static void emitMessage(j_common_ptr info, int level);
  static void initSource(j_decompress_ptr) {}
  static boolean fillBuffer(j_decompress_ptr info);
  static void skipData(j_decompress_ptr info, long count);
  static boolean resyncToRestart(j_decompress_ptr info, int desired);
  static void termSource(j_decompress_ptr) {}
};

}  // namespace ombrett
