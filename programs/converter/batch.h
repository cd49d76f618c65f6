// Many pictures converted into one folder in one process. Small pictures
// are spread over threads, one picture a thread, each converted in chunks;
// a large one, which the engine converts in blocks on several threads, or
// one whose rows take much, is known from its header before any of it is
// decoded and has all the threads, one such picture after another: a file
// once the small ones are done, a stream, which can be read only once,
// where it stands. Each picture's conversion is a single run's, with files
// of its own; its failure is told in one line and the others go on. Only
// the calling thread touches the console.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "console.h"
#include "files.h"
#include "formats.h"
#include "request.h"
#include "run_view.h"
#include "threads.h"

namespace ombrett {

struct BatchRequest {
  std::vector<std::string> inputs;
  std::string folder;
  OutputType type = OUTPUT_TYPES[0];
  // Each output in its input's folders under `folder`, made where missing.
  bool keepPaths = false;
  // The palette, width, dithering and tuning of every picture.
  ConversionRequest each;
  int pictureThreads = 1;  // small pictures converted at once, as the open-file limit allows
};

struct BatchServices {
  Console& console;
  Threads& threads;
  // The files of one picture: a conversion's channels are its own.
  std::function<std::unique_ptr<Files>()> newFiles;
  // Makes the new names durable, once all the pictures are done; where the
  // files sync each folder as they go, nothing.
  std::function<void()> syncFolders;
};

// Converts every picture; throws Error before converting any where the
// batch is refused (see planBatch), and at the end where any failed. The
// batch's counters go to `progress` where the console shows them as they
// change; elsewhere the batch tells only its pictures' failures.
void runBatch(const BatchServices& services, const BatchRequest& request, BatchProgress* progress = nullptr);

}  // namespace ombrett
