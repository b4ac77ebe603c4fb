#pragma once
// A session's entry in the process's list of live sessions, for as long as
// the entry lives, with how to end that session (end_live_sessions, in
// zelk/core/live_sessions.hpp); and the list of engines, whose endpoints that
// end closes.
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

namespace zelk::core {

class Engine;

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

// Lists an engine (weakly): end_live_sessions closes its endpoint.
void list_engine(const std::shared_ptr<Engine>& engine);

}  // namespace zelk::core
