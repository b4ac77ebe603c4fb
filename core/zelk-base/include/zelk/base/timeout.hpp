#pragma once
// Time limits for awaitables, pauses, and the text form of durations used in
// log lines and error texts ("1.5s", "400ms", "15s").
//
// THREADING: awaitables for coroutines on any executor.

#include <chrono>
#include <expected>
#include <optional>
#include <type_traits>
#include <string>
#include <utility>
#include <variant>

#include <asio/awaitable.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace zelk {

// The result of `op`, or nullopt when `limit` passed first; `op` is then
// cancelled (its per-operation cancellation abandons what it was doing).
template <class T>
asio::awaitable<std::optional<T>> with_timeout(asio::awaitable<T> op, std::chrono::steady_clock::duration limit) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto result = co_await (std::move(op) || timer.async_wait(asio::use_awaitable));
  if (result.index() == 0) co_return std::optional<T>(std::move(std::get<0>(result)));
  co_return std::nullopt;
}

// The result of `op`, or `expired` as its error when `limit` passed first
// (`op` is then cancelled as above).
template <class T, class E, class X>
  requires std::is_convertible_v<X, E>
asio::awaitable<std::expected<T, E>> within(asio::awaitable<std::expected<T, E>> op,
                                            std::chrono::steady_clock::duration limit, X expired) {
  auto result = co_await with_timeout(std::move(op), limit);
  if (!result) co_return std::unexpected<E>(E(std::move(expired)));
  co_return std::move(*result);
}

// For operations whose own result is optional (a channel's recv): their
// value, or nullopt when they had none or `limit` passed first.
template <class T>
asio::awaitable<std::optional<T>> value_within(asio::awaitable<std::optional<T>> op,
                                               std::chrono::steady_clock::duration limit) {
  auto result = co_await with_timeout(std::move(op), limit);
  if (!result) co_return std::nullopt;
  co_return std::move(*result);
}

// Sleeps for `d`; throws operation_aborted when cancelled.
asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d);

// Milliseconds below one second ("400ms"), seconds from there on ("15s", "1.5s").
std::string format_duration(std::chrono::milliseconds d);

}  // namespace zelk
