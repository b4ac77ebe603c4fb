/*
 * Checks EngineError display and debug strings and which errors become security alerts. Each case
 * builds its error through the public factories and compares the whole text.
 */
#include "zelk/core/engine_error.hpp"

#include <gtest/gtest.h>

namespace zelk::core {
namespace {

// A foreign error type with only a message(); it shows that Net passes a wrapped error's text
// through unchanged, and that such errors raise no alert.
struct OtherError {
  std::string message() const { return "boom"; }
};

TEST(EngineError, DisplayTexts) {
  EXPECT_EQ(rejected("declined", "declined by the host").message(), "declined by the host");
  EXPECT_EQ(EngineError::rendezvous("target offline").message(), "rendezvous rejected the request: target offline");
  EXPECT_EQ(EngineError::unexpected_message("viewer_handshake:result").message(),
            "unexpected peer message during viewer_handshake:result");
  EXPECT_EQ(EngineError::net(Error(OtherError{})).message(), "boom");
  EXPECT_EQ(EngineError::decode(Error::text("bad varint")).message(), "protocol decode error: bad varint");
  EXPECT_EQ(rejected("x", "y").debug(), "Rejected { code: \"x\", message: \"y\" }");
  // The host_busy detail appears only in debug output; message gives the fixed sentence.
  const auto busy = EngineError::host_busy("123 within 90s");
  EXPECT_EQ(busy.message(), "that PC is in another session; try again when it ends");
  EXPECT_EQ(busy.debug(), "HostBusy(\"123 within 90s\")");
  // relay_refused takes the user text first and the internal reason second, and only debug shows
  // the reason.
  const auto relay = EngineError::relay_refused("the relay is busy; try again shortly", "relay busy: full");
  EXPECT_EQ(relay.message(), "the relay is busy; try again shortly");
  EXPECT_EQ(relay.debug(), "RelayRefused { message: \"the relay is busy; try again shortly\", reason: \"relay busy: full\" }");
  EXPECT_EQ(to_string(LinkPath::DirectLan), "direct-lan");
}

TEST(EngineError, SecurityAlertTexts) {
  struct Case {
    Error error;
    std::optional<std::string> text;
  };
  const Case cases[] = {
      {EngineError::auth_failed(), "A connection attempt used a wrong password or pairing code."},
      {rejected("not_paired", "m"), "Refused a connection from a device that is not paired with this PC."},
      {rejected("locked_out", "m"), "A paired device was locked out after repeated wrong passwords."},
      {rejected("no_pairing", "m"), "Refused a pairing attempt: no pairing code is active."},
      {rejected("bad_signature", "m"), "Refused a connection with an invalid device signature."},
      {rejected("declined", "m"), "Refused a connection (declined)."},
      {EngineError::net(Error(OtherError{})), std::nullopt},
      {Error(OtherError{}), std::nullopt},
  };
  // Printing the message on failure identifies which case failed.
  for (const auto& c : cases) EXPECT_EQ(security_alert_text(c.error), c.text) << c.error.message();
}

}  // namespace
}  // namespace zelk::core
