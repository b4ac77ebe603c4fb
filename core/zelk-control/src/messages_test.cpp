/*
 * Tests message reading and writing from two sides. One side is a table of malformed texts, each
 * with the exact error message and the line and column where reading stopped. The other is round
 * trips that check the single written form produced from varied input. The error table runs as one
 * parameterized test, each case named by its name field. The round-trip tests read a text, write
 * the result back, and compare it with the expected normal form.
 */
#include "zelk/control/messages.hpp"

#include <string>

#include <gtest/gtest.h>

namespace zelk::control {
namespace {

// The head of a status reply up to its required arrays.
const std::string kStatusHead =
    R"({"reply":"status","version":"1","device_id":"d","public_key":"k","online":true,)";

// One malformed text and the full error message, position included, that it must produce.
struct BadText {
  const char* name;
  bool reply;  // read as a reply, else as a request
  std::string text;
  std::string error;
  // Makes gtest print the text of a failing case instead of the struct's raw bytes.
  friend void PrintTo(const BadText& c, std::ostream* os) { *os << c.text; }
};

class ReaderErrors : public ::testing::TestWithParam<BadText> {};

TEST_P(ReaderErrors, NameTheProblemAndWhereReadingStopped) {
  const BadText& c = GetParam();
  // Each case is expected to fail. Only the message text, including its line and column, is
  // compared.
  std::string error = c.reply ? read_reply(c.text).error().message() : read_request(c.text).error().message();
  EXPECT_EQ(error, c.error) << c.text;
}

// Columns count the bytes on the line up to where reading stopped, including a byte that was read
// and rejected. An empty text stops at column 0, and the stray x after a 16-byte object at 17.
// Member errors follow Decoder's placement: after a scalar, at the start of an object or array,
// after the object lacking a member. SeqPastU64 and PairedAtPastI64 are one past the largest u64
// and i64. DeepNesting stops at column 147, well before its 200 brackets end, so the depth limit
// ends the read.
const BadText kBadTexts[] = {
    {"Empty", false, "", "EOF while parsing a value at line 1 column 0"},
    {"OnlySpace", true, "  ", "EOF while parsing a value at line 1 column 2"},
    {"TrailingCharacters", false, R"({"cmd":"status"}x)", "trailing characters at line 1 column 17"},
    {"SecondObject", false, R"({"cmd":"status"} {})", "trailing characters at line 1 column 18"},
    {"CutShort", false, R"({"cmd":"status")", "EOF while parsing an object at line 1 column 15"},
    {"CutInString", true, R"({"reply":"do)", "EOF while parsing a string at line 1 column 12"},
    {"NoTag", false, R"({"key":"ab"})", "missing field `cmd` at line 1 column 12"},
    {"NoReplyTag", true, R"({ })", "missing field `reply` at line 1 column 3"},
    {"TwoTags", false, R"({"cmd":"status","cmd":"status"})", "duplicate field `cmd` at line 1 column 21"},
    {"TwoTagsSpaced", false, R"({"cmd":"status", "cmd" : "status"})", "duplicate field `cmd` at line 1 column 23"},
    {"TagInOtherCase", false, R"({"cmd":"Status"})",
     "unknown variant `Status`, expected one of `status`, `start_pairing`, `cancel_pairing`, `unpair`, "
     "`set_password`, `disconnect` at line 1 column 15"},
    {"UnknownReply", true, R"({"reply":"ok"})",
     "unknown variant `ok`, expected one of `status`, `code`, `done`, `error` at line 1 column 13"},
    {"TagNotText", false, R"({"cmd":5})", "invalid type: integer `5`, expected variant identifier at line 1 column 8"},
    {"TagIsObject", false, R"({"cmd":{}})", "invalid type: map, expected variant identifier at line 1 column 7"},
    {"NotAnObject", false, R"("status")",
     "invalid type: string \"status\", expected internally tagged enum Request at line 1 column 8"},
    {"Null", true, "null", "invalid type: null, expected internally tagged enum Reply at line 1 column 4"},
    {"Array", false, R"(["status"])", "invalid type: sequence, expected internally tagged enum Request at line 1 column 1"},
    {"UnpairWithoutKey", false, R"({"cmd":"unpair"})", "missing field `key` at line 1 column 16"},
    {"KeyNotText", false, R"({"cmd":"unpair","key":5})", "invalid type: integer `5`, expected a string at line 1 column 23"},
    {"KeyIsNull", false, R"({"cmd":"unpair","key":null})", "invalid type: null, expected a string at line 1 column 26"},
    {"TwoPasswords", false, R"({"cmd":"set_password","password":"a","password":"b"})",
     "duplicate field `password` at line 1 column 47"},
    {"LinesCount", false, "{\n\"cmd\":\"unpair\"\n}", "missing field `key` at line 3 column 1"},
    {"DoneWithoutChanged", true, R"({"reply":"done"})", "missing field `changed` at line 1 column 16"},
    {"ChangedNotBoolean", true, R"({"reply":"done","changed":"yes"})",
     "invalid type: string \"yes\", expected a boolean at line 1 column 31"},
    {"TwoChanged", true, R"({"reply":"done","changed":true,"changed":false})",
     "duplicate field `changed` at line 1 column 40"},
    {"ErrorWithoutMessage", true, R"({"reply":"error"})", "missing field `message` at line 1 column 17"},
    {"ExpiryWithFraction", true, R"({"reply":"code","code":"12345678","expires_at":1.5})",
     "invalid type: floating point `1.5`, expected i64 at line 1 column 50"},
    {"ExpiryWithExponent", true, R"({"reply":"code","code":"12345678","expires_at":1e3})",
     "invalid type: floating point `1000.0`, expected i64 at line 1 column 50"},
    {"CodeWithoutExpiry", true, R"({"reply":"code","code":"12345678"})", "missing field `expires_at` at line 1 column 34"},
    {"StatusWithoutPaired", true, kStatusHead + R"("events":[]})", "missing field `paired` at line 1 column 91"},
    {"UnknownEventKind", true, kStatusHead + R"("paired":[],"events":[{"seq":1,"kind":"other","text":"t"}]})",
     "unknown variant `other`, expected `paired` or `alert` at line 1 column 124"},
    {"EventKindNotText", true, kStatusHead + R"("paired":[],"events":[{"seq":1,"kind":2,"text":"t"}]})",
     "invalid type: integer `2`, expected string or map at line 1 column 118"},
    {"NegativeSeq", true, kStatusHead + R"("paired":[],"events":[{"seq":-1,"kind":"alert","text":"t"}]})",
     "invalid value: integer `-1`, expected u64 at line 1 column 110"},
    {"SeqPastU64", true, kStatusHead + R"("paired":[],"events":[{"seq":18446744073709551616,"kind":"alert","text":"t"}]})",
     "invalid value: integer `18446744073709551616`, expected u64 at line 1 column 128"},
    {"PairingNotAnObject", true, kStatusHead + R"("pairing":"x","paired":[],"events":[]})",
     "invalid type: string \"x\", expected struct Code at line 1 column 92"},
    {"PairedNotAList", true, kStatusHead + R"("paired":{},"events":[]})",
     "invalid type: map, expected a sequence at line 1 column 88"},
    {"DeviceNotAnObject", true, kStatusHead + R"("paired":[1],"events":[]})",
     "invalid type: integer `1`, expected struct Device at line 1 column 90"},
    {"EventNotAnObject", true, kStatusHead + R"("paired":[],"events":[true]})",
     "invalid type: boolean `true`, expected struct Event at line 1 column 105"},
    {"PairedAtPastI64", true,
     kStatusHead + R"("paired":[{"key":"k","name":"n","paired_at":9223372036854775808}],"events":[]})",
     "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 142"},
    {"DeviceWithoutPairedAt", true, kStatusHead + R"("paired":[{"key":"k","name":"n"}],"events":[]})",
     "missing field `paired_at` at line 1 column 111"},
    {"MemberErrorBeforeTrailingText", false, R"({"cmd":"unpair"} x)", "missing field `key` at line 1 column 16"},
    {"TagErrorBeforeLaterSyntax", false, R"({"cmd":"nope",)",
     "unknown variant `nope`, expected one of `status`, `start_pairing`, `cancel_pairing`, `unpair`, "
     "`set_password`, `disconnect` at line 1 column 13"},
    {"BadLiteral", false, R"({"cmd":"status","x":nul})", "expected ident at line 1 column 24"},
    {"BadValue", false, R"({"cmd":"status","x":?})", "expected value at line 1 column 21"},
    {"MissingColon", false, R"({"cmd" "status"})", "expected `:` at line 1 column 8"},
    {"TrailingComma", false, R"({"cmd":"status",})", "trailing comma at line 1 column 17"},
    {"ControlCharacterInText", false, "{\"cmd\":\"sta\ttus\"}",
     "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 12"},
    {"BrokenUtf8InText", false, "{\"cmd\":\"st\xff\"}", "invalid unicode code point at line 1 column 12"},
    {"OverlongUtf8InText", false, "{\"cmd\":\"st\xc0\xaf\"}", "invalid unicode code point at line 1 column 13"},
    {"SurrogateInText", false, "{\"cmd\":\"st\xed\xa0\x80\"}", "invalid unicode code point at line 1 column 14"},
    {"AboveUnicodeInText", false, "{\"cmd\":\"st\xf4\x90\x80\x80\"}",
     "invalid unicode code point at line 1 column 15"},
    {"CutOffUtf8InText", false, "{\"cmd\":\"st\xe2\x82\"}", "invalid unicode code point at line 1 column 13"},
    {"DeepNesting", false, R"({"cmd":"status","x":)" + std::string(200, '['),
     "recursion limit exceeded at line 1 column 147"},
};

// The name field becomes the test name, so each name must be unique and a valid gtest identifier.
INSTANTIATE_TEST_SUITE_P(Cases, ReaderErrors, ::testing::ValuesIn(kBadTexts),
                         [](const auto& info) { return std::string(info.param.name); });

// Shows that a read request has one written form: extra members are dropped, member order and
// spacing are fixed, and a trailing CRLF is accepted.
TEST(Messages, RequestsAreWrittenInTheirOneForm) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {R"({"cmd":"status","extra":{"a":[1,2]}})", R"({"cmd":"status"})"},
      {R"({"key":"ab","cmd":"unpair"})", R"({"cmd":"unpair","key":"ab"})"},
      {R"( { "cmd" : "set_password" , "password" : " p w " } )", R"({"cmd":"set_password","password":" p w "})"},
      {R"({"cmd":"start_pairing"})", R"({"cmd":"start_pairing"})"},
      {R"({"cmd":"cancel_pairing","key":7})", R"({"cmd":"cancel_pairing"})"},
      {"{\"cmd\":\"disconnect\"}\r\n", R"({"cmd":"disconnect"})"},
  };
  for (const auto& c : cases) {
    auto request = read_request(c.in);
    // A failed read prints its error message, so a case that stops parsing shows why.
    ASSERT_TRUE(request) << c.in << ": " << request.error().message();
    // Comparing the written text covers both the decoded payload and the fixed member order.
    EXPECT_EQ(write_request(*request), c.out);
  }
}

