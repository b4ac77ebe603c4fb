#include "blocking_pool.hpp"

#include <exception>
#include <thread>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include "zelk/base/log.hpp"
#include "zelk/base/thread_name.hpp"

namespace zelk::core {
namespace {

constexpr unsigned kThreads = 2;

class BlockingPool {
 public:
  BlockingPool() : work_(asio::make_work_guard(io_)) {
    for (unsigned i = 0; i < kThreads; ++i) {
      std::thread([this] {
        zelk::name_this_thread("zelk-blocking");
        for (;;) {
          try {
            io_.run();
            return;
          } catch (const std::exception& e) {
            log::error("zelk_core::engine", "blocking task threw", {log::kv("error", e.what())});
          }
        }
      }).detach();
    }
  }

  asio::any_io_executor executor() { return io_.get_executor(); }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
};

}  // namespace

asio::any_io_executor blocking_executor() {
  // Deliberately never destroyed: work may still be queued at exit.
  static BlockingPool* pool = new BlockingPool();
  return pool->executor();
}

}  // namespace zelk::core
