#include "relay_room.hpp"

#include <gtest/gtest.h>

namespace zelk::rendezvous {
namespace {

// A host that serves one viewer at a time: the legs of the viewers waiting
// for it take none of its own room, and a session counts against its devices
// only once joined.
TEST(RelayRoom, WaitingLegsCountPerNetworkAndJoinedSessionsPerDevice) {
  RelayRoom room(/*sessions=*/6, /*per_device=*/1, /*waiting_per_network=*/3);
  const RelayParties v1{"v1", "host"}, v2{"v2", "host"}, self{"e", "e"};
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(room.can_wait("net-a"));
    room.wait("net-a");
  }
  EXPECT_FALSE(room.can_wait("net-a")) << "net-a's waiting places are full";
  EXPECT_TRUE(room.can_wait("net-b")) << "another network still has its own";

  ASSERT_TRUE(room.can_join(v1));
  room.join("net-a", v1);
  EXPECT_TRUE(room.can_wait("net-a")) << "a joined leg gives its waiting place back";
  EXPECT_FALSE(room.can_join(v2)) << "the host is in its one session";
  room.end(v1);
  EXPECT_TRUE(room.can_join(v2));
  room.join("net-a", v2);

  // A device in a session with itself uses one of its places, not two.
  room.wait("net-b");
  EXPECT_TRUE(room.can_join(self));
  room.join("net-b", self);
  EXPECT_EQ(room.in_use(), 3u);  // v2's session, net-a's last waiting leg, self's session

  room.wait("net-c");
  room.wait("net-d");
  room.wait("net-e");
  EXPECT_EQ(room.in_use(), 6u);
  EXPECT_FALSE(room.can_wait("net-f")) << "the relay is full";
  room.stop_waiting("net-c");
  EXPECT_TRUE(room.can_wait("net-f"));
  EXPECT_EQ(room.waiting("net-a"), 1u);
  EXPECT_EQ(room.waiting("net-c"), 0u);
}

}  // namespace
}  // namespace zelk::rendezvous
