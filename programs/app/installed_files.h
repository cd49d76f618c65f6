// The files installed beside the program: PREFIX/bin/ombrett has its example
// palette at PREFIX/share/ombrett/RGB.PAL.
#pragma once

#include <string>

namespace ombrett {

// The installed example palette, where the running program has one beside
// it; empty for a program run from its build.
std::string installedPalette();

}  // namespace ombrett
