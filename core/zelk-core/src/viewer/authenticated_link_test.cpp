#include "viewer/authenticated_link.hpp"

#include <gtest/gtest.h>

#include "zelk/wire/relay_close.hpp"

namespace zelk::core {
namespace {

// Each way the relay turns a viewer away reads as what happened, not as a
// peer link to the relay's own words; the relay's reason stays for the logs.
TEST(RelayRefusal, EachCloseOfTheRelayIsToldInWords) {
  struct Case {
    std::uint64_t code;
    std::string reason;
    std::string message;
  };
  const Case cases[] = {
      {net::kRelayCloseBusy, "relay busy: too many relayed sessions", "the relay is busy; try again shortly"},
      {net::kRelayCloseNoPartner, "relay partner never arrived", "the PC did not come through the relay in time"},
      {net::kRelayClosePeerLost, "relay peer lost: keepalive timeout", "the relay lost the connection to the PC"},
      {net::kRelayCloseRefused, "relay admission refused", "the relay did not admit this connection; try again"},
      {2, "malformed frame", "the relay ended the connection: malformed frame"},
      {77, "", "the relay ended the connection"},
  };
  for (const auto& c : cases) {
    const EngineError e = relay_refusal(c.code, c.reason);
    EXPECT_EQ(e.kind, EngineError::Kind::RelayRefused) << c.code;
    EXPECT_EQ(e.message(), c.message) << c.code;
    ASSERT_TRUE(e.source) << c.code;
    EXPECT_EQ(e.source->message(), c.reason) << c.code;
  }
}

}  // namespace
}  // namespace zelk::core
