/*
 * Checks the trust file's text form from both sides. On the writing side it checks the exact
 * pretty layout and its round trip, and the refusal of text that is not UTF-8. On the reading side
 * it checks what is accepted (defaults, array forms, unknown keys and full integer ranges) and the
 * reason and line-and-column suffix of each rejection. It also checks that very deep nesting
 * neither crashes nor fails when ignored.
 */
#include "trust/trust_file.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace zelk::core {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

TEST(TrustFile, WritesTheExactLayout) {
  FileV1 file{1,
              {DevRec{"aa", "Anna's \"PC\" \xE2\x98\x83 \\", 1700000000, std::nullopt},
               DevRec{"bb", "Bob\tX\x01", 5, 1700000100}},
              {HostRec{"123 456 789", "cc", "Office", 42}},
              PairRec{"01234567", 1700000300, 3}};
  const char* expected = R"({
  "version": 1,
  "paired_devices": [
    {
      "pub_key": "aa",
      "name": "Anna's \"PC\" )"
                         "\xE2\x98\x83"
                         R"( \\",
      "paired_at": 1700000000,
      "last_seen": null
    },
    {
      "pub_key": "bb",
      "name": "Bob\tX\u0001",
      "paired_at": 5,
      "last_seen": 1700000100
    }
  ],
  "pinned_hosts": [
    {
      "device_id": "123 456 789",
      "pub_key": "cc",
      "name": "Office",
      "paired_at": 42
    }
  ],
  "pairing": {
    "code": "01234567",
    "expires_at": 1700000300,
    "attempts_left": 3
  }
})";
  EXPECT_EQ(encode_trust_file(file), std::string(expected));
  // Parsing the written text must give back the same records.
  EXPECT_EQ(parse_trust_file(expected), file);

  // Even an empty file writes every key, with empty arrays and a null pairing, and has no final
  // line break.
  EXPECT_EQ(encode_trust_file(FileV1{}), std::string(R"({
  "version": 0,
  "paired_devices": [],
  "pinned_hosts": [],
  "pairing": null
})"));
}

TEST(TrustFile, TextThatIsNotUtf8CannotBeEncoded) {
  FileV1 file;
  // 0xFF never occurs in UTF-8, so encoding must fail with a message that mentions UTF-8.
  file.pinned_hosts.push_back(HostRec{"id\xFF", "cc", "n", 1});
  auto bytes = encode_trust_file(file);
  ASSERT_FALSE(bytes);
  EXPECT_THAT(bytes.error().message(), HasSubstr("UTF-8"));
}

TEST(TrustFile, ReaderAcceptsDefaultsArrayFormsAndUnknownKeys) {
  struct Case {
    const char* text;
    FileV1 expected;
  };
  // Covers whitespace around the root, unknown keys with deep nesting, extra keys inside records
  // and a null last_seen. It also covers every record in array form, with and without last_seen, a
  // one-item root array, and the largest u64 and u32 values.
  const Case cases[] = {
      {"{}", FileV1{}},
      {" \n{ } \n", FileV1{}},
      {R"({"version": 7, "mine": {"deep": [[[[1]]]]}, "pairing": null})", FileV1{7, {}, {}, std::nullopt}},
      {R"({"paired_devices": [{"pub_key": "k", "name": "n", "paired_at": 3, "extra": true}]})",
       FileV1{0, {DevRec{"k", "n", 3, std::nullopt}}, {}, std::nullopt}},
      {R"({"paired_devices": [{"pub_key": "k", "name": "n", "paired_at": 3, "last_seen": null}]})",
       FileV1{0, {DevRec{"k", "n", 3, std::nullopt}}, {}, std::nullopt}},
      {R"([1, [["k", "n", 3], ["j", "m", 4, 9]], [["id", "k", "h", 5]], ["12345678", 10, 2]])",
       FileV1{1,
              {DevRec{"k", "n", 3, std::nullopt}, DevRec{"j", "m", 4, 9}},
              {HostRec{"id", "k", "h", 5}},
              PairRec{"12345678", 10, 2}}},
      {R"([2])", FileV1{2, {}, {}, std::nullopt}},
      {R"({"pairing": {"code": "c", "expires_at": 18446744073709551615, "attempts_left": 4294967295}})",
       FileV1{0, {}, {}, PairRec{"c", UINT64_MAX, UINT32_MAX}}},
  };
  for (const auto& c : cases) {
    auto parsed = parse_trust_file(c.text);
    ASSERT_TRUE(parsed) << c.text << ": " << parsed.error().message();
    EXPECT_EQ(*parsed, c.expected) << c.text;
  }
}

