#include "jpeg_source.h"

// clang-format off
#include <cstdio>  // jpeglib.h needs FILE declared first
#include <jpeglib.h>
#include <jerror.h>
// clang-format on

#include <csetjmp>
#include <exception>
#include <vector>

#include "errors.h"

namespace ombrett {
namespace {

constexpr std::size_t READ_BYTES = 64 << 10;

std::string inMiB(std::size_t bytes) { return std::to_string((bytes + (1 << 20) - 1) >> 20) + " MiB"; }

}  // namespace

bool isJpeg(std::span<const std::uint8_t> start) {
  return start.size() >= 3 && start[0] == 0xff && start[1] == 0xd8 && start[2] == 0xff;
}

// The library's state, with the callbacks through which it reads the file
// and reports. A failure inside the library jumps back to attempt(), which
// is left through no C++ frame that has anything to destroy; the error is
// then thrown from there.
struct JpegSource::Decoder {
  Decoder(std::unique_ptr<PixelSource> from, std::string name, Warn tell)
      : file(std::move(from)), shown(std::move(name)), warn(std::move(tell)), buffer(READ_BYTES) {}
  ~Decoder() {
    if (created) jpeg_destroy_decompress(&info);
  }
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;

  // Runs `call`; false where the library failed, its reason in `message`.
  template <typename Call>
  bool attempt(Call call) {
    if (setjmp(jump) != 0) return false;
    call();
    return true;
  }
  // Throws what a callback kept, else the library's reason.
  [[noreturn]] void fail() const {
    if (failure) std::rethrow_exception(failure);
    throw Error("cannot read input " + shown + ": " + message);
  }
  template <typename Call>
  void run(Call call) {
    if (!attempt(call)) fail();
  }
  void readHeader(std::uint64_t mostPixels);
  void checkCost();
  void start();
  void checkScansComplete() const;

  static Decoder& of(j_common_ptr info) { return *static_cast<Decoder*>(info->client_data); }
  static void exitWithError(j_common_ptr info);
  static void emitMessage(j_common_ptr info, int level);
  static void countScans(j_common_ptr info);
  static void initSource(j_decompress_ptr) {}
  static boolean fillBuffer(j_decompress_ptr info);
  static void skipData(j_decompress_ptr info, long count);
  static void termSource(j_decompress_ptr) {}

