/*
 * Tests the wire layer through Writer, Reader and the rendezvous decoder. It covers varints of
 * every length, malformed keys, unknown fields of each wire type at both levels, and the nesting
 * budget that members and groups share. It also checks the kind and context chain of each refused
 * message, down to the error text.
 */
#include "zelk/wire/wire.hpp"

#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "zelk/wire/testing/bytes.hpp"
#include "zelk/wire/rendezvous_msg.hpp"

namespace zelk::net {
namespace {

using test::hex;
using Kind = DecodeError::Kind;

// 16383 is the largest two-byte value, and 2^63 is the smallest that needs ten bytes.
TEST(Wire, VarintsEncodeInTheFewestBytesAndReadBack) {
  struct Case {
    std::uint64_t value;
    const char* bytes;
  };
  const Case cases[] = {
      {0, "00"},
      {1, "01"},
      {127, "7f"},
      {128, "80 01"},
      {300, "ac 02"},
      {16383, "ff 7f"},
      {16384, "80 80 01"},
      {0xFFFFFFFFu, "ff ff ff ff 0f"},
      {std::uint64_t{1} << 63, "80 80 80 80 80 80 80 80 80 01"},
      {std::numeric_limits<std::uint64_t>::max(), "ff ff ff ff ff ff ff ff ff 01"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    Bytes out;
    wire::Writer(out).varint(c.value);
    EXPECT_EQ(test::to_hex(out), test::to_hex(hex(c.bytes)));
    EXPECT_EQ(wire::varint_size(c.value), out.size());
    wire::Reader r(out);
    auto back = r.varint();
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, c.value);
    EXPECT_EQ(r.pos(), out.size());
  }
}

TEST(Wire, MalformedKeysAreRefusedByKind) {
  struct Case {
    const char* name;
    const char* bytes;
    Kind kind;
  };
  // 80 80 80 80 10 decodes to 2^32, one past the 32-bit limit. 0e and 0f carry wire types 6 and 7,
  // and 02 is field 0.
  const Case cases[] = {
      {"empty input", "", Kind::InvalidVarint},
      {"cut off varint", "80 80", Kind::InvalidVarint},
      {"eleven bytes", "80 80 80 80 80 80 80 80 80 80 01", Kind::InvalidVarint},
      {"tenth byte beyond 64 bits", "ff ff ff ff ff ff ff ff ff 02", Kind::InvalidVarint},
      {"key above 32 bits", "80 80 80 80 10", Kind::KeyTooLarge},
      {"wire type 6", "0e", Kind::WireTypeTooLarge},
      {"wire type 7", "0f", Kind::WireTypeTooLarge},
      {"field number 0", "02", Kind::FieldNumberZero},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes in = hex(c.bytes);
    wire::Reader r(in);
    auto key = r.key();
    ASSERT_FALSE(key.has_value());
    EXPECT_EQ(key.error().kind, c.kind);
  }
  const Bytes largest = hex("f8 ff ff ff 0f");  // field 2^29-1, varint: still a valid key
  wire::Reader r(largest);
  auto key = r.key();
  ASSERT_TRUE(key.has_value());
  EXPECT_EQ(key->field, (1u << 29) - 1);
}

// Unknown fields of every wire type, at the top level and inside a member,
// are skipped and the known ones still decode.
TEST(Wire, UnknownFieldsOfEveryWireTypeAreSkippedAtEveryLevel) {
  // Keys above 127 take two bytes: c1 0c = 65 + 12·128, which is field 200, wire type 1. The group
  // holds a nested group of field 11 that must be skipped too.
  const Bytes unknown = hex(
      "48 96 01"                    // field 9 varint
      "c1 0c 01 02 03 04 05 06 07 08"  // field 200 fixed64
      "c2 0c 03 61 62 63"           // field 200 length-delimited
      "cb 0c 08 01 5b 10 02 5c cc 0c"  // field 201 group holding a varint and a nested group
      "cd 0c 01 02 03 04");         // field 201 fixed32
  Bytes keepalive = test::concat({unknown, hex("08 05"), unknown});
  // 1a is field 3, the Keepalive member, whose first field is set to 5 between the unknown fields.
  Bytes in = test::concat({unknown, hex("1a"), test::len_prefixed(keepalive), unknown});
  auto msg = decode_rendezvous_msg(in);
  ASSERT_TRUE(msg.has_value()) << msg.error().message();
  EXPECT_EQ(msg->body, RendezvousMsg::Body(Keepalive{5}));
}

// 4b opens and 4c closes a group of field 9, so the groups close in reverse order.
Bytes nested_groups(int depth) {
  Bytes out;
  for (int i = 0; i < depth; ++i) out.push_back(0x4b);  // start group, field 9
  for (int i = 0; i < depth; ++i) out.push_back(0x4c);  // end group, field 9
  return out;
}

// At the top level 100 groups fit. Inside member field 7 (3a) only 99 fit, because the member uses
// one level.
TEST(Wire, NestingBudgetCountsMessagesAndGroups) {
  // 100 levels of groups fit at the top level; one more does not.
  EXPECT_TRUE(decode_rendezvous_msg(nested_groups(100)).has_value());
  auto deep = decode_rendezvous_msg(nested_groups(101));
  ASSERT_FALSE(deep.has_value());
  EXPECT_EQ(deep.error().kind, Kind::RecursionLimit);

  // Inside a body member the member itself has used one level.
  auto in_member = [](int depth) {
    return test::concat({hex("3a"), test::len_prefixed(nested_groups(depth))});
  };
  EXPECT_TRUE(decode_rendezvous_msg(in_member(99)).has_value());
  auto too_deep = decode_rendezvous_msg(in_member(100));
  ASSERT_FALSE(too_deep.has_value());
  EXPECT_EQ(too_deep.error().kind, Kind::RecursionLimit);
  EXPECT_EQ(too_deep.error().context, (std::vector<DecodeError::Context>{{"RendezvousMsg", "body"}}));
}

TEST(Wire, MalformedMessagesNameTheFailureAndWhereItHappened) {
  using Ctx = std::vector<DecodeError::Context>;
  struct Case {
    const char* name;
    const char* bytes;
    Kind kind;
    Ctx context;
  };
  const Ctx body{{"RendezvousMsg", "body"}};
  // In the overrun case, peer_endpoint's two bytes 10 80 start a varint that continues past that
  // record. With 80 80 80 80 10 no field has been read, so the context stops at the member. 4b 54
  // opens field 9 and closes field 10.
  const Case cases[] = {
      {"member length past the input", "2a 05 0a 01", Kind::Truncated, body},
      {"string length past the input", "22 03 0a 05 61", Kind::Truncated, {{"ConnectRequest", "target_id"}, {"RendezvousMsg", "body"}}},
      {"field runs past its record", "2a 05 1a 02 10 80 01", Kind::RecordOverrun, {{"ConnectResponse", "peer_endpoint"}, {"RendezvousMsg", "body"}}},
      {"known field with another wire type", "1a 02 0a 00", Kind::WireTypeMismatch, {{"Keepalive", "seq"}, {"RendezvousMsg", "body"}}},
      {"member with varint wire type", "1a 00 18 01", Kind::WireTypeMismatch, body},
      {"value cut off by the end", "1a 01 08", Kind::InvalidVarint, {{"Keepalive", "seq"}, {"RendezvousMsg", "body"}}},
      {"key above 32 bits inside a member", "1a 05 80 80 80 80 10", Kind::KeyTooLarge, body},
      {"wire type 7", "0f", Kind::WireTypeTooLarge, {}},
      {"field number 0", "02 00", Kind::FieldNumberZero, {}},
      {"group end without start", "4c", Kind::UnexpectedEndGroup, {}},
      {"group ended by another field", "4b 54", Kind::UnexpectedEndGroup, {}},
      {"group never ended", "4b 48 01", Kind::Truncated, {}},
      {"fixed64 cut off", "49 01 02", Kind::Truncated, {}},
      {"fixed32 cut off", "4d 01", Kind::Truncated, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto msg = decode_rendezvous_msg(hex(c.bytes));
    ASSERT_FALSE(msg.has_value());
    EXPECT_EQ(msg.error().kind, c.kind);
    EXPECT_EQ(msg.error().context, c.context);
  }
}

// A fixed prefix comes first, then each context as Type.field from innermost outward, then the
// kind's wording.
TEST(Wire, DecodeErrorTextListsContextInnermostFirst) {
  // An Endpoint.ip that is not UTF-8, inside ConnectResponse.peer_endpoint.
  auto msg = decode_rendezvous_msg(hex("2a 05 1a 03 0a 01 ff"));
  ASSERT_FALSE(msg.has_value());
  EXPECT_EQ(msg.error().message(),
            "failed to decode protobuf message: Endpoint.ip: ConnectResponse.peer_endpoint: RendezvousMsg.body: "
            "string is not valid UTF-8");
}

}  // namespace
}  // namespace zelk::net