TEST(TrustFile, ReaderRejectsWithReasonAndPosition) {
  struct Case {
    const char* text;
    const char* reason;
  };
  // Each reason is matched as a substring. 1e3 is rejected as floating point even though its value
  // is whole.
  const Case cases[] = {
      {"", "unexpected end of input"},
      {"{} x", "syntax error"},
      {R"({"version": 1, "version": 1})", "duplicate field `version`"},
      {R"({"paired_devices": null})", "invalid type: null, expected a sequence"},
      {R"({"paired_devices": [5]})", "invalid type: integer `5`, expected struct DevRec"},
      {R"("text")", "expected struct FileV1"},
      {R"({"pinned_hosts": [{"device_id": "d", "pub_key": "k", "paired_at": 1}]})", "missing field `name`"},
      {R"({"paired_devices": [{"pub_key": "k", "name": "n", "paired_at": -1}]})",
       "invalid value: integer `-1`, expected u64"},
      {R"({"paired_devices": [{"pub_key": "k", "name": "n", "paired_at": 1.5}]})",
       "invalid type: floating point `1.5`, expected u64"},
      {R"({"paired_devices": [{"pub_key": "k", "name": "n", "paired_at": 1e3}]})", "floating point"},
      {R"({"paired_devices": [{"pub_key": 5, "name": "n", "paired_at": 1}]})", "expected a string"},
      {R"({"paired_devices": [{"pub_key": "k", "name": "n", "paired_at": 1, "last_seen": "x"}]})",
       "expected u64"},
      {R"({"pairing": {"code": "c", "expires_at": 1, "attempts_left": 4294967296}})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"version": 99999999999999999999999})", "expected u32"},
      {R"({"paired_devices": [["k", "n"]]})", "invalid length 2, expected struct DevRec with 4 elements"},
      {R"({"pinned_hosts": [["d", "k", "n"]]})", "expected struct HostRec with 4 elements"},
      {R"({"pairing": ["c", 1]})", "expected struct PairRec with 3 elements"},
      {R"({"paired_devices": [["k", "n", 1, 2, 3]]})", "invalid length 5, expected fewer elements in array"},
      {R"([1, [], [], null, 5])", "fewer elements"},
      {R"({"paired_devices": [{"pub_key": "k", "pub_key": "k", "name": "n", "paired_at": 1}]})",
       "duplicate field `pub_key`"},
      {R"({"paired_devices": [{"pub_key": [["deep"]], "name": "n", "paired_at": 1}]})",
       "invalid type: sequence, expected a string"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_trust_file(c.text);
    ASSERT_FALSE(parsed) << c.text;
    EXPECT_THAT(parsed.error().message(), HasSubstr(c.reason)) << c.text;
    // Every message, whether for a syntax or a schema error, must end with the position.
    EXPECT_THAT(parsed.error().message(), MatchesRegex(".* at line [0-9]+ column [0-9]+")) << c.text;
  }
}

TEST(TrustFile, ErrorPositionPointsAtTheFault) {
  auto parsed = parse_trust_file("{\n  \"version\": 1,\n  \"pairing\": 7\n}");
  ASSERT_FALSE(parsed);
  EXPECT_THAT(parsed.error().message(), EndsWith("expected struct PairRec at line 3 column 14"));
  parsed = parse_trust_file("{\n  \"version\": -1\n}");
  ASSERT_FALSE(parsed);
  EXPECT_THAT(parsed.error().message(), EndsWith("at line 2 column 15"));
}

TEST(TrustFile, HostileNestingDoesNotExhaustTheStack) {
  // Two hundred thousand brackets under an ignored key become a single empty shell, so the parse
  // succeeds. The unterminated form must fail with an error rather than crash.
  std::string deep = R"({"ignored": )" + std::string(200000, '[') + std::string(200000, ']') + "}";
  EXPECT_TRUE(parse_trust_file(deep));
  std::string unterminated = R"({"paired_devices": )" + std::string(200000, '[');
  EXPECT_FALSE(parse_trust_file(unterminated));
}

}  // namespace
}  // namespace zelk::core
