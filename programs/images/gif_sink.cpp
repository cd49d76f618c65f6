#include "gif_sink.h"

#include <gif_lib.h>

#include <algorithm>
#include <new>
#include <utility>
#include <vector>

#include "errors.h"
#include "index_packing.h"

namespace ombrett {
namespace {

// The entries of the colour table of a GIF of `entries` palette entries cut
// to what `bits` bits can name: the power of two that holds them, at least 2.
int colourTableSize(int entries, int bits) {
  const int kept = std::min(entries, 1 << bits);
  int size = 2;
  while (size < kept) size *= 2;
  return size;
}

}  // namespace

GifSink::GifSink(Files& files, Channel channel, const Palette& palette, std::uint32_t width, std::uint32_t height,
                 int bits, std::string shown)
    : RowSink(width, width, width, height, std::move(shown)),
      files_(files),
      channel_(channel),
      bits_(static_cast<unsigned>(bits)) {
  int error = 0;
  gif_.reset(EGifOpen(this, output, &error));
  if (!gif_) throw std::bad_alloc();
  writeHead(palette, width, height);
}

void GifSink::Discard::operator()(GifFileType* gif) const {
  // After a failure the trailer that closing writes goes nowhere.
  static_cast<GifSink*>(gif->UserData)->discarding_ = true;
  EGifCloseFile(gif, nullptr);
}

void GifSink::writeHead(const Palette& palette, std::uint32_t width, std::uint32_t height) {
  const int size = colourTableSize(palette.entries, static_cast<int>(bits_));
  const int kept = std::min(palette.entries, size);
  std::vector<GifColorType> colours(static_cast<std::size_t>(size), GifColorType{0, 0, 0});
  for (int entry = 0; entry < kept; ++entry) {
    const std::uint8_t* rgb = palette.colours.data() + std::ptrdiff_t{3} * entry;
    colours[static_cast<std::size_t>(entry)] = GifColorType{rgb[0], rgb[1], rgb[2]};
  }
  ColorMapObject* map = GifMakeMapObject(size, colours.data());
  if (map == nullptr) throw std::bad_alloc();
  // The transparent entry, where the table holds it, needs GIF89a's
  // Graphic Control Extension; the version stands before the screen.
  const bool transparent = palette.transparent && *palette.transparent < kept;
  EGifSetGifVersion(gif_.get(), transparent);
  const int screen = EGifPutScreenDesc(gif_.get(), static_cast<int>(width), static_cast<int>(height), 8, 0, map);
  GifFreeMapObject(map);
  check(screen);
  if (transparent) {
    const GraphicsControlBlock control{DISPOSAL_UNSPECIFIED, false, 0, *palette.transparent};
    GifByteType extension[4];
    EGifGCBToExtension(&control, extension);
    check(EGifPutExtension(gif_.get(), GRAPHICS_EXT_FUNC_CODE, sizeof extension, extension));
  }
  check(EGifPutImageDesc(gif_.get(), 0, 0, static_cast<int>(width), static_cast<int>(height), false, nullptr));
}

void GifSink::writeRow(std::span<std::uint8_t> row, std::uint32_t y) {
  if (bits_ < 8) {
    const auto wide = std::find_if(row.begin(), row.end(), [this](std::uint8_t index) { return index >> bits_ != 0; });
    if (wide != row.end()) {
      refuseIndex(shown(), static_cast<std::uint32_t>(wide - row.begin()), y, *wide, bits_);
    }
  }
  check(EGifPutLine(gif_.get(), row.data(), static_cast<int>(row.size())));
}

void GifSink::writeEnd() {
  int error = 0;
  if (EGifCloseFile(gif_.release(), &error) == GIF_ERROR || failure_) {
    if (failure_) std::rethrow_exception(failure_);
    throw Error("cannot write output " + shown() + ": " + GifErrorString(error));
  }
}

void GifSink::check(int result) const {
  if (result != GIF_ERROR) return;
  if (failure_) std::rethrow_exception(failure_);
  throw Error("cannot write output " + shown() + ": " + GifErrorString(gif_->Error));
}

int GifSink::output(GifFileType* gif, const std::uint8_t* bytes, int length) {
  auto& self = *static_cast<GifSink*>(gif->UserData);
  if (self.discarding_ || self.failure_) return self.discarding_ ? length : 0;
  try {
    self.files_.write(self.channel_, {bytes, static_cast<std::size_t>(length)});
  } catch (...) {
    self.failure_ = std::current_exception();
    return 0;
  }
  return length;
}

}  // namespace ombrett
