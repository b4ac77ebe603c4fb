/*
 * Reader and Writer hold the same heap-allocated State, so bytes that write appends wait in a
 * deque until read_some takes them from the front. A reader with nothing to return waits on the
 * State's timer, which never expires. write, finish and reset cancel that timer to wake the
 * reader, and the reader then checks the state again in its loop. Tests may also push bytes or set
 * fin directly through state(). That wakes no one, so it suits data placed before the first read.
 */
#pragma once
// An in-memory stream pair for tests of code that reads and writes streams:
// what the SendStream writes, the RecvStream reads, optionally in small pieces
// to exercise reassembly. Single-threaded: both ends run on one io_context.

#include <algorithm>
#include <chrono>
#include <deque>
#include <memory>
#include <optional>

#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/this_coro.hpp>

#include "zelk/net/stream.hpp"

namespace zelk::net::testing {

class MemoryPipe {
 public:
  struct State {
    // Because the timer starts at the far future, an async_wait on it ends only when wake()
    // cancels it.
    explicit State(asio::any_io_executor ex) : waker(ex, std::chrono::steady_clock::time_point::max()) {}
    std::deque<std::uint8_t> data;
    bool fin = false;
    std::optional<StreamError> error;  // a reset seen by the reader
    std::optional<std::uint64_t> stopped;
    std::size_t max_chunk = SIZE_MAX;  // largest piece one read_some delivers
    asio::steady_timer waker;
    void wake() { waker.cancel(); }
  };

  class Reader final : public RecvStream {
   public:
    explicit Reader(std::shared_ptr<State> s) : s_(std::move(s)) {}
    std::int64_t id() const override { return 0; }
    asio::awaitable<StreamResult<std::size_t>> read_some(std::span<std::uint8_t> buf) override {
      while (s_->data.empty() && !s_->fin && !s_->error) {
        // Each wait is armed again at the far future before the reader suspends.
        s_->waker.expires_at(std::chrono::steady_clock::time_point::max());
        // as_tuple turns the cancellation from wake() into a value instead of an exception, so
        // being woken is not an error.
        co_await s_->waker.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
      }
      // Queued data comes before fin and error, so a reset that follows writes still lets the
      // reader drain those bytes before it sees the reset.
      if (!s_->data.empty()) {
        // For example, with a 10-byte buffer, 3 bytes queued and max_chunk 1, exactly 1 byte is
        // delivered.
        std::size_t n = std::min({buf.size(), s_->data.size(), s_->max_chunk});
        std::copy_n(s_->data.begin(), n, buf.begin());
        s_->data.erase(s_->data.begin(), s_->data.begin() + static_cast<std::ptrdiff_t>(n));
        co_return n;
      }
      if (s_->error) co_return std::unexpected(*s_->error);
      // Zero means the writer finished and every byte was read.
      co_return std::size_t{0};
    }
    // Only records the code; the Writer reports it on its next write.
    void stop(std::uint64_t code) override { s_->stopped = code; }

   private:
    std::shared_ptr<State> s_;
  };

  class Writer final : public SendStream {
   public:
    explicit Writer(std::shared_ptr<State> s) : s_(std::move(s)) {}
    std::int64_t id() const override { return 0; }
    asio::awaitable<StreamResult<void>> write(std::vector<std::uint8_t> data) override {
      // Stopped is checked first, so a stream that is stopped and also finished reports Stopped.
      if (s_->stopped) co_return std::unexpected(StreamError{StreamError::Kind::Stopped, *s_->stopped, "stream stopped by peer"});
      if (s_->fin || s_->error) co_return std::unexpected(StreamError{StreamError::Kind::Closed, 0, "stream already closed"});
      s_->data.insert(s_->data.end(), data.begin(), data.end());
      s_->wake();
      co_return StreamResult<void>{};
    }
    asio::awaitable<StreamResult<void>> finish() override {
      s_->fin = true;
      s_->wake();
      co_return StreamResult<void>{};
    }
    // Nothing is ever in flight in memory.
    asio::awaitable<StreamResult<void>> delivered() override { co_return StreamResult<void>{}; }
    // The reader returns this error once the deque is empty.
    void reset(std::uint64_t code) override {
      s_->error = StreamError{StreamError::Kind::Reset, code, "stream reset by peer"};
      s_->wake();
    }

   private:
    std::shared_ptr<State> s_;
  };

  explicit MemoryPipe(asio::any_io_executor ex, std::size_t max_chunk = SIZE_MAX)
      : state_(std::make_shared<State>(ex)) {
    state_->max_chunk = max_chunk;
  }

  // Each call makes a new end over the same State; two readers would compete for the same bytes.
  std::unique_ptr<Reader> reader() const { return std::make_unique<Reader>(state_); }
  std::unique_ptr<Writer> writer() const { return std::make_unique<Writer>(state_); }
  State& state() { return *state_; }

 private:
  std::shared_ptr<State> state_;
};

}  // namespace zelk::net::testing
