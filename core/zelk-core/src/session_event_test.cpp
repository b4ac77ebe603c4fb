// The session event channel: ordinary events wait for room and are never
// lost, decoded frames are dropped when the application is behind; and the
// ids of chat lines.

#include "zelk/core/session_event.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include "wall_clock.hpp"
#include "zelk/base/testing/run_within.hpp"

namespace zelk::core {
namespace {

using zelk::testing::settle;

// Builds a chat event whose text is the test's marker, so later asserts can tell which line
// arrived in which order.
SessionEvent chat(std::string text) { return event::Chat{ChatMessage{"1", std::move(text), 1, false}}; }

TEST(EventChannel, AFullChannelHoldsBackEventsAndDropsOnlyVideo) {
  asio::io_context io;
  auto [tx, rx] = make_event_channel();
  // Fills the channel to exactly kEventChannelCapacity with the lines "0", "1", and so on; each
  // try_send must report Sent.
  for (std::size_t i = 0; i < kEventChannelCapacity; ++i) {
    SessionEvent e = chat(std::to_string(i));
    ASSERT_EQ(tx.try_send(e), zelk::SendStatus::Sent);
  }

  bool emitted = false;
  // The coroutine owns a copy of the sender. Because emit suspends while the channel is full,
  // `emitted` shows whether the send completed.
  asio::co_spawn(io, [&, sender = tx]() -> asio::awaitable<void> {
    SessionEvent e = chat("late");
    co_await emit(sender, std::move(e));
    emitted = true;
  }, asio::detached);
  // Running the io_context for 20 ms gives the coroutine its chance to run; `emitted` still being
  // false shows that emit waited.
  settle(io, std::chrono::milliseconds(20));
  EXPECT_FALSE(emitted) << "emit must wait for room, not drop";

  DecodedFrame frame{std::vector<std::uint8_t>(16), 2, 2};
  // offer_video does not wait: on a full channel it reports Full and drops the frame, as the
  // unchanged size on the next line confirms.
  EXPECT_EQ(offer_video(tx, frame), zelk::SendStatus::Full);
  EXPECT_EQ(rx.size(), kEventChannelCapacity);

  // One taken: the waiting chat line gets the place, the frame never did.
  auto first = rx.try_recv();
  ASSERT_TRUE(first);
  EXPECT_EQ(std::get<event::Chat>(*first).message.text, "0");
  // Taking "0" freed one slot; settling again lets the suspended emit resume and queue "late".
  settle(io, std::chrono::milliseconds(20));
  EXPECT_TRUE(emitted);
  std::optional<SessionEvent> last;
  while (auto e = rx.try_recv()) last = std::move(e);
  ASSERT_TRUE(last);
  EXPECT_EQ(std::get<event::Chat>(*last).message.text, "late");

  // With room again, a frame goes through.
  EXPECT_EQ(offer_video(tx, frame), zelk::SendStatus::Sent);
}

// With the receiver already closed, both emits must finish instead of waiting for room, and
// offer_video reports Closed.
TEST(EventChannel, EmitAfterTheReceiverIsGoneReturnsAndVideoSeesClosed) {
  asio::io_context io;
  auto [tx, rx] = make_event_channel();
  rx.close();
  int done = 0;
  for (int i = 0; i < 2; ++i) {
    asio::co_spawn(io, [&, sender = tx]() -> asio::awaitable<void> {
      SessionEvent e = chat("nobody listens");
      co_await emit(sender, std::move(e));
      ++done;
    }, asio::detached);
  }
  // run_until drives io until the predicate holds; a false result would mean an emit stayed
  // suspended.
  EXPECT_TRUE(zelk::testing::run_until(io, [&] { return done == 2; }));
  EXPECT_EQ(offer_video(tx, DecodedFrame{}), zelk::SendStatus::Closed);
}

TEST(EventChannel, DebugFormOfAFrameNeverShowsPixels) {
  SessionEvent e = event::VideoFrame{DecodedFrame{std::vector<std::uint8_t>(8, 0xab), 2, 1}};
  // Only the size and the buffer length (8) appear; none of the 0xab pixel bytes are printed.
  EXPECT_EQ(debug_string(e), "VideoFrame { width: 2, height: 1, rgba_len: 8 }");
  EXPECT_EQ(event_name(e), "VideoFrame");
  SessionEvent failed = event::FileFailed{"ab", "x.txt", "i/o error: gone", TransferDirection::Outgoing};
  EXPECT_EQ(debug_string(failed),
            "FileFailed { transfer_id: \"ab\", name: \"x.txt\", error: \"i/o error: gone\", direction: Outgoing }");
}

TEST(ChatId, IsLowercaseHexMillisecondsWithHForTheHost) {
  struct Case {
    std::uint64_t ms;
    bool host;
    const char* id;
  };
  const Case cases[] = {
      {0, false, "0"},
      {0, true, "h0"},
      {1'700'000'000'000, false, "18bcfe56800"},
      {1'700'000'000'000, true, "h18bcfe56800"},
      {255, false, "ff"},
  };
  // For example, 255 ms gives "ff", and the host flag only adds a leading "h"; zero gives "0", not
  // an empty id.
  for (const Case& c : cases) EXPECT_EQ(chat_id(c.ms, c.host), c.id);
  const std::uint64_t before = now_millis();
  // now_millis is only checked for plausibility: past 1.6e12 ms since the epoch, and not going
  // backwards between two calls.
  EXPECT_GT(before, 1'600'000'000'000u);
  EXPECT_LE(before, now_millis());
}

}  // namespace
}  // namespace zelk::core
