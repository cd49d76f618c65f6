// The palette in use, read as a conversion reads it and written back as a
// palette file (--write-palette): the format by the name's extension, the
// file replaced as the conversion's output is, whole or not at all.
#pragma once

#include <optional>
#include <string>

#include "palette_files.h"
#include "request.h"
#include "services.h"

namespace ombrett {

// Opens and reads the palette the request names on the palette channel,
// its transparent entry the one the request names where it names one; a
// missing palette says where it was looked for and what to do.
Palette readRequestedPalette(Files& files, const ConversionRequest& request);
// Makes the entry that the request names transparent, over the palette's
// own; throws Error where the palette has no such entry.
void nameTransparentEntry(Palette& palette, const ConversionRequest& request);

// Throws, before anything is converted, where request.paletteOutput would
// replace `name`, the file of the run's `role` ("input", "output").
void refusePaletteOutputOver(Files& files, const ConversionRequest& request, const std::string& name, const char* role);

// Writes request.paletteOutput; on its own channels, so it runs on Files
// whose channels are all closed. It may not be the palette read. The
// palette is the one named, read again, or with --palette=input
// `converted`, the one the conversion took.
void exportPalette(const Services& services, const ConversionRequest& request,
                   const std::optional<Palette>& converted = std::nullopt);

}  // namespace ombrett
