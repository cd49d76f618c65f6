#include "threads.h"

#include <algorithm>
#include <system_error>
#include <utility>
#include <vector>

#include "interruption.h"

namespace ombrett {

std::jthread SignalFreeThreads::start(std::function<void(std::stop_token)> work) {
  // A thread starts with the signal mask of the one that makes it.
  const interruption::SignalsHeld held;
  return std::jthread(std::move(work));
}

void runOnThreads(Threads& threads, int count, const std::function<void()>& work) {
  ThreadFailure failure;
  const auto run = [&] { failure.capture(work); };
  std::vector<std::jthread> workers;
  for (int started = 1; started < count; ++started) {
    try {
      workers.push_back(threads.start([&run](const std::stop_token&) { run(); }));
    } catch (const std::system_error&) {
      break;  // those started, and this one, share the rest
    }
  }
  run();
  workers.clear();  // joined
  failure.rethrow();
}

void parallelFor(Threads& threads, int count, std::size_t items, const std::function<void(std::size_t)>& work) {
  std::atomic<std::size_t> next = 0;
  std::atomic<bool> failed = false;
  const int useful = items < static_cast<std::size_t>(std::max(count, 1)) ? static_cast<int>(items) : count;
  runOnThreads(threads, useful, [&] {
    try {
      for (std::size_t index = next++; index < items && !failed.load(std::memory_order_acquire); index = next++)
        work(index);
    } catch (...) {
      failed.store(true, std::memory_order_release);
      throw;
    }
  });
}

std::function<void(const std::function<void()>&)> spreadOver(Threads& threads, int count) {
  if (count < 2) return {};
  return [&threads, count](const std::function<void()>& work) { runOnThreads(threads, count, work); };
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
