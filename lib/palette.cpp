/*
 * Copies a full colour table into a palette that names no transparent entry.
 */
#include "palette.h"

namespace ombrett {

Palette wholePalette(const PaletteTable& colours) { return Palette{colours, PALETTE_ENTRIES, std::nullopt}; }

}  // namespace ombrett
