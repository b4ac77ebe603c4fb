#include "zelk/base/utf8.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace zelk {
namespace utf8_test {

std::vector<std::uint8_t> from_hex(std::string_view text) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i < text.size(); i += 3) {
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

// Every boundary of the well-formed table, each refused form, and where the
// first bad sequence starts (what a caller shows next to its own error text).
TEST(Utf8, RefusesOverlongSurrogateAndTruncatedFormsAtTheirFirstByte) {
  struct Case {
    const char* bytes;
    std::optional<std::size_t> error;
  };
  const Case cases[] = {
      {"", std::nullopt},
      {"68 69", std::nullopt},
      {"00", std::nullopt},                    // NUL is well-formed
      {"c2 80", std::nullopt},                 // U+0080
      {"c3 a9", std::nullopt},                 // é
      {"e0 a0 80", std::nullopt},              // U+0800
      {"e2 82 ac", std::nullopt},              // €
      {"ed 9f bf", std::nullopt},              // U+D7FF, just below the surrogates
      {"ee 80 80", std::nullopt},              // U+E000, just above them
      {"ef bf bf", std::nullopt},              // U+FFFF
      {"f0 90 80 80", std::nullopt},           // U+10000
      {"f0 9f 98 80", std::nullopt},           // U+1F600
      {"f4 8f bf bf", std::nullopt},           // U+10FFFF
      {"ff", 0},
      {"80", 0},                               // lone continuation byte
      {"c0 80", 0},                            // overlong NUL
      {"c1 bf", 0},                            // overlong
      {"e0 80 80", 0},                         // overlong
      {"e0 9f bf", 0},                         // overlong
      {"f0 80 80 80", 0},                      // overlong
      {"f0 8f bf bf", 0},                      // overlong
      {"ed a0 80", 0},                         // UTF-16 surrogate
      {"ed bf bf", 0},                         // UTF-16 surrogate
      {"f4 90 80 80", 0},                      // above U+10FFFF
      {"f5 80 80 80", 0},
      {"f8 88 80 80 80", 0},                   // five-byte form
      {"e2 82", 0},                            // cut off
      {"e2 28 a1", 0},                         // bad continuation
      {"f0 9f 98 28", 0},                      // bad last continuation
      {"68 c3", 1},
      {"68 69 c3 a9 e2 82 ac 80 41", 7},       // after valid sequences of each length
      {"41 f0 9f 98 80 ed a0 80", 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    const auto bytes = from_hex(c.bytes);
    EXPECT_EQ(utf8_error(bytes), c.error);
    EXPECT_EQ(is_utf8(bytes), !c.error.has_value());
    EXPECT_EQ(is_utf8(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size())),
              !c.error.has_value());
  }
}

// The code point at an offset, as the callers that go byte by byte read it:
// nothing where no well-formed sequence starts, whatever follows.
TEST(Utf8, DecodesTheSequenceAtAnOffsetOrNothing) {
  struct Case {
    const char* bytes;
    std::size_t at;
    std::optional<Utf8CodePoint> decoded;
  };
  const Case cases[] = {
      {"41", 0, Utf8CodePoint{U'A', 1}},
      {"00", 0, Utf8CodePoint{0, 1}},
      {"c2 80", 0, Utf8CodePoint{0x80, 2}},
      {"68 c3 a9 21", 1, Utf8CodePoint{0xE9, 2}},
      {"e0 a0 80", 0, Utf8CodePoint{0x800, 3}},
      {"ed 9f bf", 0, Utf8CodePoint{0xD7FF, 3}},
      {"ef bf bf", 0, Utf8CodePoint{0xFFFF, 3}},
      {"f0 90 80 80", 0, Utf8CodePoint{0x10000, 4}},
      {"f4 8f bf bf 41", 0, Utf8CodePoint{0x10FFFF, 4}},
      {"41", 1, std::nullopt},             // at the end
      {"", 0, std::nullopt},
      {"e2 82 ac", 1, std::nullopt},       // inside a sequence
      {"c0 af", 0, std::nullopt},          // overlong
      {"e0 9f bf", 0, std::nullopt},       // overlong
      {"f0 8f bf bf", 0, std::nullopt},    // overlong
      {"ed a0 80", 0, std::nullopt},       // UTF-16 surrogate
      {"f4 90 80 80", 0, std::nullopt},    // above U+10FFFF
      {"f8 88 80 80 80", 0, std::nullopt},
      {"41 e2 82", 1, std::nullopt},       // cut off by the end
      {"e2 82 41", 0, std::nullopt},       // cut off by another character
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.bytes << " at " << c.at);
    const auto bytes = from_hex(c.bytes);
    EXPECT_EQ(decode_utf8(bytes, c.at), c.decoded);
    const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    EXPECT_EQ(decode_utf8(text, c.at), c.decoded);
    if (!c.decoded) continue;
    std::string encoded;
    append_utf8(encoded, c.decoded->value);
    EXPECT_EQ(encoded, text.substr(c.at, c.decoded->length));
  }
}

}  // namespace utf8_test
}  // namespace zelk
