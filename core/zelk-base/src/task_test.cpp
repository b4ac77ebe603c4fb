// Background tasks: how their endings are logged.

#include "zelk/base/task.hpp"

#include <chrono>
#include <functional>
#include <stdexcept>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "zelk/base/testing/log_capture.hpp"

namespace zelk {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

// Sleeps for an hour, so within the test it ends only by being cancelled.
asio::awaitable<void> wait_long() {
  asio::steady_timer timer(co_await asio::this_coro::executor, 1h);
  co_await timer.async_wait(asio::use_awaitable);
}

// Throws after 1 ms; joined with && beside wait_long, the throw ends the pair and cancels the
// other wait.
asio::awaitable<void> fail_soon() {
  asio::steady_timer timer(co_await asio::this_coro::executor, 1ms);
  co_await timer.async_wait(asio::use_awaitable);
  throw std::runtime_error("encoder exploded");
}

// Each case spawns its body as a task named "video" on a fresh io_context with a fresh log
// capture. The test then checks that cancelling a waiting task logs no failure, and that a thrown
// error is logged once with its text.
TEST(Task, CancellationIsSilentAndFailuresAreLoggedWithTheirCause) {
  enum class Ends { Cancelled, Fails };
  struct Case {
    const char* what;
    std::function<asio::awaitable<void>()> body;
    Ends ends;
  };
  const Case cases[] = {
      {"a plain wait", [] { return wait_long(); }, Ends::Cancelled},
      {"two waits joined with &&", []() -> asio::awaitable<void> { co_await (wait_long() && wait_long()); },
       Ends::Cancelled},
      {"two waits raced with ||", []() -> asio::awaitable<void> { co_await (wait_long() || wait_long()); },
       Ends::Cancelled},
      {"a failure beside a wait", []() -> asio::awaitable<void> { co_await (fail_soon() && wait_long()); },
       Ends::Fails},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    asio::io_context io;
    log::testing::LogCapture logs;
    TaskHandle task = spawn_task(io.get_executor(), c.body(), "video");
    // Running 5 ms first lets the body reach its timers, so cancel() interrupts pending waits.
    if (c.ends == Ends::Cancelled) {
      io.run_for(5ms);
      task.cancel();
    }
    // Returns once no work is left: after the cancel, or once fail_soon's throw has ended the &&
    // pair.
    io.run();  // until the task has ended
    if (c.ends == Ends::Cancelled) {
      EXPECT_EQ(logs.count("task failed"), 0) << logs.text();
    } else {
      // The whole line must match: level, target, task name and the quoted error text.
      EXPECT_EQ(logs.count("WARN zelk_net::task: task failed task=video error=\"encoder exploded\""), 1)
          << logs.text();
    }
  }
}

}  // namespace
}  // namespace zelk
