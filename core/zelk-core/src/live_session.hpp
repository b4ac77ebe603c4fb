#pragma once
// A session's entry in the process's list of live sessions, for as long as
// the entry lives, with how to end that session (end_live_sessions, in
// zelk/core/live_sessions.hpp); and the list of the engines' endpoints, which
// that end closes.
//
// `end` makes the coroutine that ends the session; it is run on `strand`. It
// must carry everything it uses as its own parameters (copied into the
// coroutine), not as captures of a lambda: the function object may be gone
// before its coroutine ends.
//
// THREADING: entries are added and removed under one short lock, from any
// thread.

#include <cstdint>
#include <functional>
#include <memory>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

namespace zelk::net {
class QuicEndpoint;
}

namespace zelk::core {

class LiveSession {
 public:
  using End = std::function<asio::awaitable<void>()>;
  LiveSession(asio::any_io_executor strand, End end);
  LiveSession(LiveSession&& other) noexcept;
  LiveSession& operator=(LiveSession&&) = delete;
  LiveSession(const LiveSession&) = delete;
  LiveSession& operator=(const LiveSession&) = delete;
  ~LiveSession();

 private:
  std::uint64_t id_;
};

// Lists an engine's endpoint (weakly) as soon as it is bound: end_live_sessions
// closes it on its executor. False once that end has begun: the caller closes
// the endpoint itself (it is on that executor), so that an engine starting
// meanwhile does not outlive the end unseen.
bool list_endpoint(const std::shared_ptr<net::QuicEndpoint>& endpoint);

}  // namespace zelk::core
