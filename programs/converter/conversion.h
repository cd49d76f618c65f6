// The whole run: the names, the three files, the palette, the pipeline from
// the input's pixels through dithering and matching to the output's
// indices, and every message about the run.
#pragma once

#include <cstddef>

#include "palette_files.h"
#include "request.h"
#include "run_view.h"
#include "services.h"

namespace ombrett {

// How a batch lets a picture on, once its header is read and before any of
// its pixels are decoded.
class PictureGate {
 public:
  virtual ~PictureGate() = default;
  // The threads that the picture is converted on, where `onThreads` says it
  // is matched on threads and its rows take `heldBytes` (its decoding's, and
  // dithering's); may wait for them, or throw to put the picture off.
  virtual Threads& admit(bool onThreads, std::size_t heldBytes) = 0;
};

// Converts the input into palette indices written to the output, and closes
// the files; returns the palette in use. Failures are thrown as Error.
// The counters go to `view`, which asks for the names where the request
// gives none. Where `gate` is given, the picture waits there for the
// threads it is converted on.
Palette runConversion(const Services& services, const RunView& view, const ConversionRequest& request = {},
                      PictureGate* gate = nullptr);

}  // namespace ombrett
