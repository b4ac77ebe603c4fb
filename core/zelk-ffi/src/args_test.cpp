/*
 * Checks the argument decoding of args.cpp. It covers texts built with text_arg and
 * new_byte_buffer, the faults for malformed buffers and UTF-8, the quality index mapping, sink
 * port parsing and the permissions box. fault_of runs a callable and returns the Fault's text, or
 * "no fault".
 */
#include "args.hpp"

#include <cstring>

#include <gtest/gtest.h>

#include "ffi_testing.hpp"

namespace zelk::ffi {
namespace {

using testing::text_arg;

// Only Fault is caught; any other exception escapes and fails the test.
std::string fault_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const Fault& fault) {
    return fault.what();
  }
  return "no fault";
}

TEST(Args, TextsAreTakenOverAndChecked) {
  EXPECT_EQ(OwnedBuffer(text_arg("héllo")).text(), "héllo");
  auto* empty = new_byte_buffer(0);
  EXPECT_NE(empty->ptr, nullptr);
  // The marker buffer decodes to empty text, and adopting it frees only the record.
  EXPECT_EQ(OwnedBuffer(empty).text(), "");
  // A negative length asks for an empty buffer.
  auto* negative = new_byte_buffer(-5);
  EXPECT_EQ(negative->len, 0);
  // Adopted only so that the record is freed and the test leaks nothing.
  OwnedBuffer adopt_it(negative);
}

TEST(Args, BadTextArgumentsAreFaults) {
  struct Case {
    std::string name;
    std::string bytes;
  };
  for (const auto& c : std::vector<Case>{{"stray continuation", "a\x80"},
                                         {"cut sequence", "ab\xe2\x82"},
                                         {"overlong slash", "\xc0\xaf"},
                                         {"surrogate", "\xed\xa0\x80"},
                                         {"above U+10FFFF", "\xf4\x90\x80\x80"}}) {
    SCOPED_TRACE(c.name);
    // Only the message prefix is compared, because the offset and hex dump differ per case.
    EXPECT_TRUE(fault_of([&] { OwnedBuffer(text_arg(c.bytes)).text(); }).starts_with("text argument is not valid UTF-8"));
  }
  EXPECT_EQ(fault_of([] { OwnedBuffer(nullptr).text(); }), "null byte buffer passed as a text argument");
  auto* lying = new_byte_buffer(4);
  // The record still owns four data bytes, so the OwnedBuffer frees them even though text() faults
  // on the length.
  lying->len = -1;
  EXPECT_EQ(fault_of([&] { OwnedBuffer(lying).text(); }), "byte buffer with a negative length (-1)");
  // Built by hand, because new_byte_buffer never produces null data.
  auto* hollow = static_cast<zk_byte_buffer*>(std::malloc(sizeof(zk_byte_buffer)));
  *hollow = {nullptr, 3};
  EXPECT_EQ(fault_of([&] { OwnedBuffer(hollow).text(); }), "byte buffer of 3 bytes without data");
}

TEST(Args, QualityIndexesAreCheckedNeverClamped) {
  EXPECT_EQ(wire_quality(quality_from_index(0)), 1);
  EXPECT_EQ(wire_quality(quality_from_index(1)), 2);
  EXPECT_EQ(wire_quality(quality_from_index(2)), 3);
  EXPECT_EQ(fault_of([] { quality_from_index(3); }),
            "internal error: entered unreachable code: Invalid variant for FfiQuality: 3");
  EXPECT_EQ(fault_of([] { quality_from_index(-1); }),
            "internal error: entered unreachable code: Invalid variant for FfiQuality: -1");
}

TEST(Args, SinkPortsAreSignedDecimalNumbers) {
  EXPECT_EQ(parse_sink_port("42"), 42);
  EXPECT_EQ(parse_sink_port("+7"), 7);
  EXPECT_EQ(parse_sink_port("-9223372036854775808"), INT64_MIN);
  // "9223372036854775808" is one above INT64_MAX, so even with a valid sign and digits it is out
  // of range.
  for (const char* bad : {"", "-", "12a", " 12", "0x10", "9223372036854775808"}) {
    SCOPED_TRACE(bad);
    EXPECT_TRUE(fault_of([&] { parse_sink_port(bad); }).starts_with("event sink is not a port number"));
  }
}

TEST(Args, PermissionsAreReadFromTheBoxAndAMissingBoxIsAFault) {
  // calloc, so the bytes not set below read as false.
  auto* box = static_cast<std::uint8_t*>(std::calloc(5, 1));
  box[0] = 1;
  box[3] = 3;  // only the lowest bit counts
  box[4] = 2;
  auto flags = OwnedPermissions(box).flags();
  EXPECT_EQ(flags, (net::Permissions{.view = true, .control = false, .clipboard = false, .files = true, .audio = false}));
  EXPECT_EQ(fault_of([] { OwnedPermissions(nullptr).flags(); }), "null pointer passed as the permissions argument");
}

}  // namespace
}  // namespace zelk::ffi
