#pragma once
// Test helpers: run coroutines to completion on a private io_context so that
// assertions can stay outside the coroutine (gtest's ASSERT_* cannot co_return).

#include <future>
#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

namespace zelk::testing {

// Runs `aw` (and everything it spawns on `io`) until `io` runs out of work.
template <class T>
T run(asio::io_context& io, asio::awaitable<T> aw) {
  auto fut = asio::co_spawn(io, std::move(aw), asio::use_future);
  io.restart();
  io.run();
  return fut.get();
}

}  // namespace zelk::testing
