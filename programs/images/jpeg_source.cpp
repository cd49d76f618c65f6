#include "jpeg_source.h"

#include <jerror.h>

#include <algorithm>

#include "errors.h"
#include "jpeg_ahead.h"
#include "jpeg_decoder.h"
#include "jpeg_strips.h"

namespace ombrett {
namespace {

// The header's bytes, kept as they are read for the strips' decoders, are
// kept no further than this: a header of larger applications' segments
// is decoded by one decoder.
constexpr std::size_t MOST_HEADER_BYTES = std::size_t{1} << 20;
// An input read in order only (a pipe) is cut into strips from its data
// kept in memory, where the data takes no more than this.
constexpr std::size_t MOST_KEPT_DATA_BYTES = std::size_t{16} << 20;

std::string inMiB(std::size_t bytes) { return std::to_string((bytes + (1 << 20) - 1) >> 20) + " MiB"; }

}  // namespace

bool isJpeg(std::span<const std::uint8_t> start) {
  return start.size() >= 3 && start[0] == 0xff && start[1] == 0xd8 && start[2] == 0xff;
}

// The file, the decoder that reads it in order, and the bytes of its header.
struct JpegSource::Decoder {
  Decoder(std::unique_ptr<PixelSource> from, std::string shown, Warn warn)
      : file(std::move(from)),
        library([this](std::span<std::uint8_t> into) { return readFile(into); }, std::move(shown), std::move(warn)) {}

  std::size_t readFile(std::span<std::uint8_t> into);
  // Reads the rest of the file into `kept`, up to the limit; true where
  // it ended within it. Whatever happens, the library reads on as before.
  bool keepData();
  void readHeader(std::uint64_t mostPixels);
  void checkCost();
  void start();
  void checkScansComplete() const;
  static void countScans(j_common_ptr info);

