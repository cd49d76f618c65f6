/*
 * Builds the display and the dialogue on the stack and lends them to runConversion or runBatch for
 * that one call.
 */
#include "console_runs.h"

#include <optional>

#include "dialogue.h"
#include "progress_display.h"

namespace ombrett {

Palette runOnConsole(const ConsoleServices& services, const ConversionRequest& request) {
  ConsoleDialogue dialogue(services.console);
  ProgressDisplay display(services.console);
  return runConversion(services, {display, &dialogue}, request);
}

void runBatchOnConsole(const BatchServices& services, const BatchRequest& request) {
  std::optional<ProgressDisplay> display;
  // Elsewhere the optional stays empty and the batch gets a null display.
  if (services.console.canRewriteInPlace()) display.emplace(services.console);
  runBatch(services, request, display ? &*display : nullptr);
}

}  // namespace ombrett
