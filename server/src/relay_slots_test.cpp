/*
 * Walks one RelaySlots with room for 5 sessions and 2 per device through each limit, then checks
 * that release() gives back both the relay's slot and each device's slot.
 */
#include "relay_slots.hpp"

#include <gtest/gtest.h>

namespace zelk::rendezvous {
namespace {

TEST(RelaySlots, EachDeviceAndTheRelayHaveTheirLimits) {
  RelaySlots slots(/*total=*/5, /*per_device=*/2);
  const RelayParties ab{"a", "b"}, ac{"a", "c"}, ad{"a", "d"}, bc{"b", "c"}, self{"e", "e"};
  EXPECT_TRUE(slots.reserve(ab));
  EXPECT_TRUE(slots.reserve(ac));
  EXPECT_FALSE(slots.reserve(ad)) << "a is in two sessions";
  EXPECT_TRUE(slots.reserve(bc));
  EXPECT_FALSE(slots.reserve(bc)) << "b and c are in two sessions each";
  // A device in a session with itself uses one of its own slots, not two.
  EXPECT_TRUE(slots.reserve(self));
  EXPECT_TRUE(slots.reserve(self));
  // Refused already by the relay's total, with 5 of 5 in use, before e's count of 2 is looked at.
  EXPECT_FALSE(slots.reserve(self));
  EXPECT_EQ(slots.in_use(), 5u);
  EXPECT_FALSE(slots.reserve(RelayParties{"x", "y"})) << "the relay is full";

  slots.release(ab);
  // After releasing ab, 4 are in use and a counts 1, so ad fits and brings the relay back to 5.
  EXPECT_TRUE(slots.reserve(ad)) << "a's slot and the relay's came back";
  EXPECT_FALSE(slots.reserve(RelayParties{"x", "y"}));
  // Releasing one self session frees one relay slot and lowers e from 2 to 1, which makes room for
  // x and y.
  slots.release(self);
  EXPECT_TRUE(slots.reserve(RelayParties{"x", "y"}));
  EXPECT_EQ(slots.in_use(), 5u);
}

}  // namespace
}  // namespace zelk::rendezvous
