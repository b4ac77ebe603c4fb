#include "zelk/base/thread_pool.hpp"

#include <pthread.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include <asio/post.hpp>
#include <gtest/gtest.h>

#include "zelk/base/testing/log_capture.hpp"

namespace zelk {
namespace thread_pool_test {

// Holds every thread of a pool inside a handler until opened.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  unsigned inside = 0;
  bool open = false;

  void hold(ThreadPool& pool, unsigned threads) {
    for (unsigned i = 0; i < threads; ++i) {
      asio::post(pool.executor(), [this] {
        std::unique_lock lock(mu);
        ++inside;
        cv.notify_all();
        cv.wait(lock, [&] { return open; });
      });
    }
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return inside == threads; });
  }
  void release() {
    std::lock_guard lock(mu);
    open = true;
    cv.notify_all();
  }
};

TEST(ThreadPool, ThreadsAreNamedAndStartedBeforeTheirFirstHandler) {
  std::atomic<int> started{0};
  Gate gate;  // outlives the pool, whose threads may still be leaving it
  ThreadPool pool({.name = "zelk-pool-test", .threads = 2, .on_start = [&] { ++started; }});
  gate.hold(pool, 2);  // both threads have started
  EXPECT_EQ(started.load(), 2);
  gate.release();
  std::promise<std::string> name;
  asio::post(pool.executor(), [&] {
    char buf[32] = {};
    pthread_getname_np(pthread_self(), buf, sizeof buf);
    name.set_value(buf);
  });
  EXPECT_EQ(name.get_future().get(), "zelk-pool-test");
}

TEST(ThreadPool, HaltWaitsForRunningHandlersAndLeavesQueuedOnesUnrun) {
  Gate gate;  // outlives the pool, whose threads may still be leaving it
  ThreadPool pool({.name = "zelk-pool-test", .threads = 2});
  gate.hold(pool, 2);
  std::atomic<bool> ran{false};
  asio::post(pool.executor(), [&] { ran = true; });
  std::atomic<bool> halted{false};
  std::thread halting([&] {
    pool.halt();
    halted = true;
  });
  // The pool is stopped while both handlers still run; halt() waits for them.
  while (!pool.context().stopped()) std::this_thread::yield();
  EXPECT_FALSE(halted.load());
  gate.release();
  halting.join();
  EXPECT_TRUE(halted.load());
  EXPECT_FALSE(ran.load());
}

TEST(ThreadPool, HaltOnItsOwnThreadDoesNotWaitForItself) {
  ThreadPool pool({.name = "zelk-pool-test", .threads = 1});
  std::promise<void> done;
  asio::post(pool.executor(), [&] {
    pool.halt();
    done.set_value();
  });
  done.get_future().get();  // the destructor joins the thread
}

// Several callers halt at once, from outside and from a handler of the pool
// itself, while every thread is busy: none of them hangs or aborts, and each
// caller from outside returns only once no handler runs any more.
TEST(ThreadPool, ManyCallersHaltAtOnceAndEachReturnsOnceTheThreadsHaveEnded) {
  constexpr unsigned kThreads = 3;
  constexpr unsigned kCallers = 4;
  for (int round = 0; round < 50; ++round) {
    SCOPED_TRACE(round);
    std::atomic<unsigned> busy{0};
    std::atomic<unsigned> returned_early{0};
    std::barrier start(kCallers + 1);
    ThreadPool pool({.name = "zelk-pool-test", .threads = kThreads});
    for (unsigned i = 0; i < kThreads; ++i) {
      asio::post(pool.executor(), [&, i] {
        ++busy;
        if (i == 0) {
          start.arrive_and_wait();
          pool.halt();
        }
        // Still busy a little after the stop, so a caller that returned
        // before the threads ended would see it.
        while (!pool.context().stopped()) std::this_thread::yield();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        --busy;
      });
    }
    while (busy.load() != kThreads) std::this_thread::yield();
    std::vector<std::thread> callers;
    for (unsigned c = 0; c < kCallers; ++c) {
      callers.emplace_back([&] {
        start.arrive_and_wait();
        pool.halt();
        if (busy.load() != 0) ++returned_early;
      });
    }
    for (auto& t : callers) t.join();
    EXPECT_EQ(returned_early.load(), 0u);
  }
}

TEST(ThreadPool, AThrowingHandlerIsLoggedAndTheThreadCarriesOn) {
  log::testing::LogCapture logs;
  ThreadPool pool({.name = "zelk-pool-test",
                   .threads = 1,
                   .log_target = "zelk_base::pool_test",
                   .threw = "pool test task threw"});
  asio::post(pool.executor(), [] { throw std::runtime_error("boom"); });
  std::promise<void> after;
  asio::post(pool.executor(), [&] { after.set_value(); });
  after.get_future().get();
  EXPECT_EQ(logs.count("pool test task threw"), 1) << logs.text();
  EXPECT_EQ(logs.count("boom"), 1) << logs.text();
}

}  // namespace thread_pool_test
}  // namespace zelk
