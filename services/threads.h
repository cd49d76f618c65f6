// How the converter starts its worker threads: through this interface, so
// that the tests can stand in for it, and so that signals stay the main
// thread's to take.
#pragma once

#include <functional>
#include <stop_token>
#include <thread>

namespace ombrett {

class Threads {
 public:
  virtual ~Threads() = default;
  // Starts `work` on a thread of its own; throws std::system_error where
  // the system refuses one.
  virtual std::jthread start(std::function<void(std::stop_token)> work) = 0;
};

// Threads that start with every handled signal held, so that a signal is
// always taken by the main thread, which cleans up after it.
class SignalFreeThreads final : public Threads {
 public:
  std::jthread start(std::function<void(std::stop_token)> work) override;
};

}  // namespace ombrett
