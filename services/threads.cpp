#include "services/threads.h"

#include <utility>

#include "services/interruption.h"

namespace ombrett {

std::jthread SignalFreeThreads::start(std::function<void(std::stop_token)> work) {
  // A thread starts with the signal mask of the one that makes it.
  const interruption::SignalsHeld held;
  return std::jthread(std::move(work));
}

void ThreadFailure::keep(std::exception_ptr failure) noexcept {
  const std::lock_guard lock(mutex_);
  if (!first_) first_ = std::move(failure);
  happened_.store(true, std::memory_order_release);
}

void ThreadFailure::rethrow() {
  std::exception_ptr failure;
  {
    const std::lock_guard lock(mutex_);
    failure = std::exchange(first_, nullptr);
  }
  if (failure) std::rethrow_exception(failure);
}

}  // namespace ombrett
