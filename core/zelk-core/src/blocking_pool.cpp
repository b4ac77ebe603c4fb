#include "blocking_pool.hpp"

#include <atomic>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <asio/io_context.hpp>

#include "zelk/base/log.hpp"
#include "zelk/base/thread_name.hpp"

namespace zelk::core {
namespace {

// Enough for a received file's chunks to be opened, written and hashed side
// by side.
constexpr unsigned kThreads = 3;

class BlockingPool {
 public:
  BlockingPool() : work_(asio::make_work_guard(io_)) {
    for (unsigned i = 0; i < kThreads; ++i) {
      threads_.emplace_back([this] {
        // Part of the engine runtime, and named as its workers are.
        zelk::name_this_thread("zelk-engine");
        for (;;) {
          try {
            io_.run();
            return;
          } catch (const std::exception& e) {
            log::error("zelk_core::engine", "blocking task threw", {log::kv("error", e.what())});
          }
        }
      });
    }
  }

  asio::any_io_executor executor() { return io_.get_executor(); }

  void halt() {
    work_.reset();
    io_.stop();
    for (auto& t : threads_) {
      if (t.joinable() && t.get_id() != std::this_thread::get_id()) t.join();
    }
  }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

std::atomic<BlockingPool*> built{nullptr};

}  // namespace

asio::any_io_executor blocking_executor() {
  // Deliberately never destroyed: work may still be queued at exit.
  static BlockingPool* pool = [] {
    auto* made = new BlockingPool();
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
