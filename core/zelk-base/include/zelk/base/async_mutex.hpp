#pragma once
// A mutual-exclusion lock for coroutines: a task that waits for it suspends
// instead of blocking its thread, and waiters get the lock in the order they
// asked for it (each unlock hands it straight to the longest waiter).
//
// lock() yields a Guard that unlocks when it goes out of scope. A lock()
// cancelled while waiting (for example the losing side of `a || b`) leaves the
// queue without taking the lock; one cancelled after the lock was already
// handed to it still completes, and its Guard releases the lock wherever the
// result is dropped, so the lock is never lost.
//
// THREADING: lock() may be awaited from coroutines on any executor and a
// Guard may be released on any thread; the state sits behind a short
// std::mutex. Waiters resume on their own executors. Destroying the
// AsyncMutex while a coroutine waits for it is not allowed.

#include <memory>
#include <mutex>
#include <optional>

#include <asio/awaitable.hpp>

#include "zelk/base/detail/parking.hpp"

namespace zelk {

class AsyncMutex {
  struct State {
    std::mutex mu;
    bool locked = false;
    detail::ParkQueue waiters;
  };

 public:
  class Guard {
   public:
    Guard(Guard&& other) noexcept = default;
    Guard& operator=(Guard&& other) noexcept;
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() { unlock(); }

    // Releases early; no effect when already released.
    void unlock();

   private:
    friend class AsyncMutex;
    explicit Guard(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
  };

  AsyncMutex();
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  // Throws asio::system_error(operation_aborted) when cancelled while waiting.
  asio::awaitable<Guard> lock();
  std::optional<Guard> try_lock();
  bool is_locked() const;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace zelk
