#pragma once
// Carries requests from coroutines on the engine's io_context to a thread of
// its own, and each answer back to the coroutine that asked.
//
// A Reply<T> wraps the awaiting coroutine's completion: the serving thread
// calls send() once, which posts the result to the awaiting executor (holding
// that executor's work until then, so its io_context keeps running while the
// thread works). A Reply destroyed unanswered completes with `dropped_error`,
// so no awaiting coroutine is ever left suspended.
//
// RequestChannel<R> is an unbounded queue of requests with many senders and
// one receiver; close() lets the receiver drain what is queued and then stop.

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>
#include <asio/use_awaitable.hpp>

#include "zelk/base/error.hpp"

namespace zelk::capture {

template <class T>
class Reply {
 public:
  using Completion = std::move_only_function<void(Result<T>)>;

  Reply(Completion done, Error dropped_error) : done_(std::move(done)), dropped_(std::move(dropped_error)) {}
  Reply(Reply&& other) noexcept : done_(std::exchange(other.done_, nullptr)), dropped_(other.dropped_) {}
  Reply& operator=(Reply&&) = delete;
  ~Reply() {
    if (done_) send(std::unexpected(dropped_));
  }

  void send(Result<T> result) {
    if (auto done = std::exchange(done_, nullptr)) done(std::move(result));
  }

 private:
  Completion done_;
  Error dropped_;
};

// Starts an operation whose answer arrives on another thread: `start` gets a
// Reply<T> and must hand it on (or let it drop). Awaitable on any executor.
template <class T, class Start>
asio::awaitable<Result<T>> await_reply(Start start, Error dropped_error) {
  auto init = [&start, &dropped_error](auto handler) {
    auto work = asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
    start(Reply<T>(
        [handler = std::move(handler), work = std::move(work)](Result<T> result) mutable {
          auto ex = work;
          asio::post(ex, [handler = std::move(handler), work = std::move(work), result = std::move(result)]() mutable {
            std::move(handler)(std::move(result));
          });
        },
        dropped_error));
  };
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(Result<T>)>(init, asio::use_awaitable);
}

template <class R>
class RequestChannel {
 public:
  // Queues `request`; false (and `request` untouched) once the channel is closed.
  bool send(R& request) {
    {
      std::lock_guard lock(mu_);
      if (closed_) return false;
      queue_.push_back(std::move(request));
    }
    cv_.notify_one();
    return true;
  }

  // The next request; none once the channel is closed and empty.
  std::optional<R> receive() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return closed_ || !queue_.empty(); });
    if (queue_.empty()) return std::nullopt;
    R r = std::move(queue_.front());
    queue_.pop_front();
    return r;
  }

  void close() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<R> queue_;
  bool closed_ = false;
};

}  // namespace zelk::capture
