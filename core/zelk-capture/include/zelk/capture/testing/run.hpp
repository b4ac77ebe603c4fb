#pragma once
// Test helper: awaits one operation to completion on a private io_context, so
// that gtest assertions stay outside coroutines.

#include <utility>

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

namespace zelk::capture::testing {

template <class T>
T run(asio::awaitable<T> op) {
  asio::io_context io;
  auto result = asio::co_spawn(io, std::move(op), asio::use_future);
  io.run();
  return result.get();
}

}  // namespace zelk::capture::testing
