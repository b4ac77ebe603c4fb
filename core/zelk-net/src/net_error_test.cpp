/*
 * Tests NetError's text forms. One table pairs a factory call for each kind with the exact
 * message() it must produce. A second test places a NetError in the general Error and reads its
 * kind, debug() and message() back through that Error. The stream and decode cases check that the
 * nested error's own message follows the kind's prefix.
 */
#include "zelk/net/net_error.hpp"

#include <gtest/gtest.h>

#include "zelk/base/error.hpp"

namespace zelk::net {
namespace {

TEST(NetError, DisplayTexts) {
  // The three stream cases expect this error's message, unchanged, after their prefix.
  const StreamError reset{StreamError::Kind::Reset, 7, "stream reset by peer (code 7)"};
  // within adds the message and field names, giving the "Endpoint.ip:" path in the expected decode
  // text.
  DecodeError decode = DecodeError::invalid_utf8().within("Endpoint", "ip");
  struct Case {
    NetError error;
    const char* text;
  };
  const Case cases[] = {
      {NetError::io("permission denied"), "io error: permission denied"},
      {NetError::connect("no route"), "connect error: no route"},
      {NetError::connection("timed out"), "connection error: timed out"},
      {NetError::write(reset), "stream write error: stream reset by peer (code 7)"},
      {NetError::read_exact(reset), "stream read-exact error: stream reset by peer (code 7)"},
      {NetError::read(reset), "stream read error: stream reset by peer (code 7)"},
      {NetError::decode(decode),
       "decode error: failed to decode protobuf message: Endpoint.ip: string is not valid UTF-8"},
      {NetError::frame_too_large(16777217), "frame too large: 16777217 bytes"},
      {NetError::unexpected_eof(), "unexpected end of stream"},
      {NetError::empty_body(), "empty or unknown rendezvous message body"},
      {NetError::unexpected_variant(), "unexpected rendezvous message variant"},
      {NetError::tls("bad key"), "tls configuration error: bad key"},
      {NetError::punch_failed(3), "hole punch failed after 3 attempts"},
      {NetError::addr("relay:x"), "invalid address: relay:x"},
  };
  // A failing case prints both texts, so one mismatch does not hide the others.
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.message(), c.text);
  }
}

TEST(NetError, TravelsInTheGeneralErrorUnchanged) {
  Error e = NetError::frame_too_large(20);
  // ASSERT_NE ends the test here if no NetError is found, before the dereferences below.
  ASSERT_NE(e.as<NetError>(), nullptr);
  EXPECT_EQ(e.as<NetError>()->kind, NetError::Kind::FrameTooLarge);
  EXPECT_EQ(e.as<NetError>()->debug(), "FrameTooLarge(20)");
  // The general Error's message() gives the same sentence as NetError::message().
  EXPECT_EQ(e.message(), "frame too large: 20 bytes");
}

}  // namespace
}  // namespace zelk::net
