/*
 * Trims White_Space characters from UTF-8 text by decoding one code point at a time with ICU,
 * first from the front and then from the back, and returns a view into the same buffer.
 */
#include "text_utf8.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace zelk::agent {

std::string_view trim_unicode_space(std::string_view text) {
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  int32_t length = static_cast<int32_t>(text.size());
  int32_t start = 0;
  while (start < length) {
    int32_t next = start;
    UChar32 c;
    U8_NEXT(s, next, length, c);
    // An ill-formed byte sequence decodes to a negative value and stops the trim there, so those
    // bytes stay in the result.
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    start = next;
  }
  return trim_unicode_space_end(text.substr(static_cast<std::size_t>(start)));
}

std::string_view trim_unicode_space_end(std::string_view text) {
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  int32_t end = static_cast<int32_t>(text.size());
  while (end > 0) {
    int32_t prev = end;
    UChar32 c;
    U8_PREV(s, 0, prev, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    end = prev;
  }
  return text.substr(0, static_cast<std::size_t>(end));
}

}  // namespace zelk::agent
