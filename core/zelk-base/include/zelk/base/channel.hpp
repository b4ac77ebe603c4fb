#pragma once
// A queue between tasks: many senders, one receiver, bounded or unbounded.
//
// make_channel<T>(capacity) gives a Sender (copyable; every copy is a sender)
// and a Receiver (move-only). With capacity 0 the queue is unbounded and
// sending never waits. Otherwise send() waits for room and try_send() reports
// Full. The channel closes for the receiver when the last Sender is gone
// (queued values are still delivered first, then recv() yields nullopt), and
// for the senders when the Receiver is gone (sends report Closed; whatever
// was queued is dropped).
//
// Cancelling a waiting recv() or send() leaves the queue untouched: a value
// is only taken out, or put in, by an operation that completes.
//
// A receiver that nobody reads yet can have a full bounded queue make room
// for send() by dropping its oldest value instead of waiting
// (drop_oldest_when_full), so that its senders never wait for a reader that
// may never come; the receiver counts what was dropped.
//
// THREADING: every operation may be used from any thread and any executor;
// the queue sits behind a short std::mutex, and waiting operations suspend
// (see detail/parking.hpp). Waiters are resumed, and values destroyed,
// outside that mutex, on the thread that wakes or drops them: the receiver's
// thread for queued values when the Receiver goes, the sender's thread for a
// value that could not be sent.

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <asio/awaitable.hpp>
#include <asio/error.hpp>
#include <asio/system_error.hpp>
#include <asio/this_coro.hpp>

#include "zelk/base/detail/parking.hpp"

namespace zelk {

enum class SendStatus { Sent, Full, Closed };

namespace detail {

template <class T>
struct ChannelState {
  explicit ChannelState(std::size_t cap) : capacity(cap) {}

  bool has_room() const { return capacity == 0 || items.size() < capacity; }

