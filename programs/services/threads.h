// How the converter starts its worker threads: through this interface, so
// that the tests can stand in for it, and so that signals stay the main
// thread's to take.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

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

// `work` run at once on the caller's thread and on up to `count` - 1 more
// started by `threads`, fewer where the system refuses one (those started
// and the caller's share what is left): it returns once all are joined,
// throwing what the first that failed threw. The caller's thread alone
// for a count below 2.
void runOnThreads(Threads& threads, int count, const std::function<void()>& work);

// `work(index)` for each index in [0, `items`), each exactly once, on the
// threads of runOnThreads, each taking the next index not yet taken. A
// failure stops the others at their next index, and is thrown once all
// are joined.
void parallelFor(Threads& threads, int count, std::size_t items, const std::function<void(std::size_t)>& work);

// runOnThreads as the engine's callback for sharing its work; none for a
// count below 2: the caller's thread alone.
std::function<void(const std::function<void()>&)> spreadOver(Threads& threads, int count);

// What the first of the threads sharing a job threw, kept for the thread
// that waits for them to throw again: an exception that left a thread's
// work would end the program. Safe to use from several threads at once.
class ThreadFailure {
 public:
  // Runs `work`, keeping what it throws unless a failure is kept already.
  template <class Work>
  void capture(Work&& work) noexcept {
    try {
      work();
    } catch (...) {
      keep(std::current_exception());
    }
  }
  // True once a failure is kept: the others may stop taking work.
  bool happened() const { return happened_.load(std::memory_order_acquire); }
  // Throws the failure kept, if any; once the threads are joined.
  void rethrow();

 private:
  void keep(std::exception_ptr failure) noexcept;

  std::mutex mutex_;
  std::exception_ptr first_;
  std::atomic<bool> happened_ = false;
};

// Jobs queued for threads that last as long as the queue, at most `bound`
// waiting: a push beyond waits for room. Each job is given the number of
// the thread that runs it, below size(), for what that thread keeps from
// job to job. Where the system refuses every thread, or `count` is below
// 1, push runs the job on the caller's thread, as thread 0. A job that
// throws has its failure thrown by the next push or finish.
class WorkQueue {
 public:
  using Job = std::function<void(std::size_t thread)>;
  WorkQueue(Threads& threads, int count, std::size_t bound);
  WorkQueue(const WorkQueue&) = delete;
  WorkQueue& operator=(const WorkQueue&) = delete;
  // Going, the queue stops its threads, each after the job it has begun;
  // jobs not begun are dropped.
  ~WorkQueue();

  // The threads running jobs; 0 where the caller runs them.
  std::size_t size() const { return threads_.size(); }
  void push(Job job);
  // `job` queued as many times as there are threads, all woken at once,
  // each copy run by whichever thread takes it (one may run two); on the
  // caller's thread once where there is none.
  void pushToEach(const Job& job);
  // Waits until every job pushed is done; throws the first failure.
  void finish();

 private:
  void work(const std::stop_token& stop, std::size_t thread);

  const std::size_t bound_;
  ThreadFailure failure_;
  std::mutex mutex_;
  std::condition_variable_any wake_;
  std::condition_variable_any room_;  // also told when a job is done
  std::deque<Job> jobs_;
  std::size_t running_ = 0;            // jobs taken, not yet done
  std::vector<std::jthread> threads_;  // last, so they stop before the rest goes
};

// Pieces made in turn on a thread of its own, up to `slots` ahead of the
// caller, who takes them in order: a picture's inflater or decoder running
// beside what uses its rows. The thread is the one of a WorkQueue, so it
// starts, ends and is joined as every thread of the pool. What making a
// piece throws, bad_alloc too, is thrown by take() for that piece, once
// those before it are taken, as on one thread; no piece is made after it.
// Where the system refuses the thread, started() is false and the caller
// makes the pieces itself.
class MadeAhead {
 public:
  // `make(piece)` makes each piece of [0, `pieces`) in turn, piece % slots
  // the slot it fills; the slot is free again once a later piece is taken.
  MadeAhead(Threads& threads, std::size_t slots, std::size_t pieces, std::function<void(std::size_t piece)> make);
  MadeAhead(const MadeAhead&) = delete;
  MadeAhead& operator=(const MadeAhead&) = delete;
  // Stops the thread after the piece it is making, and waits for it.
  ~MadeAhead();

  bool started() const { return queue_.size() != 0; }
  // Waits until `piece` is made, the pieces before it given back; throws
  // what making it threw.
  void take(std::size_t piece);

 private:
  void makeAll();

  const std::size_t slots_;
  const std::size_t pieces_;
  const std::function<void(std::size_t)> make_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t made_ = 0;   // pieces made
  std::size_t taken_ = 0;  // the piece taken last: those before it are done with
  bool stopping_ = false;
  std::exception_ptr failure_;  // of piece made_, which then is never made
  WorkQueue queue_;             // last, so its thread stops before the rest goes
};

}  // namespace ombrett
