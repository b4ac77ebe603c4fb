/*
 * Provides an awaitable sleep on the current executor's steady timer, and short text for a
 * millisecond duration.
 */
#include "zelk/base/timeout.hpp"

#include <fmt/format.h>

namespace zelk {

asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

std::string format_duration(std::chrono::milliseconds d) {
  const auto ms = d.count();
  if (ms < 1000) return fmt::format("{}ms", ms);
  if (ms % 1000 == 0) return fmt::format("{}s", ms / 1000);
  // Trims trailing zeros. For example, 1500 gives "1.5s" and 1250 gives "1.25s". The nonzero
  // remainder keeps frac from emptying.
  std::string frac = fmt::format("{:03}", ms % 1000);
  while (frac.back() == '0') frac.pop_back();
  return fmt::format("{}.{}s", ms / 1000, frac);
}

}  // namespace zelk
