#include "zelk/base/thread_pool.hpp"

#include <algorithm>
#include <exception>

#include "zelk/base/log.hpp"
#include "zelk/base/thread_name.hpp"

namespace zelk {

ThreadPool::ThreadPool(Options options) : options_(std::move(options)), work_(asio::make_work_guard(io_)) {
  threads_.reserve(options_.threads);
  for (unsigned i = 0; i < options_.threads; ++i) {
    threads_.emplace_back([this] { run(); });
    ids_.push_back(threads_.back().get_id());
  }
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
  {
    std::lock_guard lock(work_mu_);
    work_.reset();
  }
  io_.stop();
  const auto self = std::this_thread::get_id();
  std::unique_lock joining(join_mu_, std::defer_lock);
  if (std::ranges::find(ids_, self) == ids_.end()) {
    joining.lock();
  } else if (!joining.try_lock()) {
    // Someone is joining the pool, perhaps waiting for this very thread to
    // leave its handler: waiting for them in turn would never end.
    return;
  }
  for (auto& t : threads_) {
    if (t.joinable() && t.get_id() != self) t.join();
  }
}

}  // namespace zelk
