#pragma once
// Background tasks that can be stopped: spawn_task() starts a coroutine on an
// executor and returns a TaskHandle; destroying or cancel()ing the handle
// cancels the coroutine (terminal cancellation: its pending operation is
// abandoned, and every later co_await in it throws operation_aborted).
// detach() lets the task run on without a handle. A TaskGroup owns the
// handles of several tasks and cancels all of them when it goes.
//
// A task that ends with an exception is logged (cancellation quietly, also
// when waits composed with && or || report it) and never takes the process
// down.
//
// THREADING: handles may be used and destroyed on any thread; cancellation is
// emitted on the task's executor, which must not run handlers concurrently
// (a strand or a single-threaded io_context).

#include <atomic>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/cancellation_signal.hpp>

namespace zelk {

class TaskHandle {
 public:
  TaskHandle() = default;
  TaskHandle(TaskHandle&&) noexcept = default;
  TaskHandle& operator=(TaskHandle&& other) noexcept;
  TaskHandle(const TaskHandle&) = delete;
  TaskHandle& operator=(const TaskHandle&) = delete;
  ~TaskHandle() { cancel(); }

  // Asks the task to stop; no effect once it ended or was detached.
  void cancel();
  // Forgets the task without stopping it.
  void detach() { state_.reset(); }
  bool finished() const;

 private:
  friend TaskHandle spawn_task(const asio::any_io_executor& executor, asio::awaitable<void> task,
                               std::string_view name);
  struct State {
    asio::any_io_executor executor;
    asio::cancellation_signal signal;
    std::atomic<bool> finished{false};
    std::string name;
  };
  std::shared_ptr<State> state_;
};

// `name` appears in the log line of a task that failed.
TaskHandle spawn_task(const asio::any_io_executor& executor, asio::awaitable<void> task, std::string_view name);

class TaskGroup {
 public:
  TaskGroup() = default;
  TaskGroup(TaskGroup&&) noexcept = default;
  TaskGroup& operator=(TaskGroup&&) noexcept = default;
  ~TaskGroup() { cancel_all(); }

  void spawn(const asio::any_io_executor& executor, asio::awaitable<void> task, std::string_view name) {
    tasks_.push_back(spawn_task(executor, std::move(task), name));
  }
  void cancel_all() {
    for (auto& t : tasks_) t.cancel();
    tasks_.clear();
  }

 private:
  std::vector<TaskHandle> tasks_;
};

}  // namespace zelk
