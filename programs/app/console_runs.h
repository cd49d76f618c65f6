// The conversion and the batch as the program shows them on its console:
// the dialogue asks there for the names the command line leaves out, and
// the counters are painted there, in place where it is a terminal.
#pragma once

#include "batch.h"
#include "conversion.h"
#include "services.h"

namespace ombrett {

// A single run; see runConversion.
Palette runOnConsole(const ConsoleServices& services, const ConversionRequest& request = {});
// A batch, its counters shown only where the console rewrites them in place.
void runBatchOnConsole(const BatchServices& services, const BatchRequest& request);

}  // namespace ombrett
