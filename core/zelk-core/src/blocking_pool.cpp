#include "blocking_pool.hpp"

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>

#include <asio/post.hpp>

#include "zelk/base/thread_pool.hpp"

namespace zelk::core {
namespace {

// Enough for a received file's chunks to be opened, written and hashed side
// by side.
constexpr unsigned kThreads = 3;

std::atomic<ThreadPool*> built{nullptr};

}  // namespace

asio::any_io_executor blocking_executor() {
  // Deliberately never destroyed: work may still be queued at exit.
  static ThreadPool* pool = [] {
    // Part of the engine runtime, and named as its workers are.
    auto* made = new ThreadPool({.name = "zelk-engine",
                                 .threads = kThreads,
                                 .log_target = "zelk_core::engine",
                                 .threw = "blocking task threw"});
    built.store(made, std::memory_order_release);
    return made;
  }();
  return pool->executor();
}

void halt_blocking_pool() {
  if (auto* pool = built.load(std::memory_order_acquire)) pool->halt();
}

void drain_blocking_pool() {
  // One barrier job a thread: the queue is first in, first out, so once every
  // thread is inside a barrier, everything queued before it has run.
  struct Barrier {
    std::mutex mu;
    std::condition_variable cv;
    unsigned arrived = 0;
  };
  auto barrier = std::make_shared<Barrier>();
  for (unsigned i = 0; i < kThreads; ++i) {
    asio::post(blocking_executor(), [barrier] {
      std::unique_lock lock(barrier->mu);
      ++barrier->arrived;
      barrier->cv.notify_all();
      barrier->cv.wait(lock, [&] { return barrier->arrived == kThreads; });
    });
  }
  std::unique_lock lock(barrier->mu);
  barrier->cv.wait(lock, [&] { return barrier->arrived == kThreads; });
}

}  // namespace zelk::core
