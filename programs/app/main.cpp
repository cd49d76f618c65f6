// ombrett: converts true-colour pictures (raw, PNG, JPEG, PPM) into palette
// indices: one picture named on the command line or asked for at the
// prompts, or many into a folder (--out-dir). Here the command line is read
// and the run is given its console, files and threads.
#include <malloc.h>
#include <sched.h>

#include <algorithm>
#include <clocale>
#include <cstdio>
#include <exception>
#include <memory>
#include <new>
#include <optional>

#include "console_runs.h"
#include "descriptors.h"
#include "installed_files.h"
#include "options.h"
#include "palette_export.h"
#include "real_console.h"
#include "real_files.h"
#include "text.h"
#include "threads.h"

namespace {

// The cores the program may run on.
int cores() {
  cpu_set_t cores;
  if (sched_getaffinity(0, sizeof cores, &cores) != 0) return 1;
  return CPU_COUNT(&cores);
}

// One matching thread for each core, at most eight: more were measured
// barely faster, and a batch runs several of us at once.
int matchingThreads() { return std::min(8, cores()); }

// A failure's one line: out of memory where no step on the way said what
// it was doing, which only starting leaves.
int failed(const std::exception& failure) {
  const bool memory = dynamic_cast<const std::bad_alloc*>(&failure) != nullptr;
  std::fprintf(stderr, "ombrett: %s\n", memory ? "out of memory while starting" : failure.what());
  return 1;
}

// Help and version go to standard output, which must take them.
int printed(const std::string& text) {
  std::fputs(text.c_str(), stdout);
  return std::fflush(stdout) == 0 && !std::ferror(stdout) ? 0 : 1;
}

int convert(const ombrett::Options& options) {
  ombrett::ConversionRequest request = options.request;
  request.tuning.threads = matchingThreads();
  request.tuning.deflateThreads = cores();
  request.installedPalette = ombrett::installedPalette();
  try {
    // The files go before the console, so that what the console holds is
    // sent only once an unfinished output is gone.
    ombrett::RealConsole console(ombrett::decideTerminal(options.consoleUse()));
    ombrett::SignalFreeThreads threads;
    std::optional<ombrett::Palette> converted;
    if (request.convertsPicture()) {
      ombrett::RealFiles files;
      converted = ombrett::runOnConsole({console, files, threads}, request);
    }
    // Once the conversion's output is complete, on files of its own.
    if (request.paletteOutput) {
      ombrett::RealFiles files;
      ombrett::exportPalette({console, files, threads}, request, converted);
    }
  } catch (const std::exception& failure) {
    return failed(failure);
  }
  return 0;
}

// A batch's picture threads each make and free a picture's buffers in a
// heap of their own, which the C library grows a few pages at a time: each
// step an mprotect that holds the process's memory map against the page
// faults of every other thread. A batch of pictures of a megabyte took
// hundreds of such steps while its threads read and decoded, and they
// waited on each other for most of it. Grown, and kept, a picture's
// buffers at once, a heap takes a thread's pictures in a step or two; a
// buffer of a few hundred kilobytes comes from it too, not from a mapping
// of its own made and unmade for each picture.
void keepHeapsForPictures() {
#if defined(M_TOP_PAD) && defined(M_MMAP_THRESHOLD)
  constexpr int HEAP_STEP_BYTES = 2 << 20;     // a megabyte picture's buffers, with room
  constexpr int OWN_MAPPING_BYTES = 32 << 20;  // the most the library would take to by itself
  // NOLINTBEGIN(concurrency-mt-unsafe): no thread runs yet
  mallopt(M_TOP_PAD, HEAP_STEP_BYTES);
  mallopt(M_MMAP_THRESHOLD, OWN_MAPPING_BYTES);
  // NOLINTEND(concurrency-mt-unsafe)
#endif
}

// Every input into the folder: small pictures one a core, large ones in
// blocks on the matching threads.
int convertBatch(const ombrett::Options& options) {
  ombrett::BatchRequest batch;
  batch.inputs = options.inputs;
  batch.folder = *options.outDir;
  batch.keepPaths = options.keepPaths;
  batch.type = *ombrett::outputTypeNamed(options.type.value_or(ombrett::DEFAULT_OUTPUT_TYPE));
  batch.each = options.request;
  batch.each.tuning.threads = matchingThreads();
  batch.each.tuning.deflateThreads = cores();
  // Twice the cores: each picture ends waiting for the disk to take its
  // sync, and others convert meanwhile.
  batch.pictureThreads = 2 * cores();
  keepHeapsForPictures();
  try {
    ombrett::RealConsole console(ombrett::decideTerminal(options.consoleUse()));
    ombrett::SignalFreeThreads threads;
    // The folder is synced once for all the pictures' new names.
    ombrett::FolderSyncs syncs;
    ombrett::runBatchOnConsole({console, threads, [&syncs] { return std::make_unique<ombrett::RealFiles>(&syncs); },
                                [&syncs] { syncs.syncAll(); }},
                               batch);
  } catch (const std::exception& failure) {
    return failed(failure);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  ombrett::openMissingStandardDescriptors();
  // The user's locale, so that the line editor takes letters of every
  // script; the bytes of a name reach the file system unchanged whatever it is.
  std::setlocale(LC_ALL, "");  // NOLINT(concurrency-mt-unsafe): no thread runs yet
  const ombrett::Options options = ombrett::parseOptions(argc, argv);
  switch (options.action) {
    case ombrett::Options::Action::HELP:
      return printed(ombrett::helpText());
    case ombrett::Options::Action::VERSION:
      return printed(std::string(ombrett::VERSION_TEXT) + "\n");
    case ombrett::Options::Action::USAGE_ERROR:
      std::fprintf(stderr, "ombrett: %s\nTry 'ombrett --help'.\n", ombrett::shown(options.problem).c_str());
      return 2;
    case ombrett::Options::Action::CONVERT:
      break;
  }
  return options.outDir ? convertBatch(options) : convert(options);
}
