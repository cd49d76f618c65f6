#include "services/threads.h"

#include "services/interruption.h"

namespace ombrett {

std::jthread SignalFreeThreads::start(std::function<void(std::stop_token)> work) {
  // A thread starts with the signal mask of the one that makes it.
  const interruption::SignalsHeld held;
  return std::jthread(std::move(work));
}

}  // namespace ombrett
