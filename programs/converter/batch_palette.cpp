/*
 * Keeps the text of an Error met in reading the palette, so that palette() can throw it afresh at
 * each call.
 */
#include "batch_palette.h"

#include "console_palette.h"
#include "errors.h"
#include "palette_export.h"

namespace ombrett {

BatchPalette::BatchPalette(Files& files, const ConversionRequest& request) {
  try {
    palette_ = readRequestedPalette(files, request);
    if (request.tiles && request.tiles->palette) roundToForm(*palette_, *request.tiles->palette);
  } catch (const Error& failure) {
    failure_ = failure.what();
  }
  files.closeChannels();
  // Comes after the rounding, so that the matcher is built from the final colours.
  if (palette_ && request.match == MatchKind::LEVELS) levels_.emplace(*palette_);
}

const Palette& BatchPalette::palette() const {
  if (!palette_) throw Error(failure_);
  return *palette_;
}

}  // namespace ombrett
