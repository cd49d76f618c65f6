// The whole run: the names, the three files, the palette, the pipeline from
// the input's pixels through dithering and matching to the output's
// indices, and every message about the run.
#pragma once

#include "converter/request.h"
#include "images/palette_files.h"
#include "services/services.h"

namespace ombrett {

// Converts the input into palette indices written to the output, and closes
// the files; returns the palette in use. Failures are thrown as Error.
Palette runConversion(const Services& services, const ConversionRequest& request = {});

}  // namespace ombrett
