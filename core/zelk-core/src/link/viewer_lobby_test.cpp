// Who makes room at a full door: a viewer this host can no longer serve
// first, and otherwise never a viewer of a network other than the fullest.

#include "link/viewer_lobby.hpp"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace zelk::core
