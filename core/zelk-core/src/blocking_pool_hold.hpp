#pragma once
// Test support: keeps the engine's blocking pool busy until released, so
// that work queued on it behind the hold (hashing a file, say) is known not to
// have run yet.

#include <condition_variable>
#include <memory>
#include <mutex>

#include <asio/post.hpp>

#include "blocking_pool.hpp"

namespace zelk::core::testing {

class BlockingPoolHold {
 public:
  // More jobs than the pool has threads: every thread takes one before
  // anything queued later.
  BlockingPoolHold() {
    for (int i = 0; i < 16; ++i) {
      asio::post(blocking_executor(), [gate = gate_] {
        std::unique_lock lock(gate->mu);
        gate->cv.wait(lock, [&] { return gate->open; });
      });
    }
  }
  BlockingPoolHold(const BlockingPoolHold&) = delete;
  BlockingPoolHold& operator=(const BlockingPoolHold&) = delete;
  ~BlockingPoolHold() { release(); }

  void release() {
    std::lock_guard lock(gate_->mu);
    gate_->open = true;
    gate_->cv.notify_all();
  }

 private:
  struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool open = false;
  };
  std::shared_ptr<Gate> gate_ = std::make_shared<Gate>();
};

}  // namespace zelk::core::testing
