#pragma once
// Parking a coroutine until another party wakes it: the one mechanism under
// AsyncMutex and Channel.
//
// An owner (a mutex's or a channel's shared state) keeps a std::mutex and one
// or more ParkQueues. park() checks a condition under the owner's mutex and,
// when it does not hold yet, queues the calling coroutine; whoever changes the
// state later (under the same mutex, from any thread) takes queued coroutines
// out into a Wakeups, which resumes them once the mutex is released. A woken
// coroutine resumes on its own executor. Checking and queueing under one lock
// means no wake-up can be missed.
//
// No waiter is resumed, run or destroyed under the owner's mutex: handing a
// coroutine to its executor may destroy it on the spot (a strand that has shut
// down, as when its io_context goes, destroys whatever is posted to it), and
// the frames it owned may use the same owner on their way out (a Receiver
// closing its channel).
//
// Per-operation cancellation (for example the losing side of `a || b`) takes
// a still-queued coroutine out of its queue and resumes it with `false`. A
// coroutine that was already woken resumes with `true`; the caller decides
// what a late cancellation means for it.
//
// THREADING: park() runs in the waiting coroutine; Wakeups are filled from any
// thread with the owner's mutex held, and resume after it is released. A
// parked coroutine counts as outstanding work of its executor, as any pending
// I/O does. Its executor's context must outlive whatever may wake it: a
// context that goes while one of its coroutines is parked ends it when the
// waker goes with it (both in its frames, as in a session), but not one whose
// waker lives on, which would later resume it on the context that is gone.

#include <deque>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/cancellation_type.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace zelk::detail {

class Parked {
 public:
  virtual ~Parked() = default;
  // Marks the wake-up as taken; true for the first call only. Call with the
  // owner's mutex held.
  bool claim() {
    if (done_) return false;
    done_ = true;
    return true;
  }
  bool done() const { return done_; }
  // Hands the coroutine back to its executor with `woken`, once claimed.
  // Call without the owner's mutex.
  virtual void deliver(bool woken) = 0;

 private:
  bool done_ = false;
};

using ParkQueue = std::deque<std::shared_ptr<Parked>>;

// The waiters an owner takes out under its mutex, resumed when this goes.
// Declare it before the lock guard, so that it goes after the guard has
// released the mutex:
//
//   detail::Wakeups wakeups;
//   std::lock_guard lock(state.mu);
//   wakeups.take_all(state.receivers);
class Wakeups {
 public:
  Wakeups() = default;
  Wakeups(const Wakeups&) = delete;
  Wakeups& operator=(const Wakeups&) = delete;
  ~Wakeups() {
    for (auto& [parked, woken] : resumed_) parked->deliver(woken);
  }

  // Takes `parked` out of the owner's hands: true when this wakes it, false
  // when it was claimed before (it is only released here).
  bool add(std::shared_ptr<Parked> parked, bool woken) {
    if (!parked->claim()) {
      released_.push_back(std::move(parked));
      return false;
    }
    resumed_.emplace_back(std::move(parked), woken);
    return true;
  }
  void take_all(ParkQueue& queue) {
    auto all = std::move(queue);
    queue.clear();
    for (auto& p : all) add(std::move(p), true);
  }

 private:
  std::vector<std::pair<std::shared_ptr<Parked>, bool>> resumed_;
  std::vector<std::shared_ptr<Parked>> released_;
};

template <class Handler>
class ParkedHandler final : public Parked {
 public:
  explicit ParkedHandler(Handler handler)
      : handler_(std::move(handler)),
        work_(asio::prefer(asio::get_associated_executor(handler_), asio::execution::outstanding_work.tracked)),
        slot_(asio::get_associated_cancellation_slot(handler_)) {}

  asio::cancellation_slot slot() const { return slot_; }

  void deliver(bool woken) override {
    // The slot is cleared on the handler's own executor, where cancellation
    // is emitted too, so the two never race.
    auto work = work_;
    asio::post(work, [handler = std::move(handler_), work = std::move(work_), slot = slot_, woken]() mutable {
      if (slot.is_connected()) slot.clear();
      std::move(handler)(woken);
    });
  }

 private:
  Handler handler_;
  decltype(asio::prefer(std::declval<asio::associated_executor_t<Handler>>(),
                        asio::execution::outstanding_work.tracked)) work_;
  asio::cancellation_slot slot_;
};

// Suspends until `ready()` holds or a wake-up arrives: returns true at once
// when `ready()` (evaluated under `mu`) is true, true when woken, and false
// when the wait was cancelled. `owner` keeps `mu` and `queue` alive for a
// cancellation that arrives late.
template <class Ready>
asio::awaitable<bool> park(std::weak_ptr<void> owner, std::mutex& mu, ParkQueue& queue, Ready ready) {
  auto state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none) co_return false;
  auto init = [&](auto handler) {
    using H = decltype(handler);
    auto parked = std::make_shared<ParkedHandler<H>>(std::move(handler));
    auto slot = parked->slot();
    if (slot.is_connected()) {
      slot.assign([owner, &mu, &queue, weak = std::weak_ptr<Parked>(parked)](asio::cancellation_type) {
        auto keep = owner.lock();
        auto p = weak.lock();
        if (!keep || !p) return;
        Wakeups wakeups;
        std::lock_guard lock(mu);
        if (p->done()) return;
        std::erase(queue, p);
        wakeups.add(std::move(p), false);
      });
    }
    Wakeups wakeups;
    std::lock_guard lock(mu);
    if (ready()) {
      wakeups.add(std::move(parked), true);
      return;
    }
    queue.push_back(std::move(parked));
  };
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(bool)>(init, asio::use_awaitable);
}

}  // namespace zelk::detail
