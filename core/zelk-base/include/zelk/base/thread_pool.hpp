#pragma once
// A fixed set of named threads running one io_context: the engine runtime,
// the engine's pool for blocking work and the library's own pools are each
// one of these. The threads start in the constructor. halt() stops them and
// waits for them; what was queued stays queued, never run. The destructor
// halts.
//
// THREADING: executor(), context() and halt() may be used from any thread;
// each thread runs one handler at a time. Any number of threads may halt at
// once: each caller from outside returns once every thread has ended. A
// caller on one of the pool's own threads cannot wait for itself: it waits
// for the others unless someone else is already waiting for them.

#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

namespace zelk {

class ThreadPool {
 public:
  struct Options {
    std::string name{};  // every thread's name
    unsigned threads = 1;
    // Runs first on each thread, after it is named.
    std::function<void()> on_start{};
    // When `threw` is set, a handler that throws is logged with it under
    // `log_target` and the thread carries on; otherwise the exception ends
    // the process.
    std::string log_target{};
    std::string threw{};
  };

  explicit ThreadPool(Options options);
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;
  ~ThreadPool();

  asio::io_context& context() { return io_; }
  asio::any_io_executor executor() { return io_.get_executor(); }
  void halt();

 private:
  void run();

  const Options options_;
  asio::io_context io_;
  std::mutex work_mu_;  // guards work_
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  // Whoever holds it is the one joining threads_; held only in halt().
  std::mutex join_mu_;
  std::vector<std::thread> threads_;
  std::vector<std::thread::id> ids_;  // of threads_, fixed once started
};

}  // namespace zelk
