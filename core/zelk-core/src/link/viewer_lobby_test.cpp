// Who makes room at a full door: a viewer this host can no longer serve
// first, and otherwise never a viewer of a network other than the fullest.

#include "link/viewer_lobby.hpp"

#include <asio/ip/address.hpp>
#include <gtest/gtest.h>

#include "zelk/net/candidates.hpp"

namespace zelk::core {
namespace {

struct RoomCase {
  std::string name;
  std::vector<DoorPlace> held;  // oldest first
  std::string newcomer;
  std::size_t freed;
};

class DoorRoom : public ::testing::TestWithParam<RoomCase> {};

TEST_P(DoorRoom, GoesToTheRightPlace) {
  const auto& c = GetParam();
  EXPECT_EQ(place_to_free(c.held, c.newcomer), c.freed);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DoorRoom,
    ::testing::Values(
        RoomCase{"AViewerTheHostCannotServeGoesFirst", {{"a", true}, {"b", true}, {"a", false}, {"c", false}}, "d", 2},
        RoomCase{"AFloodingNetworkPushesOutOnlyItsOwn", {{"b", true}, {"a", true}, {"a", true}, {"a", true}}, "a", 1},
        RoomCase{"ANewNetworkPushesOutTheFullest", {{"b", true}, {"b", true}, {"a", true}, {"a", true}, {"a", true}},
                 "c", 2},
        RoomCase{"ATieGoesToTheNewcomersNetwork", {{"a", true}, {"a", true}, {"a", true}, {"b", true}, {"b", true}},
                 "b", 3},
        RoomCase{"ATieAmongOthersGoesToTheLongestWaiting", {{"b", true}, {"a", true}, {"b", true}, {"a", true}},
                 "c", 0},
        RoomCase{"EveryNetworkWithOneTheOldestGoes", {{"a", true}, {"b", true}, {"c", true}}, "d", 0}),
    [](const ::testing::TestParamInfo<RoomCase>& info) { return info.param.name; });

// The door weighs IPv6 viewers by who holds their addresses: five /64s of
// one household outweigh an IPv4 address with three.
TEST(DoorRoomIpv6, AHouseholdsSubnetsWeighAsOne) {
  const auto holder = [](const char* ip) { return net::holder_key(asio::ip::make_address(ip)); };
  const std::vector<DoorPlace> held{{holder("198.18.0.1")},       {holder("198.18.0.1")},
                                    {holder("2001:db8:1:1::1")},  {holder("2001:db8:1:2::1")},
                                    {holder("2001:db8:1:3::1")},  {holder("198.18.0.1")},
                                    {holder("2001:db8:1:40::1")}, {holder("2001:db8:1:ff::1")}};
  EXPECT_EQ(place_to_free(held, holder("198.18.1.1")), 2u);
  EXPECT_EQ(place_to_free(held, holder("2001:db8:1:9::1")), 2u) << "the household's own newcomer";
}

}  // namespace
}  // namespace zelk::core
