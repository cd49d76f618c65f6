#include "images/palette_files.h"

#include "images/pixel_streams.h"
#include "services/errors.h"
#include "services/text.h"

namespace ombrett {

PaletteTable readPalette(Files& files, Channel channel, const std::string& name) {
  PaletteTable palette;
  palette.fill(FILL_BYTE);
  RawSource file(files, channel);
  const std::size_t got = readFully(file, palette);
  if (got < PALETTE_BYTES) {
    throw Error("cannot use palette " + quoted(name) + ": it holds " + std::to_string(got) + " bytes, " +
                std::to_string(PALETTE_BYTES) + " are needed");
  }
  return palette;
}

}  // namespace ombrett
