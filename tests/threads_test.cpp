// The work pool: each index once, on the threads asked for or on the
// caller's alone where the system refuses them, and a failure on any
// thread thrown to the caller once every thread has stopped; pieces made
// ahead of their reader, and what making one throws thrown at that piece.
#include "threads.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <new>
#include <set>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace ombrett {
namespace {

// Real threads, counted as they start.
class CountedThreads final : public Threads {
 public:
  std::jthread start(std::function<void(std::stop_token)> work) override {
    ++started;
    return threads_.start(std::move(work));
  }
  std::atomic<int> started = 0;

 private:
  SignalFreeThreads threads_;
};

// Threads that the system refuses.
class RefusedThreads final : public Threads {
 public:
  std::jthread start(std::function<void(std::stop_token)>) override {
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
  }
};

TEST(WorkPool, GivesEachIndexExactlyOnce) {
  struct Case {
    int threads;
    std::size_t items;
    int started;  // threads started beside the caller's
  };
  for (const Case& c :
       {Case{1, 100, 0}, Case{4, 0, 0}, Case{4, 1, 0}, Case{4, 3, 2}, Case{4, 1000, 3}, Case{8, 10000, 7}}) {
    SCOPED_TRACE(testing::Message() << c.threads << " threads, " << c.items << " items");
    CountedThreads threads;
    std::vector<std::atomic<int>> given(c.items);
    parallelFor(threads, c.threads, c.items, [&](std::size_t index) { ++given[index]; });
    EXPECT_EQ(threads.started.load(), c.started);
    for (std::size_t index = 0; index < c.items; ++index) ASSERT_EQ(given[index].load(), 1) << "index " << index;
  }
}

TEST(WorkPool, RefusedItsThreadsTheCallerRunsEverything) {
  RefusedThreads threads;
  const std::thread::id caller = std::this_thread::get_id();
  std::vector<int> given(500);
  std::set<std::thread::id> ran;
  parallelFor(threads, 6, given.size(), [&](std::size_t index) {
    ++given[index];
    ran.insert(std::this_thread::get_id());  // one thread alone: no lock needed
  });
  EXPECT_EQ(ran, std::set<std::thread::id>{caller});
  for (std::size_t index = 0; index < given.size(); ++index) ASSERT_EQ(given[index], 1) << "index " << index;
}

// A failure of the index `failing`, thrown as `kind`; every thread is
// counted in and out of its work, so that the caller can see none is left
// running when the failure reaches it.
void throwAt(Threads& threads, std::size_t failing, bool outOfMemory, std::atomic<int>& running) {
  parallelFor(threads, 4, 400, [&](std::size_t index) {
    ++running;
    struct Leaving {
      std::atomic<int>& running;
      ~Leaving() { --running; }
    } leaving{running};
    if (index != failing) return;
    if (outOfMemory) throw std::bad_alloc();
    throw std::runtime_error("index " + std::to_string(index));
  });
}

TEST(WorkPool, AFailureOnAnyThreadReachesTheCallerOnceAllHaveStopped) {
  for (const bool refused : {false, true}) {
    for (const std::size_t failing : {std::size_t{0}, std::size_t{199}, std::size_t{399}}) {
      for (const bool outOfMemory : {false, true}) {
        SCOPED_TRACE(testing::Message() << "refused " << refused << ", index " << failing << ", out of memory "
                                        << outOfMemory);
        CountedThreads counted;
        RefusedThreads refusing;
        Threads& threads = refused ? static_cast<Threads&>(refusing) : counted;
        std::atomic<int> running = 0;
        if (outOfMemory) {
          EXPECT_THROW(throwAt(threads, failing, true, running), std::bad_alloc);
        } else {
          try {
            throwAt(threads, failing, false, running);
            ADD_FAILURE() << "nothing thrown";
          } catch (const std::runtime_error& failure) {
            EXPECT_EQ(std::string(failure.what()), "index " + std::to_string(failing));
          }
        }
        EXPECT_EQ(running.load(), 0);
      }
    }
  }
}

// The first failure is the one thrown, even where every thread fails.
TEST(WorkPool, OfSeveralFailuresOneReachesTheCaller) {
  SignalFreeThreads threads;
  std::atomic<int> failures = 0;
  EXPECT_THROW(parallelFor(threads, 4, 4000,
                           [&](std::size_t) {
                             ++failures;
                             throw std::bad_alloc();
                           }),
               std::bad_alloc);
  // Each thread stops at its first failure.
  EXPECT_GE(failures.load(), 1);
  EXPECT_LE(failures.load(), 4);
}

// The queue's jobs, each run once, on a thread numbered below size(), or
// on the caller's as thread 0 where it has none; more jobs than
// the queue holds at once, so that pushes wait for room.
TEST(WorkQueue, RunsEachJobOnceOnTheThreadsItStarted) {
  struct Case {
    int count;
    bool refused;
    std::size_t size;  // threads started
  };
  for (const Case& c : {Case{4, false, 4}, Case{1, false, 1}, Case{0, false, 0}, Case{4, true, 0}}) {
    const bool alone = c.size == 0;  // the caller runs every job
    SCOPED_TRACE(testing::Message() << c.count << " threads, refused " << c.refused);
    CountedThreads counted;
    RefusedThreads refusing;
    Threads& threads = c.refused ? static_cast<Threads&>(refusing) : counted;
    std::vector<std::atomic<int>> runs(2000);
    std::atomic<bool> numbered = true, onCaller = true;
    const std::thread::id caller = std::this_thread::get_id();
    WorkQueue queue(threads, c.count, 3);
    EXPECT_EQ(queue.size(), c.size);
    for (std::size_t job = 0; job < runs.size(); ++job) {
      queue.push([&, job](std::size_t thread) {
        ++runs[job];
        if (thread >= std::max<std::size_t>(queue.size(), 1)) numbered = false;
        if (std::this_thread::get_id() != caller) onCaller = false;
      });
    }
    queue.finish();
    for (std::size_t job = 0; job < runs.size(); ++job) ASSERT_EQ(runs[job].load(), 1) << "job " << job;
    EXPECT_TRUE(numbered.load());
    EXPECT_EQ(onCaller.load(), alone);
  }
}

// A job pushed for each thread runs as many times as there are threads,
// on threads numbered below size(), or once on the caller's where the
// queue has none.
TEST(WorkQueue, AJobForEachThreadRunsOnceAThread) {
  for (const int count : {0, 1, 5}) {
    SCOPED_TRACE(testing::Message() << count << " threads");
    CountedThreads threads;
    WorkQueue queue(threads, count, 1);
    const std::size_t copies = std::max<std::size_t>(queue.size(), 1);
    for (int round = 0; round < 20; ++round) {
      std::atomic<std::size_t> runs = 0;
      std::atomic<bool> numbered = true;
      queue.pushToEach([&](std::size_t thread) {
        ++runs;
        if (thread >= copies) numbered = false;
      });
      queue.finish();
      EXPECT_TRUE(numbered.load());
      ASSERT_EQ(runs.load(), copies) << "round " << round;
    }
  }
}

// A job's failure, bad_alloc too, reaches the caller at finish, or at
// once on the caller's thread.
TEST(WorkQueue, AJobsFailureReachesTheCaller) {
  for (const bool refused : {false, true}) {
    for (const bool outOfMemory : {false, true}) {
      SCOPED_TRACE(testing::Message() << "refused " << refused << ", out of memory " << outOfMemory);
      CountedThreads counted;
      RefusedThreads refusing;
      Threads& threads = refused ? static_cast<Threads&>(refusing) : counted;
      WorkQueue queue(threads, 3, 8);
      const auto pushAndFinish = [&] {
        for (int job = 0; job < 50; ++job) {
          queue.push([&, job](std::size_t) {
            if (job != 17) return;
            if (outOfMemory) throw std::bad_alloc();
            throw std::runtime_error("job 17");
          });
        }
        queue.finish();
      };
      if (outOfMemory)
        EXPECT_THROW(pushAndFinish(), std::bad_alloc);
      else
        EXPECT_THROW(pushAndFinish(), std::runtime_error);
      queue.finish();  // once thrown, the failure is not thrown again
    }
  }
}

// Pieces made ahead: each once, in order, on the thread started, never
// more than the slots ahead of the piece taken last (pieces quick to make
// keep the thread waiting for a slot).
TEST(MadeAhead, MakesEachPieceOnceInOrderWithinItsSlots) {
  for (const std::size_t slots : {std::size_t{1}, std::size_t{4}}) {
    SCOPED_TRACE(testing::Message() << slots << " slots");
    constexpr std::size_t PIECES = 300;
    CountedThreads threads;
    std::vector<std::atomic<int>> made(PIECES);
    std::size_t expected = 0;  // the next piece to make: the making thread's alone
    std::atomic<std::size_t> taken = 0;
    std::atomic<bool> inOrder = true, withinSlots = true, onCaller = false;
    const std::thread::id caller = std::this_thread::get_id();
    MadeAhead ahead(threads, slots, PIECES, [&](std::size_t piece) {
      if (piece != expected++) inOrder = false;
      if (piece >= taken.load() + slots) withinSlots = false;
      if (std::this_thread::get_id() == caller) onCaller = true;
      ++made[piece];
    });
    ASSERT_TRUE(ahead.started());
    for (std::size_t piece = 0; piece < PIECES; ++piece) {
      taken = piece;
      ahead.take(piece);
      ASSERT_EQ(made[piece].load(), 1) << "piece " << piece;
    }
    EXPECT_TRUE(inOrder.load());
    EXPECT_TRUE(withinSlots.load());
    EXPECT_FALSE(onCaller.load());
    EXPECT_EQ(threads.started.load(), 1);
  }
}

// What making a piece throws, bad_alloc too, is thrown where that piece is
// taken, once those before it are taken whole; no piece is made after it.
TEST(MadeAhead, APiecesFailureReachesTheCallerAtThatPiece) {
  for (const std::size_t failing : {std::size_t{0}, std::size_t{7}, std::size_t{49}}) {
    for (const bool outOfMemory : {false, true}) {
      SCOPED_TRACE(testing::Message() << "piece " << failing << ", out of memory " << outOfMemory);
      SignalFreeThreads threads;
      std::atomic<std::size_t> madeAfter = 0;
      MadeAhead ahead(threads, 3, 50, [&](std::size_t piece) {
        if (piece > failing) ++madeAfter;
        if (piece != failing) return;
        if (outOfMemory) throw std::bad_alloc();
        throw std::runtime_error("piece " + std::to_string(piece));
      });
      for (std::size_t piece = 0; piece < failing; ++piece) ahead.take(piece);
      if (outOfMemory) {
        EXPECT_THROW(ahead.take(failing), std::bad_alloc);
      } else {
        try {
          ahead.take(failing);
          ADD_FAILURE() << "nothing thrown";
        } catch (const std::runtime_error& failure) {
          EXPECT_EQ(std::string(failure.what()), "piece " + std::to_string(failing));
        }
      }
      // Taken again, the piece still fails.
      EXPECT_ANY_THROW(ahead.take(failing));
      EXPECT_EQ(madeAfter.load(), 0u);
    }
  }
}

// Given up with pieces not taken, or none, it stops its thread, which
// waits for a slot; refused its thread, it makes nothing and says so.
TEST(MadeAhead, GivenUpItStopsItsThreadAndRefusedItMakesNothing) {
  for (const std::size_t taken : {std::size_t{0}, std::size_t{1}, std::size_t{10}}) {
    SCOPED_TRACE(taken);
    CountedThreads threads;
    std::atomic<std::size_t> made = 0;
    {
      MadeAhead ahead(threads, 2, 1000, [&](std::size_t) { ++made; });
      for (std::size_t piece = 0; piece < taken; ++piece) ahead.take(piece);
    }
    // Within the slots beyond the last taken, never more.
    EXPECT_LE(made.load(), taken + 2);
    EXPECT_GE(made.load(), taken);
  }
  RefusedThreads refusing;
  std::atomic<int> made = 0;
  const MadeAhead refused(refusing, 2, 10, [&](std::size_t) { ++made; });
  EXPECT_FALSE(refused.started());
  EXPECT_EQ(made.load(), 0);
}

}  // namespace
}  // namespace ombrett
