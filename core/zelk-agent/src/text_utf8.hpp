#pragma once
// Unicode text helpers of the agent over UTF-8 (ICU underneath): validity,
// White_Space trimming and removal, full lower-case mapping.
//
// THREADING: pure functions.

#include <string>
#include <string_view>

namespace zelk::agent {

bool valid_utf8(std::string_view text);
// Removes characters with the White_Space property from both ends. The text
// must be valid UTF-8.
std::string_view trim_unicode_space(std::string_view text);
// Removes trailing White_Space characters (the line end included).
std::string_view trim_unicode_space_end(std::string_view text);

}  // namespace zelk::agent
