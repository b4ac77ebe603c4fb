#pragma once
// Unicode text helpers of the agent over UTF-8: validity (zelk-base's check),
// White_Space trimming and removal, full lower-case mapping (ICU underneath).
//
// THREADING: pure functions.

#include <string>
#include <string_view>

#include "zelk/base/utf8.hpp"

namespace zelk::agent {

// Well-formed UTF-8, by the check every part of the system shares.
inline bool valid_utf8(std::string_view text) { return zelk::is_utf8(text); }
// Removes characters with the White_Space property from both ends. The text
// must be valid UTF-8.
std::string_view trim_unicode_space(std::string_view text);
// Removes trailing White_Space characters (the line end included).
std::string_view trim_unicode_space_end(std::string_view text);

}  // namespace zelk::agent
