#include "zelk/base/thread_pool.hpp"

#include <exception>

#include "zelk/base/log.hpp"
#include "zelk/base/thread_name.hpp"

namespace zelk {

ThreadPool::ThreadPool(Options options) : options_(std::move(options)), work_(asio::make_work_guard(io_)) {
  threads_.reserve(options_.threads);
  for (unsigned i = 0; i < options_.threads; ++i) threads_.emplace_back([this] { run(); });
}

ThreadPool::~ThreadPool() { halt(); }

void ThreadPool::run() {
  name_this_thread(options_.name);
  if (options_.on_start) options_.on_start();
  if (options_.threw.empty()) {
    io_.run();
    return;
  }
  for (;;) {
    try {
      io_.run();
      return;
    } catch (const std::exception& e) {
      // A handler that throws must not take the pool down with it.
      log::error(options_.log_target, options_.threw, {log::kv("error", e.what())});
    }
  }
}

void ThreadPool::halt() {
  work_.reset();
  io_.stop();
  for (auto& t : threads_) {
    if (t.joinable() && t.get_id() != std::this_thread::get_id()) t.join();
  }
}

}  // namespace zelk
