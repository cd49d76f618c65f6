// Everything the converter takes from its platform, handed over as one.
#pragma once

#include "console.h"
#include "files.h"
#include "threads.h"

namespace ombrett {

struct Services {
  Warnings& warnings;
  Files& files;
  Threads& threads;
};

// The same with the console whole, as the program holds it: the run's
// dialogue and counters are shown there too.
struct ConsoleServices {
  Console& console;
  Files& files;
  Threads& threads;
  operator Services() const { return {console, files, threads}; }
};

}  // namespace ombrett
