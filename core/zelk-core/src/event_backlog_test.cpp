#include "zelk/core/event_backlog.hpp"

#include <string>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include "zelk/base/testing/log_capture.hpp"
#include "zelk/base/testing/run.hpp"
#include "zelk/base/testing/run_within.hpp"

namespace zelk::core {
namespace {

namespace event_backlog_test {

// Emits chat lines "0", "1" ... `n - 1`; returns once all are queued.
asio::awaitable<int> emit_lines(EventSender sender, int n) {
  for (int i = 0; i < n; ++i) {
    // Built before the co_await: g++ 12 mishandles temporaries inside its operand.
    SessionEvent line = event::Chat{ChatMessage{"id", std::to_string(i), i, true}};
    co_await emit(sender, std::move(line));
  }
  co_return n;
}

std::string text_of(const std::optional<SessionEvent>& e) {
  const auto* chat = e ? std::get_if<event::Chat>(&*e) : nullptr;
  return chat ? chat->message.text : "<none>";
}

}  // namespace event_backlog_test

using event_backlog_test::emit_lines;
using event_backlog_test::text_of;

TEST(EventBacklog, KeepsTheNewestEventsUntilTakenAndLogsHowManyWereDropped) {
  asio::io_context io;
  log::testing::LogCapture log;
  auto [sender, receiver] = make_event_channel();
  EventBacklog backlog(std::move(receiver));
  // Nobody reads: emitting never waits.
  EXPECT_EQ(zelk::testing::run(io, emit_lines(sender, 300)), 300);

  auto events = backlog.take();
  ASSERT_TRUE(events.has_value());
  EXPECT_FALSE(backlog.take().has_value());
  EXPECT_EQ(log.count("dropped the oldest session events before the event stream was taken dropped=44 kept=256"),
            1)
      << log.text();
  // Taken, the channel is ordinary again: a full channel makes an emit wait.
  bool emitted = false;
  asio::co_spawn(io, [&, s = sender]() -> asio::awaitable<void> {
    co_await emit_lines(s, 1);
    emitted = true;
  }, asio::detached);
  io.restart();
  io.poll();
  EXPECT_FALSE(emitted);
  EXPECT_EQ(text_of(events->try_recv()), "44");
  ASSERT_TRUE(zelk::testing::run_until(io, [&] { return emitted; }));
  EXPECT_EQ(events->dropped(), 44u);
  EXPECT_EQ(text_of(events->try_recv()), "45");
}

TEST(EventBacklog, ABacklogNobodyTookLogsWhatItDroppedWhenItGoes) {
  asio::io_context io;
  log::testing::LogCapture log;
  auto [sender, receiver] = make_event_channel();
  {
    EventBacklog backlog(std::move(receiver));
    EventBacklog moved = std::move(backlog);  // only the one holding the receiver speaks
    zelk::testing::run(io, emit_lines(sender, 260));
  }
  EXPECT_EQ(log.count("dropped the oldest session events; nobody took the event stream dropped=4"), 1) << log.text();
  EXPECT_EQ(log.count("dropped the oldest session events"), 1);
}

}  // namespace
}  // namespace zelk::core
