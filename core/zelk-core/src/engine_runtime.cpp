#include "zelk/core/engine_runtime.hpp"

#include <algorithm>
#include <exception>

#include "zelk/base/log.hpp"
#include "zelk/base/thread_name.hpp"

namespace zelk::core {

EngineRuntime::EngineRuntime(unsigned threads) : work_(asio::make_work_guard(io_)) {
  if (threads == 0) threads = std::max(2u, std::thread::hardware_concurrency());
  threads_.reserve(threads);
  for (unsigned i = 0; i < threads; ++i) {
    threads_.emplace_back([this] {
      zelk::name_this_thread("zelk-engine");
      for (;;) {
        try {
          io_.run();
          return;
        } catch (const std::exception& e) {
          // A handler that throws must not take the runtime down with it.
          log::error("zelk_core::engine", "engine task threw", {log::kv("error", e.what())});
        }
      }
    });
  }
}

EngineRuntime::~EngineRuntime() { halt(); }

void EngineRuntime::halt() {
  work_.reset();
  io_.stop();
  for (auto& t : threads_) {
    if (t.joinable() && t.get_id() != std::this_thread::get_id()) t.join();
  }
}

EngineRuntime& EngineRuntime::global() {
  // Deliberately never destroyed: engines may still hold its executor at exit.
  static EngineRuntime* runtime = new EngineRuntime();
  return *runtime;
}

}  // namespace zelk::core
