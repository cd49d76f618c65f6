// Everything the converter takes from its platform, handed over as one.
#pragma once

#include "services/console.h"
#include "services/files.h"
#include "services/threads.h"

namespace ombrett {

struct Services {
  Console& console;
  Files& files;
  Threads& threads;
};

}  // namespace ombrett
