/*
 * Tests the relay admission decoder against the encoder's own output with its four-byte prefix
 * removed, then against a table of hand-built bodies: skipped fields, last occurrence winning, and
 * inputs that must be refused with a nonempty error message.
 */
#include "zelk/wire/relay_admission.hpp"

#include <gtest/gtest.h>

namespace zelk::net {
namespace {

// Drops the four length bytes so the decoder gets only the body, as it expects.
std::vector<std::uint8_t> body_of(const RelayHint& hint) {
  auto framed = encode_relay_admission(hint);
  return {framed.begin() + 4, framed.end()};
}

TEST(RelayAdmission, DecodesWhatTheEngineSends) {
  RelayHint hint{"relay.example:7701", {0xde, 0xad, 0xbe, 0xef}, "abc123"};
  auto decoded = decode_relay_admission(body_of(hint));
  ASSERT_TRUE(decoded) << decoded.error().message();
  EXPECT_EQ(decoded->token, hint.token);
  EXPECT_EQ(decoded->session_key, hint.session_key);
}

struct BodyCase {
  std::string name;
  std::vector<std::uint8_t> body;
  bool ok;
  std::vector<std::uint8_t> token;
  std::string key;

  // Makes gtest name each parameterized case by its name instead of dumping its bytes.
  friend void PrintTo(const BodyCase& c, std::ostream* os) { *os << c.name; }
};

class RelayAdmissionBodies : public ::testing::TestWithParam<BodyCase> {};

TEST_P(RelayAdmissionBodies, DecodeOrRefuse) {
  const auto& c = GetParam();
  auto decoded = decode_relay_admission(c.body);
  ASSERT_EQ(decoded.has_value(), c.ok) << (decoded ? "" : decoded.error().message());
  if (!c.ok) {
    EXPECT_FALSE(decoded.error().message().empty());
    return;
  }
  EXPECT_EQ(decoded->token, c.token);
  EXPECT_EQ(decoded->session_key, c.key);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RelayAdmissionBodies,
    ::testing::Values(
        BodyCase{"Empty", {}, true, {}, ""},
        // relay_addr (field 1) and an unknown varint field 9 are skipped.
        BodyCase{"SkipsAddressAndUnknownFields",
                 {0x0A, 0x01, 'x', 0x48, 0x05, 0x12, 0x02, 7, 8, 0x1A, 0x01, 'k'}, true, {7, 8}, "k"},
        BodyCase{"LastTokenWins", {0x12, 0x01, 1, 0x12, 0x01, 2}, true, {2}, ""},
        BodyCase{"TokenAsVarint", {0x10, 0x01}, false, {}, ""},
        BodyCase{"LengthPastTheEnd", {0x12, 0x05, 1, 2}, false, {}, ""},
        BodyCase{"KeyNotUtf8", {0x1A, 0x02, 0xC3, 0x28}, false, {}, ""},
        BodyCase{"CutVarint", {0x12}, false, {}, ""},
        BodyCase{"FieldZero", {0x02, 0x00}, false, {}, ""}));

}  // namespace
}  // namespace zelk::net
