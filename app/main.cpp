// ombrett: converts a raw true-colour image into raw 256-colour palette
// indices, from names on the command line or asked for at the prompts.
#include <sched.h>

#include <algorithm>
#include <clocale>
#include <cstdio>
#include <exception>

#include "app/options.h"
#include "converter/conversion_driver.h"
#include "services/console_file_services.h"
#include "services/real_console_file_services.h"

// One matching thread for each core the program may run on, at most eight:
// more were measured barely faster, and a batch runs several of us at once.
int matchingThreads() {
  cpu_set_t cores;
  if (sched_getaffinity(0, sizeof cores, &cores) != 0) return 1;
  return std::min(8, CPU_COUNT(&cores));
}

int main(int argc, char** argv) {
  // The user's locale, so that the line editor takes letters of every
  // script; the bytes of a name reach the file system unchanged whatever it is.
  std::setlocale(LC_ALL, "");
  const ombrett::Options options = ombrett::parseOptions(argc, argv);
  switch (options.action) {
    case ombrett::Options::Action::HELP:
      std::fputs(ombrett::helpText().c_str(), stdout);
      return std::fflush(stdout) == 0 && !std::ferror(stdout) ? 0 : 1;
    case ombrett::Options::Action::VERSION:
      std::puts(ombrett::VERSION_TEXT);
      return std::fflush(stdout) == 0 && !std::ferror(stdout) ? 0 : 1;
    case ombrett::Options::Action::USAGE_ERROR:
      std::fprintf(stderr, "ombrett: %s\nTry 'ombrett --help'.\n", ombrett::shown(options.problem).c_str());
      return 2;
    case ombrett::Options::Action::CONVERT:
      break;
  }
  ombrett::ConversionRequest request = options.request;
  request.tuning.threads = matchingThreads();
  try {
    ombrett::RealConsoleFileServices services(ombrett::decideTerminal(options.consoleUse()));
    ombrett::runConversion(services, request);
  } catch (const std::exception& failure) {
    std::fprintf(stderr, "ombrett: %s\n", failure.what());
    return 1;
  }
  return 0;
}
