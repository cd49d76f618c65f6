// Everything the converter takes from its platform, handed over as one.
#pragma once

#include "console.h"
#include "files.h"
#include "threads.h"

namespace ombrett {

struct Services {
  Console& console;
  Files& files;
  Threads& threads;
};

}  // namespace ombrett