  std::unique_ptr<PixelSource> file;
  std::string shown;
  Warn warn;
  jpeg_decompress_struct info{};
  jpeg_error_mgr errors{};
  jpeg_source_mgr input{};
  jpeg_progress_mgr progress{};
  std::jmp_buf jump{};
  char message[JMSG_LENGTH_MAX]{};
  std::exception_ptr failure;
  std::vector<std::uint8_t> buffer;
  std::vector<std::uint8_t> inks;    // a CMYK row as decoded
  std::size_t coefficientBytes = 0;  // held whole where there are several scans
  bool created = false;
  bool cmyk = false;
  bool finished = false;
};

void JpegSource::Decoder::exitWithError(j_common_ptr info) {
  Decoder& self = of(info);
  (*info->err->format_message)(info, self.message);
  std::longjmp(self.jump, 1);
}

namespace {

// The warnings after which the library makes up what the file does not
// hold: Huffman-coded data that ends before its scan does, arithmetic-coded
// data that cannot be decoded (the rest of its scan is then taken as
// empty), a restart interval missing or out of place.
bool makesUpData(int code) {
  return code == JWRN_HIT_MARKER || code == JWRN_ARITH_BAD_CODE || code == JWRN_MUST_RESYNC;
}

}  // namespace

// The library's warnings (level -1) go to the user, the first of them only,
// as its own default tells them; its traces are not shown. Data that ends
// before the picture does is an error, not the grey rest that the library
// would make up.
void JpegSource::Decoder::emitMessage(j_common_ptr info, int level) {
  if (level < 0 && makesUpData(info->err->msg_code)) exitWithError(info);
  if (level >= 0 || info->err->num_warnings++ > 0) return;
  Decoder& self = of(info);
  char text[JMSG_LENGTH_MAX];
  (*info->err->format_message)(info, text);
  try {
    if (self.warn) self.warn("input " + self.shown + ": " + text);
  } catch (...) {
    self.failure = std::current_exception();
  }
  if (self.failure) exitWithError(info);
}

// The library's progress monitor, called before each piece of input is
// decoded and so as each scan begins: one past the limit is refused before
// its data is read.
void JpegSource::Decoder::countScans(j_common_ptr info) {
  if (reinterpret_cast<j_decompress_ptr>(info)->input_scan_number <= MOST_JPEG_SCANS) return;
  Decoder& self = of(info);
  std::snprintf(self.message, sizeof self.message, "it has more than the %d scans a JPEG may have", MOST_JPEG_SCANS);
  std::longjmp(self.jump, 1);
}

boolean JpegSource::Decoder::fillBuffer(j_decompress_ptr info) {
  Decoder& self = of(reinterpret_cast<j_common_ptr>(info));
  std::size_t got = 0;
  try {
    got = self.file->read(self.buffer);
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

void JpegSource::Decoder::skipData(j_decompress_ptr info, long count) {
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

void JpegSource::Decoder::readHeader(std::uint64_t mostPixels) {
  info.err = jpeg_std_error(&errors);
  errors.error_exit = exitWithError;
  errors.emit_message = emitMessage;
  info.client_data = this;
  run([this] { jpeg_create_decompress(&info); });
  created = true;
  input.init_source = initSource;
  input.fill_input_buffer = fillBuffer;
  input.skip_input_data = skipData;
  input.resync_to_restart = jpeg_resync_to_restart;
  input.term_source = termSource;
  info.src = &input;
  progress.progress_monitor = countScans;
  info.progress = &progress;
  // Should the estimate below ever fall short, the library refuses to
  // realise more than this rather than take it.
  info.mem->max_memory_to_use = static_cast<long>(MOST_JPEG_COEFFICIENT_BYTES + (32 << 20));
  run([this] { jpeg_read_header(&info, TRUE); });
  checkPicturePixels(info.image_width, info.image_height, mostPixels, shown);
  checkCost();
  cmyk = info.jpeg_color_space == JCS_CMYK || info.jpeg_color_space == JCS_YCCK;
  info.out_color_space = cmyk ? JCS_CMYK : JCS_RGB;
  run([this] { jpeg_calc_output_dimensions(&info); });
}

// A picture of several scans is read whole here, into its coefficients.
void JpegSource::Decoder::start() {
  run([this] { jpeg_start_decompress(&info); });
  checkScansComplete();
  if (cmyk) inks.resize(std::size_t{info.output_width} * 4);
}

// A picture of several scans keeps every coefficient of every component
// until its last scan: two bytes each, in whole blocks of 8 x 8.
void JpegSource::Decoder::checkCost() {
  if (!jpeg_has_multiple_scans(&info)) return;
  std::size_t cost = 0;
  for (int at = 0; at < info.num_components; ++at) {
    const jpeg_component_info& component = info.comp_info[at];
    const auto up = [](std::size_t value, std::size_t step) { return (value + step - 1) / step * step; };
    cost += up(component.width_in_blocks, static_cast<std::size_t>(component.h_samp_factor)) *
            up(component.height_in_blocks, static_cast<std::size_t>(component.v_samp_factor)) * sizeof(JBLOCK);
  }
  coefficientBytes = cost;
  if (cost <= MOST_JPEG_COEFFICIENT_BYTES) return;
  throw Error("cannot read input " + shown + ": a progressive picture of " + std::to_string(info.image_width) + " x " +
              std::to_string(info.image_height) + " pixels takes " + inMiB(cost) +
              " to decode, more than the limit of " + inMiB(MOST_JPEG_COEFFICIENT_BYTES) +
              "; convert it to a baseline JPEG or a PNG");
}

// A progressive picture has been read to its end marker once it has
// started: it is whole once every coefficient of every component has been
// refined to its last bit. Arithmetic-coded data may end before its scan
// does, the rest taken as zeros, so a file cut short and closed by an end
// marker is seen only here, by the scans it lacks.
void JpegSource::Decoder::checkScansComplete() const {
  if (!info.progressive_mode) return;
  for (int component = 0; component < info.num_components; ++component) {
    for (int coefficient = 0; coefficient < DCTSIZE2; ++coefficient) {
      if (info.coef_bits[component][coefficient] != 0)
        throw Error("cannot read input " + shown + ": its scans end before the picture is complete");
    }
  }
}

JpegSource::JpegSource(std::unique_ptr<PixelSource> file, std::string shown, Warn warn, std::uint64_t mostPixels)
    : decoder_(std::make_unique<Decoder>(std::move(file), std::move(shown), std::move(warn))) {
  decoder_->readHeader(mostPixels);
}

JpegSource::~JpegSource() = default;

void JpegSource::beginRows() {
  decoder_->start();
  row().resize(std::size_t{decoder_->info.output_width} * PIXEL_BYTES);
}

// Beside the coefficients, the library keeps a few rows of blocks of every
// component, for smooth upsampling; this source a CMYK row and an RGB one.
std::size_t JpegSource::decodingBytes() const {
  const jpeg_decompress_struct& info = decoder_->info;
  std::size_t rows = std::size_t{info.output_width} * (4 + PIXEL_BYTES);
  for (int at = 0; at < info.num_components; ++at) {
    const jpeg_component_info& component = info.comp_info[at];
    rows += std::size_t{component.width_in_blocks} * DCTSIZE * static_cast<std::size_t>(component.v_samp_factor) *
            DCTSIZE * 3;
  }
  return decoder_->coefficientBytes + rows;
}

bool JpegSource::atEnd() { return decoder_->finished && rowHandedOut(); }

std::optional<int> JpegSource::width() const { return static_cast<int>(decoder_->info.output_width); }

std::optional<std::int64_t> JpegSource::length() {
  return std::int64_t{decoder_->info.output_width} * decoder_->info.output_height * PIXEL_BYTES;
}

std::size_t JpegSource::fillRow() {
  Decoder& decoder = *decoder_;
  jpeg_decompress_struct& info = decoder.info;
  if (decoder.finished) return 0;
  std::vector<std::uint8_t>& rgb = row();
  JSAMPROW target = decoder.cmyk ? decoder.inks.data() : rgb.data();
  decoder.run([&info, &target] { jpeg_read_scanlines(&info, &target, 1); });
  if (decoder.cmyk) {
    // Stored inverted, so each byte is what is left of white: the colour
    // is each component times black, rounded.
    for (std::size_t pixel = 0; pixel < info.output_width; ++pixel) {
      const unsigned black = decoder.inks[4 * pixel + 3];
      for (std::size_t component = 0; component < 3; ++component) {
        rgb[3 * pixel + component] =
            static_cast<std::uint8_t>((decoder.inks[4 * pixel + component] * black + 127) / 255);
      }
    }
  }
  // After the last row the rest of the file is read to its end marker, so
  // that a picture cut short there is refused too.
  if (info.output_scanline == info.output_height) {
    decoder.run([&info] { jpeg_finish_decompress(&info); });
    decoder.finished = true;
  }
  return rgb.size();
}

}  // namespace ombrett
