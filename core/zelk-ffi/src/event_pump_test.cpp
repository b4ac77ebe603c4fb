/*
 * Drives the pump through a real event channel and a PostRecorder, then checks the text form of
 * each message posted to the sink's port.
 */
#include "event_pump.hpp"

#include <gtest/gtest.h>

#include "ffi_testing.hpp"

namespace zelk::ffi {
namespace {

namespace ev = core::event;
using testing::PostRecorder;

TEST(EventPump, EventsArriveInOrderAndTheStreamEndsWithTheChannel) {
  PostRecorder posts;
  auto [sender, receiver] = core::make_event_channel();
  // The spawn call passes a temporary sink, so the pump holds the only copy, and its end also ends
  // the stream.
  spawn_event_pump(std::move(receiver), EventSink(61));
  ASSERT_EQ(sender.try_send(ev::IncomingConnect{"abcd"}), SendStatus::Sent);
  ASSERT_EQ(sender.try_send(ev::Chat{{"1", "hi", 1, false}}), SendStatus::Sent);
  ASSERT_EQ(sender.try_send(ev::Ended{"bye"}), SendStatus::Sent);
  // Dropping the sender closes the channel, so recv yields nothing, the pump returns and releases
  // the last sink copy, and the Closer posts [2].
  sender = {};
  // Each event arrives as [0, record]; the record's first field is the event kind's number and the
  // rest are null except its own payload.
  EXPECT_EQ(posts.take(61), "[0, [0, \"abcd\", null, null, null, null, null]]");
  EXPECT_EQ(posts.take(61), "[0, [6, null, null, null, [\"1\", \"hi\", 1L, false], null, null]]");
  EXPECT_EQ(posts.take(61), "[0, [11, \"bye\", null, null, null, null, null]]");
  EXPECT_EQ(posts.take(61), "[2]");
}

TEST(EventPump, AnApplicationThatStopsListeningStopsThePumpAndTheEngineSeesItGone) {
  PostRecorder posts;
  auto [sender, receiver] = core::make_event_channel();
  spawn_event_pump(std::move(receiver), EventSink(62));
  // Refusing before the first send makes the first post fail, so the pump stops after one event.
  posts.refuse();
  ASSERT_EQ(sender.try_send(ev::Error{"x"}), SendStatus::Sent);
  // Once the pump has dropped the receiver, sends find the channel closed.
  bool closed = false;
  // The pump runs on another thread, so this polls about 2000 times with a 1 ms sleep until a send
  // reports Closed.
  for (int i = 0; i < 2000 && !closed; ++i) {
    closed = sender.try_send(ev::Error{"y"}) == SendStatus::Closed;
    if (!closed) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_TRUE(closed);
}

}  // namespace
}  // namespace zelk::ffi
