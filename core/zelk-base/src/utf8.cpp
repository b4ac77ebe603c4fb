/*
 * Decodes, encodes and validates UTF-8 through ICU's U8 macros. decode_utf8 reads one well-formed
 * sequence, and utf8_error reuses it to find the first bad offset.
 */
#include "zelk/base/utf8.hpp"

#include <algorithm>

#include <unicode/utf8.h>

namespace zelk {

std::optional<Utf8CodePoint> decode_utf8(std::span<const std::uint8_t> bytes, std::size_t at) {
  if (at >= bytes.size()) return std::nullopt;
  // A sequence is at most four bytes: ICU's int32_t offsets never see more.
  const auto length = static_cast<std::int32_t>(std::min<std::size_t>(bytes.size() - at, U8_MAX_LENGTH));
  const std::uint8_t* s = bytes.data() + at;
  std::int32_t i = 0;
  UChar32 c = 0;
  // Advances i past the bytes read. c is set negative for overlong, surrogate, out-of-range or
  // cut-off sequences.
  U8_NEXT(s, i, length, c);
  if (c < 0) return std::nullopt;
  return Utf8CodePoint{static_cast<char32_t>(c), static_cast<std::size_t>(i)};
}

void append_utf8(std::string& out, char32_t cp) {
  std::uint8_t buf[U8_MAX_LENGTH];
  std::int32_t n = 0;
  // Does no checking, so cp must be a valid scalar value.
  U8_APPEND_UNSAFE(buf, n, cp);
  out.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n));
}

std::optional<std::size_t> utf8_error(std::span<const std::uint8_t> bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    // ASCII bytes skip decoding.
    if (U8_IS_SINGLE(bytes[i])) {
      ++i;
      continue;
    }
    const auto cp = decode_utf8(bytes, i);
    // Reports where the bad sequence starts, e.g. "68 c3" gives 1.
    if (!cp) return i;
    i += cp->length;
  }
  return std::nullopt;
}

}  // namespace zelk
