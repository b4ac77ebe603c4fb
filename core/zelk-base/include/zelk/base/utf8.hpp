#pragma once
// The one check of the whole system for well-formed UTF-8: no overlong forms,
// no UTF-16 surrogates, nothing above U+10FFFF, no sequence cut off. Each
// caller keeps its own words for what it refuses, and its own way past a bad
// byte. ICU's UTF-8 macros do the decoding.
//
// THREADING: pure functions.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace zelk {

// The offset of the first byte of the first sequence that is not well-formed
// UTF-8, or nullopt when every byte is.
std::optional<std::size_t> utf8_error(std::span<const std::uint8_t> bytes);

inline bool is_utf8(std::span<const std::uint8_t> bytes) { return !utf8_error(bytes).has_value(); }

inline bool is_utf8(std::string_view text) {
  return is_utf8(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// A code point read from UTF-8, and how many bytes its sequence took.
struct Utf8CodePoint {
  char32_t value = 0;
  std::size_t length = 0;

  friend bool operator==(const Utf8CodePoint&, const Utf8CodePoint&) = default;
};

// The code point whose well-formed sequence starts at `at`; nullopt when none
// does (a bad or cut-off sequence, a continuation byte, or `at` at the end).
std::optional<Utf8CodePoint> decode_utf8(std::span<const std::uint8_t> bytes, std::size_t at);

inline std::optional<Utf8CodePoint> decode_utf8(std::string_view text, std::size_t at) {
  return decode_utf8(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), at);
}

// Appends the UTF-8 form of `cp`, a Unicode scalar value (at most U+10FFFF,
// not a surrogate).
void append_utf8(std::string& out, char32_t cp);

}  // namespace zelk
