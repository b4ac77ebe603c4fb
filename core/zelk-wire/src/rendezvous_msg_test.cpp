/*
 * Pins the rendezvous wire format to exact bytes and checks size, capacity and round trip for each
 * case. Other tests cover decode-side merging of repeated bodies, the last scalar winning, 32-bit
 * truncation of wide varints, and Endpoint's debug form.
 */
#include "zelk/wire/rendezvous_msg.hpp"

#include <gtest/gtest.h>

#include "zelk/wire/testing/bytes.hpp"

namespace zelk::net {
namespace {

using test::hex;

TEST(RendezvousMsg, EncodesToExactBytesAndDecodesBack) {
  struct Case {
    const char* name;
    RendezvousMsg msg;
    const char* bytes;
  };
  ConnectResponse with_endpoint;
  with_endpoint.peer_endpoint = Endpoint{};
  ConnectResponse with_relay;
  with_relay.relay = RelayHint{};
  Register negative_kind;
  negative_kind.kind = -1;
  ConnectRequest request{"ab", {1, 2}, {{"1.2.3.4", 80}, {}}};
  RegisterAck ack{"123456789", {}, true, ""};

  // The first byte is the body's key: (case number << 3) | 2, so 0x1a is Keepalive (3) and 0x2a is
  // ConnectResponse (5).
  const Case cases[] = {
      {"no body", {}, ""},
      {"keepalive 0", {Keepalive{0}}, "1a 00"},
      {"keepalive 5", {Keepalive{5}}, "1a 02 08 05"},
      {"refused connect, nothing optional", {ConnectResponse{}}, "2a 00"},
      {"present empty endpoint", {with_endpoint}, "2a 02 1a 00"},
      {"present empty relay", {with_relay}, "2a 02 2a 00"},
      {"negative int32 takes ten bytes", {negative_kind}, "0a 0b 20 ff ff ff ff ff ff ff ff ff 01"},
      {"empty hello", {RegisterHello{}}, "3a 00"},
      {"endpoints in list order", {request},
       "22 17 0a 02 61 62 12 02 01 02 1a 0b 0a 07 31 2e 32 2e 33 2e 34 10 50 1a 00"},
      {"bool written as 01", {ack}, "12 0d 0a 09 31 32 33 34 35 36 37 38 39 18 01"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes out = encode_rendezvous_msg(c.msg);
    EXPECT_EQ(test::to_hex(out), test::to_hex(hex(c.bytes)));
    EXPECT_EQ(out.size(), encoded_len(c.msg));
    // Checks that encode reserved exactly what it then wrote.
    EXPECT_EQ(out.capacity(), out.size());
    auto back = decode_rendezvous_msg(out);
    ASSERT_TRUE(back.has_value()) << back.error().message();
    EXPECT_EQ(*back, c.msg);
  }
}

TEST(RendezvousMsg, DecodingMergesRepeatedOccurrences) {
  // A second ConnectRequest merges into the first: present strings and bytes
  // replace, absent ones stay, endpoints append.
  ConnectRequest first{"host-1", {1}, {{"10.0.0.1", 1}}};
  ConnectRequest second{"", {2}, {{"10.0.0.2", 2}}};
  const RendezvousMsg m1{first}, m2{second};
  auto merged = decode_rendezvous_msg(test::concat({encode_rendezvous_msg(m1), encode_rendezvous_msg(m2)}));
  ASSERT_TRUE(merged.has_value());
  // target_id was empty in the second message and so not written, leaving "host-1"; viewer_pub_key
  // is replaced by {2}; endpoints append.
  EXPECT_EQ(merged->body, RendezvousMsg::Body(ConnectRequest{"host-1", {2}, {{"10.0.0.1", 1}, {"10.0.0.2", 2}}}));

  // Another member replaces the body.
  const RendezvousMsg ack{RegisterAck{"id", {}, true, ""}}, challenge{RegisterChallenge{{9, 9}}};
  auto replaced = decode_rendezvous_msg(test::concat({encode_rendezvous_msg(ack), encode_rendezvous_msg(challenge)}));
  ASSERT_TRUE(replaced.has_value());
  EXPECT_EQ(replaced->body, RendezvousMsg::Body(RegisterChallenge{{9, 9}}));

  // The optional endpoint merges field by field across occurrences.
  auto endpoint = decode_rendezvous_msg(hex("2a 0a 1a 03 0a 01 61 1a 03 10 90 03"));
  ASSERT_TRUE(endpoint.has_value());
  EXPECT_EQ(std::get<ConnectResponse>(endpoint->body).peer_endpoint, (Endpoint{"a", 400}));
}

TEST(RendezvousMsg, ScalarsTakeTheLastValueAndKeepTheLow32Bits) {
  struct Case {
    const char* name;
    const char* bytes;
    ConnectResponse want;
  };
  ConnectResponse port1;
  port1.peer_endpoint = Endpoint{"", 1};
  ConnectResponse ok_true;
  ok_true.ok = true;
  ConnectResponse last_error;
  last_error.error = "b";
  const Case cases[] = {
      // port arrives as 4294967297 = 2^32 + 1
      {"uint32 keeps low bits", "2a 08 1a 06 10 81 80 80 80 10", port1},
      {"bool is any non-zero varint", "2a 02 08 02", ok_true},
      {"last bool wins", "2a 04 08 01 08 00", ConnectResponse{}},
      {"last string wins", "2a 06 12 01 61 12 01 62", last_error},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto msg = decode_rendezvous_msg(hex(c.bytes));
    ASSERT_TRUE(msg.has_value()) << msg.error().message();
    EXPECT_EQ(msg->body, RendezvousMsg::Body(c.want));
  }
  // int32 keeps the low 32 bits as a signed value.
  auto kind = decode_rendezvous_msg(hex("0a 06 20 ff ff ff ff 0f"));
  ASSERT_TRUE(kind.has_value());
  EXPECT_EQ(std::get<Register>(kind->body).kind, -1);
}

TEST(RendezvousMsg, EndpointDebugFormNamesItsFields) {
  EXPECT_EQ(debug_string(Endpoint{"192.0.2.7", 4000}), R"(Endpoint { ip: "192.0.2.7", port: 4000 })");
}

}  // namespace
}  // namespace zelk::net
