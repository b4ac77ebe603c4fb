#pragma once
// Test helper: runs a coroutine on an io_context until it completes, failing
// (by throwing) instead of hanging when it does not complete within a limit.
// Unlike run.hpp it does not wait for the io_context to run out of work, so
// background tasks (readers, keepalives) may keep running.

#include <chrono>
#include <cstdio>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <utility>

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

namespace zelk::testing {

template <class T, class Executor>
T run_within(asio::io_context& io, const Executor& ex, asio::awaitable<T> aw,
             std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  struct Outcome {
    std::optional<T> result;
    std::exception_ptr error;
    bool done = false;
  };
  // Shared with the completion, which may still come once this gave up.
  auto outcome = std::make_shared<Outcome>();
  asio::co_spawn(ex, std::move(aw), [outcome](std::exception_ptr e, T value) {
    outcome->error = e;
    if (!e) outcome->result.emplace(std::move(value));
    outcome->done = true;
  });
  io.restart();
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!outcome->done && std::chrono::steady_clock::now() < deadline) io.run_one_for(std::chrono::milliseconds(20));
  if (!outcome->done) throw std::runtime_error("the test coroutine did not complete in time");
  if (outcome->error) std::rethrow_exception(outcome->error);
  return std::move(*outcome->result);
}

template <class T>
T run_within(asio::io_context& io, asio::awaitable<T> aw, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  return run_within(io, io.get_executor(), std::move(aw), limit);
}

// For a fixture's teardown, which must not throw: runs `aw` as run_within
// does, and when it fails or does not complete within `limit`, says so on
// stderr and goes on.
template <class T>
void finish_within(asio::io_context& io, asio::awaitable<T> aw, std::chrono::milliseconds limit,
                   std::string_view what) noexcept {
  try {
    (void)run_within(io, std::move(aw), limit);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "teardown: %.*s: %s; going on\n", static_cast<int>(what.size()), what.data(), e.what());
  } catch (...) {
    std::fprintf(stderr, "teardown: %.*s failed; going on\n", static_cast<int>(what.size()), what.data());
  }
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
