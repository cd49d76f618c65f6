#include "jpeg_decoder.h"

#include <jerror.h>

#include "errors.h"

namespace ombrett {
namespace {

constexpr std::size_t READ_BYTES = 64 << 10;

// The warnings after which the library makes up what the file does not
// hold: Huffman-coded data that ends before its scan does, arithmetic-coded
// data that cannot be decoded (the rest of its scan is then taken as
// empty), a restart interval missing or out of place.
bool makesUpData(int code) {
  return code == JWRN_HIT_MARKER || code == JWRN_ARITH_BAD_CODE || code == JWRN_MUST_RESYNC;
}

}  // namespace

JpegDecoder::JpegDecoder(Read from, std::string name, Warn tell)
    : shown(std::move(name)), read(std::move(from)), warn(std::move(tell)), buffer(READ_BYTES) {}

JpegDecoder::~JpegDecoder() {
  if (created) jpeg_destroy_decompress(&info);
}

void JpegDecoder::fail() const {
  if (failure) std::rethrow_exception(failure);
  throw Error("cannot read input " + shown + ": " + message);
}

void JpegDecoder::exitWithError(j_common_ptr info) {
  JpegDecoder& self = of(info);
  (*info->err->format_message)(info, self.message);
  std::longjmp(self.jump, 1);
}

// The library's warnings (level -1) go to the user, the first of them only,
// as its own default tells them; its traces are not shown. Data that ends
// before the picture does is an error, not the grey rest that the library
// would make up.
void JpegDecoder::emitMessage(j_common_ptr info, int level) {
  if (level < 0 && makesUpData(info->err->msg_code)) exitWithError(info);
  if (level >= 0 || info->err->num_warnings++ > 0) return;
  JpegDecoder& self = of(info);
  char text[JMSG_LENGTH_MAX];
  (*info->err->format_message)(info, text);
  try {
    if (self.warn) self.warn("input " + self.shown + ": " + text);
  } catch (...) {
    self.failure = std::current_exception();
  }
  if (self.failure) exitWithError(info);
}

boolean JpegDecoder::fillBuffer(j_decompress_ptr info) {
  JpegDecoder& self = of(reinterpret_cast<j_common_ptr>(info));
  std::size_t got = 0;
  try {
    got = self.read(self.buffer);
  } catch (...) {
    self.failure = std::current_exception();
  }
  if (self.failure) exitWithError(reinterpret_cast<j_common_ptr>(info));
  // The file ends before the picture does: an error, as above.
  if (got == 0) ERREXIT(info, JERR_INPUT_EOF);
  self.input.next_input_byte = self.buffer.data();
  self.input.bytes_in_buffer = got;
  return TRUE;
}

void JpegDecoder::skipData(j_decompress_ptr info, long count) {
  if (count <= 0) return;
  jpeg_source_mgr& input = *info->src;
  auto left = static_cast<std::size_t>(count);
  while (left > input.bytes_in_buffer) {
    left -= input.bytes_in_buffer;
    input.bytes_in_buffer = 0;
    fillBuffer(info);
  }
  input.next_input_byte += left;
  input.bytes_in_buffer -= left;
}

// The library counts restart markers from RST0 at the start of the data it
// is given; data given from the picture's k-th restart on has RSTk there.
// Any other marker is the library's to judge, against the picture's count.
boolean JpegDecoder::resyncToRestart(j_decompress_ptr info, int desired) {
  const int expected = (desired + of(reinterpret_cast<j_common_ptr>(info)).firstRestart) & 7;
  if (info->unread_marker == JPEG_RST0 + expected) {
    info->unread_marker = 0;
    return TRUE;
  }
  return jpeg_resync_to_restart(info, expected);
}

void JpegDecoder::create() {
  info.err = jpeg_std_error(&errors);
  errors.error_exit = exitWithError;
  errors.emit_message = emitMessage;
  info.client_data = this;
  run([this] { jpeg_create_decompress(&info); });
  created = true;
  input.init_source = initSource;
  input.fill_input_buffer = fillBuffer;
  input.skip_input_data = skipData;
  input.resync_to_restart = resyncToRestart;
  input.term_source = termSource;
  info.src = &input;
}

void JpegDecoder::readHeader() {
  if (!created) create();
  run([this] { jpeg_read_header(&info, TRUE); });
  cmyk = info.jpeg_color_space == JCS_CMYK || info.jpeg_color_space == JCS_YCCK;
  info.out_color_space = cmyk ? JCS_CMYK : JCS_RGB;
}

void JpegDecoder::readRow(std::uint8_t* rgb) {
  if (cmyk && inks.empty()) inks.resize(std::size_t{info.output_width} * 4);
  JSAMPROW target = cmyk ? inks.data() : rgb;
  run([this, &target] { jpeg_read_scanlines(&info, &target, 1); });
  if (!cmyk) return;
  // Stored inverted, so each byte is what is left of white: the colour is
  // each component times black, rounded.
  for (std::size_t pixel = 0; pixel < info.output_width; ++pixel) {
    const unsigned black = inks[4 * pixel + 3];
    for (std::size_t component = 0; component < 3; ++component) {
      rgb[3 * pixel + component] = static_cast<std::uint8_t>((inks[4 * pixel + component] * black + 127) / 255);
    }
  }
}

}  // namespace ombrett
