/*
 * Owns the thread pool that engine tasks run on, plus one process-wide instance that is never
 * destroyed.
 */
#include "zelk/core/engine_runtime.hpp"

#include <algorithm>
#include <thread>

namespace zelk::core {
namespace {

unsigned thread_count(unsigned threads) {
  // Zero means automatic: the hardware concurrency with a floor of two, which also covers a
  // reported count of 0.
  return threads != 0 ? threads : std::max(2u, std::thread::hardware_concurrency());
}

}  // namespace

EngineRuntime::EngineRuntime(unsigned threads)
    : pool_({.name = "zelk-engine",
             .threads = thread_count(threads),
             .log_target = "zelk_core::engine",
             .threw = "engine task threw"}) {}

EngineRuntime::~EngineRuntime() { halt(); }

void EngineRuntime::halt() { pool_.halt(); }

EngineRuntime& EngineRuntime::global() {
  // Deliberately never destroyed: engines may still hold its executor at exit.
  static EngineRuntime* runtime = new EngineRuntime();
  return *runtime;
}

}  // namespace zelk::core
