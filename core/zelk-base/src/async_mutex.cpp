#include "zelk/base/async_mutex.hpp"

#include <asio/error.hpp>
#include <asio/system_error.hpp>

namespace zelk {

AsyncMutex::Guard& AsyncMutex::Guard::operator=(Guard&& other) noexcept {
  if (this != &other) {
    unlock();
    state_ = std::move(other.state_);
  }
  return *this;
}

void AsyncMutex::Guard::unlock() {
  auto state = std::move(state_);
  if (!state) return;
  detail::Wakeups wakeups;  // resumes the next holder once `mu` is released
  std::lock_guard lock(state->mu);
  // Hand the lock to the longest waiter still waiting; it stays locked.
  while (!state->waiters.empty()) {
    auto next = std::move(state->waiters.front());
    state->waiters.pop_front();
    if (wakeups.add(std::move(next), true)) return;
  }
  state->locked = false;
}

AsyncMutex::AsyncMutex() : state_(std::make_shared<State>()) {}

asio::awaitable<AsyncMutex::Guard> AsyncMutex::lock() {
  auto state = state_;
  State& s = *state;
  // A wake-up is a hand-over: the waker leaves `locked` set for us.
  const bool got = co_await detail::park(state, s.mu, s.waiters, [&s] {
    if (s.locked) return false;
    s.locked = true;
    return true;
  });
  if (!got) throw asio::system_error(asio::error::operation_aborted);
  co_return Guard(std::move(state));
}

std::optional<AsyncMutex::Guard> AsyncMutex::try_lock() {
  std::lock_guard lock(state_->mu);
  if (state_->locked) return std::nullopt;
  state_->locked = true;
  return Guard(state_);
}

bool AsyncMutex::is_locked() const {
  std::lock_guard lock(state_->mu);
  return state_->locked;
}

}  // namespace zelk