  std::unique_ptr<PixelSource> file;
  JpegDecoder library;
  jpeg_progress_mgr progress{};
  std::vector<std::uint8_t> header;  // the file's bytes while the header is read
  bool keepingHeader = true;
  // The file's data, from its first scan's, read ahead of the library: the
  // first `keptInBuffer` bytes are also in its buffer, the rest are given
  // to it (from `given` on) before the file's next.
  std::vector<std::uint8_t> kept;
  std::size_t keptInBuffer = 0;
  std::size_t given = 0;
  std::unique_ptr<JpegStrips> strips;
  std::unique_ptr<JpegAhead> ahead;  // or the one decoder on a thread of its own
  std::size_t coefficientBytes = 0;  // held whole where there are several scans
  bool finished = false;
};

std::size_t JpegSource::Decoder::readFile(std::span<std::uint8_t> into) {
  if (given < kept.size()) {
    const std::size_t count = std::min(into.size(), kept.size() - given);
    std::copy_n(kept.begin() + static_cast<std::ptrdiff_t>(given), count, into.begin());
    given += count;
    if (given == kept.size()) kept = {};
    return count;
  }
  const std::size_t got = file->read(into);
  if (keepingHeader) {
    if (header.size() + got > MOST_HEADER_BYTES) {
      keepingHeader = false;
      header = {};
    } else {
      header.insert(header.end(), into.begin(), into.begin() + static_cast<std::ptrdiff_t>(got));
    }
  }
  return got;
}

bool JpegSource::Decoder::keepData() {
  const jpeg_source_mgr& buffered = library.input;
  kept.assign(buffered.next_input_byte, buffered.next_input_byte + buffered.bytes_in_buffer);
  keptInBuffer = given = kept.size();
  std::vector<std::uint8_t> piece(std::size_t{1} << 20);
  while (kept.size() <= MOST_KEPT_DATA_BYTES) {
    const std::size_t got = file->read(piece);
    if (got == 0) return true;
    kept.insert(kept.end(), piece.begin(), piece.begin() + static_cast<std::ptrdiff_t>(got));
  }
  return false;
}

// The library's progress monitor, called before each piece of input is
// decoded and so as each scan begins: one past the limit is refused before
// its data is read.
void JpegSource::Decoder::countScans(j_common_ptr info) {
  if (reinterpret_cast<j_decompress_ptr>(info)->input_scan_number <= MOST_JPEG_SCANS) return;
  JpegDecoder& self = *static_cast<JpegDecoder*>(info->client_data);
  std::snprintf(self.message, sizeof self.message, "it has more than the %d scans a JPEG may have", MOST_JPEG_SCANS);
  std::longjmp(self.jump, 1);
}

void JpegSource::Decoder::readHeader(std::uint64_t mostPixels) {
  library.create();
  jpeg_decompress_struct& info = library.info;
  progress.progress_monitor = countScans;
  info.progress = &progress;
  // Should the estimate below ever fall short, the library refuses to
  // realise more than this rather than take it.
  info.mem->max_memory_to_use = static_cast<long>(MOST_JPEG_COEFFICIENT_BYTES + (32 << 20));
  library.readHeader();
  // The header ends where the library stopped reading, at its scan's data.
  if (keepingHeader) header.resize(header.size() - library.input.bytes_in_buffer);
  keepingHeader = false;
  checkPicturePixels(info.image_width, info.image_height, mostPixels, library.shown);
  checkCost();
  library.run([&info] { jpeg_calc_output_dimensions(&info); });
}

// A picture of several scans is read whole here, into its coefficients.
void JpegSource::Decoder::start() {
  library.run([this] { jpeg_start_decompress(&library.info); });
  checkScansComplete();
}

// A picture of several scans keeps every coefficient of every component
// until its last scan: two bytes each, in whole blocks of 8 x 8.
void JpegSource::Decoder::checkCost() {
  jpeg_decompress_struct& info = library.info;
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
  throw Error("cannot read input " + library.shown + ": a progressive picture of " + std::to_string(info.image_width) +
              " x " + std::to_string(info.image_height) + " pixels takes " + inMiB(cost) +
              " to decode, more than the limit of " + inMiB(MOST_JPEG_COEFFICIENT_BYTES) +
              "; convert it to a baseline JPEG or a PNG");
}

// A progressive picture has been read to its end marker once it has
// started: it is whole once every coefficient of every component has been
// refined to its last bit. Arithmetic-coded data may end before its scan
// does, the rest taken as zeros, so a file cut short and closed by an end
// marker is seen only here, by the scans it lacks.
void JpegSource::Decoder::checkScansComplete() const {
  const jpeg_decompress_struct& info = library.info;
  if (!info.progressive_mode) return;
  for (int component = 0; component < info.num_components; ++component) {
    for (int coefficient = 0; coefficient < DCTSIZE2; ++coefficient) {
      if (info.coef_bits[component][coefficient] != 0)
        throw Error("cannot read input " + library.shown + ": its scans end before the picture is complete");
    }
  }
}

JpegSource::JpegSource(std::unique_ptr<PixelSource> file, std::string shown, Warn warn, std::uint64_t mostPixels)
    : decoder_(std::make_unique<Decoder>(std::move(file), std::move(shown), std::move(warn))) {
  decoder_->readHeader(mostPixels);
}

JpegSource::~JpegSource() = default;

void JpegSource::decodeOn(Threads& threads, int count, std::size_t stripBytes) {
  threads_ = &threads;
  threadCount_ = count;
  stripBytes_ = stripBytes;
}

void JpegSource::beginRows() {
  Decoder& decoder = *decoder_;
  if (threads_ != nullptr && !decoder.header.empty() && JpegStrips::mayCut(decoder.library.info)) {
    PixelSource& file = *decoder.file;
    JpegReadAt readAt = [&file](std::int64_t offset, std::span<std::uint8_t> into) {
      return file.readAt(offset, into);
    };
    // Read in order only: from the data kept, where it all fits.
    const bool inOrder = !file.readsAtAnyOffset();
    if (inOrder) {
      readAt = [&kept = decoder.kept, start = static_cast<std::int64_t>(decoder.header.size())](
                   std::int64_t offset, std::span<std::uint8_t> into) {
        const auto from = std::min(static_cast<std::size_t>(offset - start), kept.size());
        const std::size_t count = std::min(into.size(), kept.size() - from);
        std::copy_n(kept.begin() + static_cast<std::ptrdiff_t>(from), count, into.begin());
        return count;
      };
    }
    if (!inOrder || decoder.keepData()) {
      const std::optional<std::int64_t> fileBytes =
          inOrder ? std::optional<std::int64_t>(static_cast<std::int64_t>(decoder.header.size() + decoder.kept.size()))
                  : file.length();
      const JpegStripSource source{decoder.library, decoder.header, readAt, decoder.library.errors.num_warnings > 0,
                                   fileBytes};
      decoder.strips = JpegStrips::cut(source, *threads_, threadCount_, stripBytes_);
      if (decoder.strips) return;
    }
  }
  decoder.start();
  // Progressive pictures are decoded as they are read, on the caller's thread.
  if (threads_ != nullptr && !jpeg_has_multiple_scans(&decoder.library.info)) {
    decoder.ahead = JpegAhead::start(decoder.library, *threads_, stripBytes_ / 4);
    if (decoder.ahead) return;
  }
  row().resize(std::size_t{decoder.library.info.output_width} * PIXEL_BYTES);
}

// Beside the coefficients, the library keeps a few rows of blocks of every
// component, for smooth upsampling; this source a CMYK row and an RGB one.
// Strips hold their own.
std::size_t JpegSource::decodingBytes() const {
  if (decoder_->strips) return decoder_->strips->heldBytes();
  const jpeg_decompress_struct& info = decoder_->library.info;
  std::size_t rows = std::size_t{info.output_width} * (4 + PIXEL_BYTES);
  for (int at = 0; at < info.num_components; ++at) {
    const jpeg_component_info& component = info.comp_info[at];
    rows += std::size_t{component.width_in_blocks} * DCTSIZE * static_cast<std::size_t>(component.v_samp_factor) *
            DCTSIZE * 3;
  }
  return decoder_->coefficientBytes + rows;
}

bool JpegSource::atEnd() {
  const Decoder& decoder = *decoder_;
  const bool decoded = decoder.strips  ? decoder.strips->atEnd()
                       : decoder.ahead ? decoder.ahead->atEnd()
                                       : decoder.finished;
  return decoded && rowHandedOut();
}

std::optional<int> JpegSource::width() const { return static_cast<int>(decoder_->library.info.output_width); }

std::optional<std::int64_t> JpegSource::length() {
  const jpeg_decompress_struct& info = decoder_->library.info;
  return std::int64_t{info.output_width} * info.output_height * PIXEL_BYTES;
}

std::span<const std::uint8_t> JpegSource::nextRows() {
  if (decoder_->strips) return decoder_->strips->next();
  if (decoder_->ahead) return decoder_->ahead->next();
  return RowSource::nextRows();
}

std::size_t JpegSource::fillRow() {
  Decoder& decoder = *decoder_;
  jpeg_decompress_struct& info = decoder.library.info;
  if (decoder.finished) return 0;
  std::vector<std::uint8_t>& rgb = row();
  decoder.library.readRow(rgb.data());
  // After the last row the rest of the file is read to its end marker, so
  // that a picture cut short there is refused too.
  if (info.output_scanline == info.output_height) {
    decoder.library.run([&info] { jpeg_finish_decompress(&info); });
    decoder.finished = true;
  }
  return rgb.size();
}

}  // namespace ombrett
