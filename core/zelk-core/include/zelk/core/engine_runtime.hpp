#pragma once
// The engine runtime: one asio::io_context run by worker threads named
// "zelk-engine". Every engine activity runs on it; each Engine serialises its
// own work on a strand of it (see engine.hpp).
//
// global() is the process-wide runtime, built on first use and never shut
// down (it lives until the process ends). Tests build private ones, which
// stop and join their threads when destroyed.
//
// THREADING: executor() and context() may be used from any thread.

#include <asio/any_io_executor.hpp>
#include <asio/io_context.hpp>

#include "zelk/base/thread_pool.hpp"

namespace zelk::core {

class EngineRuntime {
 public:
  // `threads` 0: one per available processor (at least two).
  explicit EngineRuntime(unsigned threads = 0);
  EngineRuntime(const EngineRuntime&) = delete;
  EngineRuntime& operator=(const EngineRuntime&) = delete;
  ~EngineRuntime();

  asio::io_context& context() { return pool_.context(); }
  asio::any_io_executor executor() { return pool_.executor(); }

  static EngineRuntime& global();

  // For a process about to exit (called before main returns): stops the
  // threads and waits for them (unless called on one of them), so that nothing
  // runs while the process's static objects are destroyed. What was queued
  // stays queued, never run.
  void halt();

 private:
  ThreadPool pool_;
};

// The pool for the engine's blocking work (file hashing and file I/O): for a
// process about to exit, stops its threads and waits for them; jobs still
// queued never run.
void halt_blocking_pool();

}  // namespace zelk::core
