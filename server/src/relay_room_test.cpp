#include "relay_room.hpp"

#include <random>

#include <asio/ip/address.hpp>
#include <gtest/gtest.h>

#include "zelk/net/candidates.hpp"

namespace zelk::rendezvous {
namespace {

using Place = RelayRoom::Place;

// A leg from an address, as the relay keys it.
struct From {
  std::string network;
  std::string holder;
};
From from(const char* ip) {
  const auto addr = asio::ip::make_address(ip);
  return {zelk::net::network_key(addr), zelk::net::holder_key(addr)};
}

Place wait_from(RelayRoom& room, const From& f) {
  auto place = room.wait(f.network, f.holder);
  if (!place) throw std::runtime_error("no room to wait");
  return *place;
}

// A host that serves one viewer at a time: the legs of the viewers waiting
// for it take none of its own room, and a session counts against its devices
// only once joined.
TEST(RelayRoom, WaitingLegsCountPerNetworkAndJoinedSessionsPerDevice) {
  RelayRoom room(/*sessions=*/6, /*per_device=*/1, /*waiting_per_network=*/3);
  const RelayParties v1{"v1", "host"}, v2{"v2", "host"}, self{"e", "e"};
  const From a = from("198.18.0.1"), b = from("198.18.0.2");
  std::vector<Place> from_a;
  for (int i = 0; i < 3; ++i) from_a.push_back(wait_from(room, a));
  EXPECT_FALSE(room.wait(a.network, a.holder)) << "a's waiting places are full";
  EXPECT_FALSE(room.make_way(a.network, a.holder)) << "the relay is not full: a's own bound refuses";
  EXPECT_EQ(room.waiting_from(a.network), from_a) << "longest-waiting first";

  const RelayRoom::Legs a_a{a.network, a.network}, b_b{b.network, b.network};
  ASSERT_TRUE(room.can_join(v1, a_a));
  const auto v1_session = room.join(from_a[0], v1, a_a);
  ASSERT_TRUE(v1_session);
  EXPECT_FALSE(room.join(from_a[0], v1, a_a)) << "a place joins once";
  EXPECT_EQ(room.waiting(a.network), 2u) << "a joined leg gives its waiting place back";
  EXPECT_FALSE(room.can_join(v2, a_a)) << "the host is in its one session";
  EXPECT_TRUE(room.release(*v1_session));
  EXPECT_TRUE(room.can_join(v2, a_a));
  ASSERT_TRUE(room.join(from_a[1], v2, a_a));

  // A device in a session with itself uses one of its places, not two.
  const Place own = wait_from(room, b);
  EXPECT_TRUE(room.can_join(self, b_b));
  ASSERT_TRUE(room.join(own, self, b_b));
  EXPECT_EQ(room.in_use(), 3u);  // v2's session, a's last waiting leg, self's session
}

// The device that asked for a session is charged for it whatever addresses
// its legs come from; the device it asked for only for a leg of its own.
TEST(RelayRoom, ASessionCountsAgainstTheDeviceThatAskedAndAgainstTheHostOnlyForItsOwnLeg) {
  struct Case {
    const char* name;
    RelayParties parties;
    RelayRoom::Legs legs;
    bool viewer_charged;
    bool host_charged;
  };
  const Case cases[] = {
      {"viewer and host each dial their own", {"v", "h", "net-v", "net-h"}, {"net-v", "net-h"}, true, true},
      {"the viewer dials both legs", {"v", "h", "net-v", "net-h"}, {"net-v", "net-v"}, true, false},
      {"the viewer dials both from a second address", {"v", "h", "net-v", "net-h"}, {"net-x", "net-x"}, true, false},
      {"the host's own leg from anywhere else", {"v", "h", "net-v", "net-h"}, {"net-x", "net-h"}, true, true},
      {"the host's network is unknown", {"v", "h", "net-v", ""}, {"net-x", "net-x"}, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RelayRoom room(/*sessions=*/10, /*per_device=*/1, /*waiting_per_network=*/10);
    const auto waiting = room.wait(c.legs.first, c.legs.first);
    ASSERT_TRUE(waiting);
    ASSERT_TRUE(room.join(*waiting, c.parties, c.legs));
    EXPECT_EQ(room.device_full("v"), c.viewer_charged);
    EXPECT_EQ(room.device_full("h"), c.host_charged);
  }
}

// One device registered from one address dials both legs of its sessions
// with a host from another: it holds no more sessions than its own bound,
// and the host's room stays its own.
TEST(RelayRoom, ADeviceDialingFromASecondAddressStaysWithinItsBound) {
  constexpr std::size_t kPerDevice = 4;
  RelayRoom room(/*sessions=*/6, kPerDevice, /*waiting_per_network=*/32);
  const RelayParties intruder{"intruder", "host", "net-i", "net-h"}, viewer{"viewer", "host", "net-v", "net-h"};
  const RelayRoom::Legs second_address{"net-x", "net-x"};
  std::size_t held = 0;
  for (int i = 0; i < 6; ++i) {
    const auto waiting = room.wait("net-x", "net-x");
    ASSERT_TRUE(waiting);
    if (!room.can_join(intruder, second_address)) {
      room.release(*waiting);
      continue;
    }
    ASSERT_TRUE(room.join(*waiting, intruder, second_address));
    ++held;
  }
  EXPECT_EQ(held, kPerDevice);
  const auto waiting = room.wait("net-v", "net-v");
  ASSERT_TRUE(waiting) << "the relay still has room for a real viewer";
  EXPECT_TRUE(room.can_join(viewer, {"net-v", "net-h"}));
}

// Places end in every way, in shuffled orders and more than once: the counts
// come back to zero, and the bounds admit exactly what they did at first.
TEST(RelayRoom, EveryPlaceIsGivenBackOnceHoweverItsEndingsRace) {
  constexpr std::size_t kSessions = 12, kPerDevice = 2, kPerNetwork = 5;
  RelayRoom room(kSessions, kPerDevice, kPerNetwork);
  const From nets[] = {from("198.18.0.1"), from("198.18.0.2"), from("2001:db8:1:1::1"), from("2001:db8:1:2::1")};
  std::mt19937 rng(7);
  for (int round = 0; round < 200; ++round) {
    // Every ending of a place, as the relay's paths call them: each place
    // may be released by two or three of them in any order.
    std::vector<Place> endings;
    for (int i = 0; i < 16; ++i) {
      const From& f = nets[rng() % std::size(nets)];
      std::optional<Place> place = room.wait(f.network, f.holder);
      if (!place) {
        const auto way = room.make_way(f.network, f.holder);
        if (!way) continue;
        endings.push_back(*way);  // pushed out; its own wait still ends later
        room.release(*way);
        place = room.wait(f.network, f.holder);
        if (!place) continue;
      }
      const RelayParties parties{"d" + std::to_string(rng() % 4), "host", f.network, nets[0].network};
      const RelayRoom::Legs legs{f.network, nets[rng() % std::size(nets)].network};
      if (rng() % 2 == 0 && room.can_join(parties, legs)) {
        endings.push_back(*place);  // the waiting place, ended again by a late probe
        const auto joined = room.join(*place, parties, legs);
        ASSERT_TRUE(joined);
        place = joined;
      }
      for (unsigned n = 1 + rng() % 3; n > 0; --n) endings.push_back(*place);
    }
    std::shuffle(endings.begin(), endings.end(), rng);
    for (const Place p : endings) room.release(p);
    ASSERT_EQ(room.in_use(), 0u) << "round " << round;
    for (const auto& f : nets) ASSERT_EQ(room.waiting(f.network), 0u) << "round " << round;
  }
  // The bounds hold as on the first day: a network's waiting places, then the relay's.
  std::vector<Place> held;
  for (std::size_t i = 0; i < kPerNetwork; ++i) held.push_back(wait_from(room, nets[0]));
  EXPECT_FALSE(room.wait(nets[0].network, nets[0].holder));
  for (std::size_t i = kPerNetwork; i < kSessions; ++i) held.push_back(wait_from(room, nets[1 + i % 3]));
  EXPECT_FALSE(room.wait(nets[1].network, nets[1].holder));
  EXPECT_EQ(room.in_use(), kSessions);
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(room.device_full("d" + std::to_string(i)));
}

// A full relay: the newcomer takes the place of the longest-waiting leg of
// the holder with the most, counting the newcomer; never another's for a
// holder's own newcomer.
TEST(RelayRoom, AFullRelayGivesTheNewcomerThePlaceOfTheFullestHoldersLongestWaitingLeg) {
  struct Case {
    const char* name;
    std::vector<const char*> waiting;  // longest-waiting first
    const char* newcomer;
    std::optional<std::size_t> pushed_out;  // index into `waiting`
  };
  const Case cases[] = {
      {"a newcomer pushes out the fullest", {"198.18.0.1", "198.18.0.2", "198.18.0.2", "198.18.0.1", "198.18.0.2"},
       "198.18.1.1", 1},
      {"a flooding network pushes out only its own", {"198.18.0.2", "198.18.0.1", "198.18.0.1", "198.18.0.1"},
       "198.18.0.1", 1},
      {"a tie goes to the newcomer's own", {"198.18.0.1", "198.18.0.1", "198.18.0.2", "198.18.0.2", "198.18.0.1"},
       "198.18.0.2", 2},
      {"a tie among others goes to the longest-waiting", {"198.18.0.2", "198.18.0.1", "198.18.0.1", "198.18.0.2"},
       "198.18.1.1", 0},
      {"every holder with one, a newcomer with none", {"198.18.0.1", "198.18.0.2", "198.18.0.3"}, "198.18.1.1",
       std::nullopt},
      // Five /64s of one household's /48 hold more than one IPv4 address
      // with three: the household weighs as the one holder it is.
      {"an IPv6 block weighs as one holder",
       {"198.18.0.1", "2001:db8:1:1::1", "198.18.0.1", "2001:db8:1:2::1", "2001:db8:1:3::1", "198.18.0.1",
        "2001:db8:1:4::1", "2001:db8:1:ff::1"},
       "198.18.1.1", 1},
      {"a newcomer from the block pushes out the block's own", {"2001:db8:1:1::1", "198.18.0.1", "2001:db8:1:2::1"},
       "2001:db8:1:3::1", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RelayRoom room(c.waiting.size(), /*per_device=*/4, /*waiting_per_network=*/8);
    std::vector<Place> places;
    for (const char* ip : c.waiting) places.push_back(wait_from(room, from(ip)));
    const From newcomer = from(c.newcomer);
    ASSERT_FALSE(room.wait(newcomer.network, newcomer.holder));
    const auto way = room.make_way(newcomer.network, newcomer.holder);
    if (!c.pushed_out) {
      EXPECT_FALSE(way);
      continue;
    }
    ASSERT_TRUE(way);
    EXPECT_EQ(*way, places[*c.pushed_out]);
    EXPECT_TRUE(room.release(*way));
    EXPECT_TRUE(room.wait(newcomer.network, newcomer.holder));
  }

  // Eight networks fill a relay of 256 with 32 waiting legs each: a viewer
  // on a ninth, and then each of its next legs, takes a place of the
  // fullest; a newcomer from a full network's own never gets another's.
  RelayRoom room(256, 4, 32);
  std::vector<From> eight;
  for (int i = 1; i <= 8; ++i) eight.push_back(from(("198.18.5." + std::to_string(i)).c_str()));
  for (int leg = 0; leg < 32; ++leg) {
    for (const auto& f : eight) wait_from(room, f);
  }
  const From viewer = from("198.18.0.1");
  for (int i = 0; i < 3; ++i) {
    const auto way = room.make_way(viewer.network, viewer.holder);
    ASSERT_TRUE(way);
    room.release(*way);
    EXPECT_TRUE(room.wait(viewer.network, viewer.holder));
  }
  // The first three lost one each (a tie: the longest-waiting went).
  EXPECT_FALSE(room.make_way(eight[7].network, eight[7].holder)) << "its own network's places are spent";
  const auto own = room.make_way(eight[0].network, eight[0].holder);
  ASSERT_TRUE(own);
  EXPECT_EQ(room.waiting_from(eight[0].network).front(), *own) << "only its own network's longest-waiting";
  EXPECT_EQ(room.in_use(), 256u);
}

}  // namespace
}  // namespace zelk::rendezvous
