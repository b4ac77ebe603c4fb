/*
 * Runs coroutines as cancellable background tasks. spawn_task keeps the executor, a name and a
 * cancellation signal in a shared State, binds the signal's slot to the co_spawn completion, and
 * returns a TaskHandle holding that State. The completion marks the task finished and logs any
 * failure but a cancellation; cancel() and move-assignment emit terminal cancellation on the
 * task's executor.
 */
#include "zelk/base/task.hpp"

#include <exception>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/co_spawn.hpp>
#include <asio/dispatch.hpp>
#include <asio/multiple_exceptions.hpp>
#include <asio/system_error.hpp>

#include "zelk/base/log.hpp"

namespace zelk {
namespace {

constexpr std::string_view kLog = "zelk_net::task";

// Waits composed with && or || report failures on both sides (a cancelled
// task cancels both) as multiple_exceptions around the first one.
std::exception_ptr first_cause(std::exception_ptr error) {
  for (;;) {
    try {
      std::rethrow_exception(error);
    } catch (const asio::multiple_exceptions& e) {
      if (!e.first_exception()) return error;
      error = e.first_exception();
    } catch (...) {
      return error;
    }
  }
}

}  // namespace

TaskHandle& TaskHandle::operator=(TaskHandle&& other) noexcept {
  if (this != &other) {
    // The task this handle held is cancelled before the handle takes over the other's.
    cancel();
    state_ = std::move(other.state_);
  }
  return *this;
}

void TaskHandle::cancel() {
  // Moving the state out detaches the handle: finished() is then true and a second cancel does
  // nothing.
  auto state = std::move(state_);
  if (!state || state->finished) return;
  auto ex = state->executor;
  // Emitted on the task's executor; finished is checked again there, since the task may have ended
  // in between.
  asio::dispatch(ex, [state = std::move(state)] {
    if (!state->finished) state->signal.emit(asio::cancellation_type::terminal);
  });
}

bool TaskHandle::finished() const { return !state_ || state_->finished; }

TaskHandle spawn_task(const asio::any_io_executor& executor, asio::awaitable<void> task, std::string_view name) {
  auto state = std::make_shared<TaskHandle::State>();
  state->executor = executor;
  state->name = std::string(name);
  auto slot = state->signal.slot();
  asio::co_spawn(executor, std::move(task),
                 asio::bind_cancellation_slot(slot, [state](std::exception_ptr error) {
                   state->finished = true;
                   if (!error) return;
                   try {
                     std::rethrow_exception(first_cause(error));
                   } catch (const asio::system_error& e) {
                     // operation_aborted means the task was cancelled, which is not logged.
                     if (e.code() == asio::error::operation_aborted) return;
                     log::warn(kLog, "task failed", {log::kv("task", state->name), log::kv("error", e.what())});
                   } catch (const std::exception& e) {
                     log::warn(kLog, "task failed", {log::kv("task", state->name), log::kv("error", e.what())});
                   } catch (...) {
                     log::warn(kLog, "task failed", {log::kv("task", state->name)});
                   }
                 }));
  TaskHandle handle;
  handle.state_ = std::move(state);
  return handle;
}

}  // namespace zelk