// Device members come in any order and unknown ones such as colour and later are dropped. A
// missing or null last_seen, connected or pairing is written as null, and -0 comes out as 0. The
// largest u64 seq, negative times and empty strings survive unchanged.
TEST(Messages, RepliesDropUnknownMembersAndSpellOutAbsentOnes) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {kStatusHead + R"("paired":[{"name":"n","key":"k","paired_at":5,"colour":"red"},)"
                     R"({"key":"j","name":"m","paired_at":6,"last_seen":null},)"
                     R"({"last_seen":-7,"key":"i","name":"l","paired_at":-0}],"events":[],"later":1})",
       R"({"reply":"status","version":"1","device_id":"d","public_key":"k","online":true,"connected":null,)"
       R"("pairing":null,"paired":[{"key":"k","name":"n","paired_at":5,"last_seen":null},)"
       R"({"key":"j","name":"m","paired_at":6,"last_seen":null},{"key":"i","name":"l","paired_at":0,"last_seen":-7}],)"
       R"("events":[]})"},
      {R"({"events":[{"text":"t","kind":"alert","seq":18446744073709551615}],"paired":[],"reply":"status",)"
       R"("online":false,"public_key":"","device_id":"","version":"0.1.0","connected":"Laptop",)"
       R"("pairing":{"expires_at":-5,"code":"01234567"}})",
       R"({"reply":"status","version":"0.1.0","device_id":"","public_key":"","online":false,"connected":"Laptop",)"
       R"("pairing":{"code":"01234567","expires_at":-5},"paired":[],)"
       R"("events":[{"seq":18446744073709551615,"kind":"alert","text":"t"}]})"},
      {R"({"reply":"code","code":"12345678","expires_at":1700000000})",
       R"({"reply":"code","code":"12345678","expires_at":1700000000})"},
      {R"({"changed":false,"reply":"done"})", R"({"reply":"done","changed":false})"},
      {R"({"reply":"error","message":"not a device key","code":3})", R"({"reply":"error","message":"not a device key"})"},
  };
  for (const auto& c : cases) {
    auto reply = read_reply(c.in);
    ASSERT_TRUE(reply) << c.in << ": " << reply.error().message();
    // The expected text lists members in writer order, whatever order the input used.
    EXPECT_EQ(write_reply(*reply), c.out);
  }
}

TEST(Messages, TextIsEscapedOnlyWhereJsonNeedsIt) {
  // Mixes every byte class put_string treats differently: quote, backslash, the short escapes,
  // other control bytes, DEL, a two-byte UTF-8 character and a slash.
  std::string text = "a\"b\\c\td\x01\x1f\x7f\xc3\xa9/\b\f\n\r";
  std::string written = write_reply(ErrorReply{text});
  EXPECT_EQ(written, "{\"reply\":\"error\",\"message\":\"a\\\"b\\\\c\\td\\u0001\\u001f\x7f\xc3\xa9/\\b\\f\\n\\r\"}");
  auto back = read_reply(written);
  ASSERT_TRUE(back);
  // Reading the written text back must give the original bytes exactly.
  EXPECT_EQ(std::get<ErrorReply>(*back).message, text);

  // Escapes the writer never produces still read as their characters.
  auto escaped = read_request(R"({"cmd":"set_password","password":"\u00e9\ud83d\ude00\/"})");
  ASSERT_TRUE(escaped);
  EXPECT_EQ(std::get<SetPasswordRequest>(*escaped).password, "\xc3\xa9\xf0\x9f\x98\x80/");
}

}  // namespace
}  // namespace zelk::control
