#include "link/relay_legs.hpp"

#include <string>

#include <gtest/gtest.h>

#include "zelk/core/engine_error.hpp"

namespace zelk::core {
namespace {

using namespace std::chrono_literals;

// However many sessions are dialed and end while a viewer waits, the leg of
// its session still in flight is found, and counts as in use; the memory of
// ended legs stays bounded, the oldest forgotten first.
TEST(RelayLegs, TheBoundForgetsOnlyEndedLegsOldestFirst) {
  RelayLegs legs;
  const auto dial_and_fail = [&](const std::string& session) {
    legs.dialing(session, kGlance, 1s);
    legs.dial_failed(session, EngineError::no_peer_link("relay did not answer within 1s"));
  };
  dial_and_fail("ended before");
  legs.dialing("in flight", legs.next_attempt(), 1s);
  dial_and_fail("dialed again");
  for (int i = 0; i < 3000; ++i) {
    dial_and_fail("churn " + std::to_string(i));
    if (i == 2500) dial_and_fail("dialed again");
  }

  const RelayLeg* live = legs.find("in flight");
  ASSERT_NE(live, nullptr);
  EXPECT_EQ(live->state, RelayLeg::State::Dialing);
  EXPECT_EQ(legs.in_use(), 1u);
  EXPECT_EQ(legs.find("ended before"), nullptr) << "ended legs are a bounded memory";
  EXPECT_EQ(legs.find("churn 0"), nullptr);
  EXPECT_NE(legs.find("churn 2999"), nullptr);
  EXPECT_NE(legs.find("churn 2000"), nullptr);
  EXPECT_NE(legs.find("dialed again"), nullptr) << "kept by the age of its last dial";

  // A live leg's own end is still recorded, and the leg may then be forgotten.
  legs.dial_failed("in flight", EngineError::no_peer_link("relay did not answer within 1s"));
  ASSERT_NE(legs.find("in flight"), nullptr);
  EXPECT_TRUE(legs.find("in flight")->end->may_come_again());
  EXPECT_EQ(legs.in_use(), 0u);
}

}  // namespace
}  // namespace zelk::core
