#pragma once
// Test helper: runs a coroutine on an io_context until it completes, failing
// (by throwing) instead of hanging when it does not complete within a limit.
// Unlike run.hpp it does not wait for the io_context to run out of work, so
// background tasks (readers, keepalives) may keep running.

#include <chrono>
#include <exception>
#include <optional>
#include <stdexcept>
#include <utility>

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

namespace zelk::testing {

template <class T, class Executor>
T run_within(asio::io_context& io, const Executor& ex, asio::awaitable<T> aw,
             std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  std::optional<T> result;
  std::exception_ptr error;
  bool done = false;
  asio::co_spawn(ex, std::move(aw), [&](std::exception_ptr e, T value) {
    error = e;
    if (!e) result.emplace(std::move(value));
    done = true;
  });
  io.restart();
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done && std::chrono::steady_clock::now() < deadline) io.run_one_for(std::chrono::milliseconds(20));
  if (!done) throw std::runtime_error("the test coroutine did not complete in time");
  if (error) std::rethrow_exception(error);
  return std::move(*result);
}

template <class T>
T run_within(asio::io_context& io, asio::awaitable<T> aw, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  return run_within(io, io.get_executor(), std::move(aw), limit);
}

// Lets `io` process whatever is ready for `d` (packets in flight, tasks).
inline void settle(asio::io_context& io, std::chrono::milliseconds d) {
  io.restart();
  const auto until = std::chrono::steady_clock::now() + d;
  while (std::chrono::steady_clock::now() < until) io.run_one_for(std::chrono::milliseconds(5));
}

// Runs `io` until `done()` holds or `limit` passes; returns done().
template <class Pred>
bool run_until(asio::io_context& io, Pred done, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  io.restart();
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done() && std::chrono::steady_clock::now() < until) io.run_one_for(std::chrono::milliseconds(5));
  return done();
}

}  // namespace zelk::testing
