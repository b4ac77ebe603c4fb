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

  const RelayRoom::Legs a_a{"net-a", "net-a"}, b_b{"net-b", "net-b"};
  ASSERT_TRUE(room.can_join(v1, a_a));
  room.join(v1, a_a);
  EXPECT_TRUE(room.can_wait("net-a")) << "a joined leg gives its waiting place back";
  EXPECT_FALSE(room.can_join(v2, a_a)) << "the host is in its one session";
  room.end(v1, a_a);
  EXPECT_TRUE(room.can_join(v2, a_a));
  room.join(v2, a_a);

  // A device in a session with itself uses one of its places, not two.
  room.wait("net-b");
  EXPECT_TRUE(room.can_join(self, b_b));
  room.join(self, b_b);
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

// A spliced session counts against the devices with a leg in it, known by
// the network each reached the server from: a device that dials both legs
// of its own sessions with a host spends its own room, not the host's.
TEST(RelayRoom, ASessionCountsAgainstTheDevicesWithALegInIt) {
  RelayRoom room(/*sessions=*/10, /*per_device=*/1, /*waiting_per_network=*/10);
  const RelayParties own{"intruder", "host", "net-x", "net-h"}, real{"viewer", "host", "net-v", "net-h"};
  const RelayRoom::Legs both_from_x{"net-x", "net-x"}, viewer_and_host{"net-v", "net-h"};
  room.wait("net-x");
  room.join(own, both_from_x);
  EXPECT_TRUE(room.device_full("intruder"));
  EXPECT_FALSE(room.device_full("host"));
  room.wait("net-v");
  ASSERT_TRUE(room.can_join(real, viewer_and_host));
  room.join(real, viewer_and_host);
  EXPECT_TRUE(room.device_full("host"));
  EXPECT_FALSE(room.can_join(own, both_from_x)) << "the intruder's own room is spent";
  room.end(own, both_from_x);
  EXPECT_FALSE(room.device_full("intruder"));
  EXPECT_TRUE(room.device_full("host"));
}

}  // namespace
}  // namespace zelk::rendezvous
