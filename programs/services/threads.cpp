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

WorkQueue::WorkQueue(Threads& threads, int count, std::size_t bound) : bound_(std::max<std::size_t>(bound, 1)) {
  if (count < 1) return;
  threads_.reserve(static_cast<std::size_t>(count));
  for (std::size_t thread = 0; thread < static_cast<std::size_t>(count); ++thread) {
    try {
      threads_.push_back(threads.start([this, thread](const std::stop_token& stop) { work(stop, thread); }));
    } catch (const std::system_error&) {
      break;  // the system allows no more: those started share the jobs
    }
  }
}

WorkQueue::~WorkQueue() {
  for (std::jthread& thread : threads_) thread.request_stop();
  wake_.notify_all();
  room_.notify_all();
}

void WorkQueue::push(Job job) {
  failure_.rethrow();
  if (threads_.empty()) {
    job(0);
    return;
  }
  std::unique_lock lock(mutex_);
  room_.wait(lock, [&] { return jobs_.size() < bound_; });
  jobs_.push_back(std::move(job));
  wake_.notify_one();
}

void WorkQueue::pushToEach(const Job& job) {
  failure_.rethrow();
  if (threads_.empty()) {
    job(0);
    return;
  }
  std::unique_lock lock(mutex_);
  room_.wait(lock, [&] { return jobs_.size() + threads_.size() <= std::max(bound_, threads_.size()); });
  jobs_.insert(jobs_.end(), threads_.size(), job);
  wake_.notify_all();
}

void WorkQueue::finish() {
  {
    std::unique_lock lock(mutex_);
    room_.wait(lock, [&] { return jobs_.empty() && running_ == 0; });
  }
  failure_.rethrow();
}

void WorkQueue::work(const std::stop_token& stop, std::size_t thread) {
  for (;;) {
    Job job;
    {
      std::unique_lock lock(mutex_);
      if (!wake_.wait(lock, stop, [&] { return !jobs_.empty(); })) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
      ++running_;
    }
    failure_.capture([&] { job(thread); });
    job = nullptr;  // what it holds goes before the job counts as done
    const std::lock_guard lock(mutex_);
    --running_;
    room_.notify_all();
  }
}

MadeAhead::MadeAhead(Threads& threads, std::size_t slots, std::size_t pieces,
                     std::function<void(std::size_t piece)> make)
    : slots_(std::max<std::size_t>(slots, 1)), pieces_(pieces), make_(std::move(make)), queue_(threads, 1, 1) {
  if (started()) queue_.push([this](std::size_t) { makeAll(); });
}

MadeAhead::~MadeAhead() {
  {
    const std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
}

void MadeAhead::take(std::size_t piece) {
  std::unique_lock lock(mutex_);
  taken_ = piece;
  changed_.notify_all();
  changed_.wait(lock, [&] { return made_ > piece || failure_; });
  if (made_ <= piece) std::rethrow_exception(failure_);
}

void MadeAhead::makeAll() {
  for (std::size_t piece = 0; piece < pieces_; ++piece) {
    {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [&] { return stopping_ || piece < taken_ + slots_; });
      if (stopping_) return;
    }
    std::exception_ptr failure;
    try {
      make_(piece);
    } catch (...) {
      failure = std::current_exception();
    }
    const std::lock_guard lock(mutex_);
    if (failure) {
      failure_ = failure;
    } else {
      made_ = piece + 1;
    }
    changed_.notify_all();
    if (failure) return;
  }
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