  std::mutex mu;
  std::deque<T> items;
  const std::size_t capacity;  // 0: unbounded
  bool drop_oldest = false;    // send() on a full queue drops the oldest value
  std::size_t dropped = 0;     // values dropped that way
  std::size_t senders = 0;
  bool receiver_alive = true;
  ParkQueue receivers;
  ParkQueue senders_waiting;
};

}  // namespace detail

template <class T>
class Receiver;

template <class T>
class Sender {
 public:
  Sender() = default;
  Sender(const Sender& other) : state_(other.state_) { retain(); }
  Sender(Sender&& other) noexcept : state_(std::move(other.state_)) {}
  Sender& operator=(const Sender& other) {
    if (this != &other) {
      Sender copy(other);
      *this = std::move(copy);
    }
    return *this;
  }
  Sender& operator=(Sender&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~Sender() { release(); }

  explicit operator bool() const { return state_ != nullptr; }

  // Queues `value` without waiting. It is moved from only when Sent.
  SendStatus try_send(T& value) {
    detail::Wakeups wakeups;
    std::lock_guard lock(state_->mu);
    if (!state_->receiver_alive) return SendStatus::Closed;
    if (!state_->has_room()) return SendStatus::Full;
    state_->items.push_back(std::move(value));
    wakeups.take_all(state_->receivers);
    return SendStatus::Sent;
  }
  SendStatus try_send(T&& value) { return try_send(value); }

  // Waits for room, then queues the value; false (value dropped) when the
  // receiver is gone. Throws operation_aborted when cancelled while waiting.
  asio::awaitable<bool> send(T value) {
    auto state = state_;
    detail::ChannelState<T>& s = *state;
    for (;;) {
      SendStatus status = send_or_drop_oldest(value);
      if (status == SendStatus::Sent) co_return true;
      if (status == SendStatus::Closed) co_return false;
      const bool woken = co_await detail::park(state, s.mu, s.senders_waiting,
                                               [&s] { return !s.receiver_alive || s.has_room() || s.drop_oldest; });
      if (!woken) throw asio::system_error(asio::error::operation_aborted);
    }
  }

  // True once the receiver is gone.
  bool is_closed() const {
    std::lock_guard lock(state_->mu);
    return !state_->receiver_alive;
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> make_channel(std::size_t capacity);

  explicit Sender(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) { retain(); }

  // try_send, except that a full queue in drop-oldest mode gives up its
  // oldest value for this one (destroyed here, outside the mutex).
  SendStatus send_or_drop_oldest(T& value) {
    std::optional<T> oldest;
    detail::Wakeups wakeups;
    std::lock_guard lock(state_->mu);
    if (!state_->receiver_alive) return SendStatus::Closed;
    if (!state_->has_room()) {
      if (!state_->drop_oldest) return SendStatus::Full;
      oldest.emplace(std::move(state_->items.front()));
      state_->items.pop_front();
      ++state_->dropped;
    }
    state_->items.push_back(std::move(value));
    wakeups.take_all(state_->receivers);
    return SendStatus::Sent;
  }

  void retain() {
    if (!state_) return;
    std::lock_guard lock(state_->mu);
    ++state_->senders;
  }
  void release() {
    // Off this Sender first: resuming a waiter may destroy whatever owns it.
    auto state = std::move(state_);
    if (!state) return;
    detail::Wakeups wakeups;
    std::lock_guard lock(state->mu);
    if (--state->senders == 0) wakeups.take_all(state->receivers);
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
class Receiver {
 public:
  Receiver() = default;
  Receiver(Receiver&& other) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { close(); }

  explicit operator bool() const { return state_ != nullptr; }

  // The next value; nullopt once every sender is gone and the queue is empty.
  // Throws operation_aborted when cancelled while waiting (nothing is taken).
  asio::awaitable<std::optional<T>> recv() {
    auto state = state_;
    detail::ChannelState<T>& s = *state;
    for (;;) {
      std::optional<T> value;
      if (try_take(value) != Take::Nothing) co_return value;
      const bool woken =
          co_await detail::park(state, s.mu, s.receivers, [&s] { return !s.items.empty() || s.senders == 0; });
      auto cs = co_await asio::this_coro::cancellation_state;
      if (!woken || cs.cancelled() != asio::cancellation_type::none) {
        throw asio::system_error(asio::error::operation_aborted);
      }
    }
  }

  std::optional<T> try_recv() {
    std::optional<T> value;
    try_take(value);
    return value;
  }

  // True when every sender is gone (values may still be queued).
  bool senders_gone() const {
    std::lock_guard lock(state_->mu);
    return state_->senders == 0;
  }

  std::size_t size() const {
    std::lock_guard lock(state_->mu);
    return state_->items.size();
  }

  // While on, send() on a full bounded queue drops the oldest queued value
  // to make room instead of waiting (try_send still reports Full).
  void drop_oldest_when_full(bool on) {
    detail::Wakeups wakeups;
    std::lock_guard lock(state_->mu);
    state_->drop_oldest = on;
    if (on) wakeups.take_all(state_->senders_waiting);
  }
  // How many values were dropped that way so far.
  std::size_t dropped() const {
    std::lock_guard lock(state_->mu);
    return state_->dropped;
  }

  // Closes the channel for the senders and drops whatever is queued.
  void close() {
    // Off this Receiver first: resuming a waiter may destroy whatever owns it.
    auto state = std::move(state_);
    if (!state) return;
    std::deque<T> dropped;
    detail::Wakeups wakeups;
    std::lock_guard lock(state->mu);
    state->receiver_alive = false;
    dropped.swap(state->items);
    wakeups.take_all(state->senders_waiting);
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> make_channel(std::size_t capacity);

  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}

  enum class Take { Value, End, Nothing };

  // Takes the next value into `out` (Value), or reports that no sender is
  // left (End) or that nothing is queued yet (Nothing).
  Take try_take(std::optional<T>& out) {
    detail::Wakeups wakeups;
    std::lock_guard lock(state_->mu);
    if (!state_->items.empty()) {
      out.emplace(std::move(state_->items.front()));
      state_->items.pop_front();
      if (state_->capacity != 0) wakeups.take_all(state_->senders_waiting);
      return Take::Value;
    }
    return state_->senders == 0 ? Take::End : Take::Nothing;
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel(std::size_t capacity = 0) {
  auto state = std::make_shared<detail::ChannelState<T>>(capacity);
  Sender<T> tx(state);
  Receiver<T> rx(std::move(state));
  return {std::move(tx), std::move(rx)};
}

}  // namespace zelk
