#pragma once
// The wall clock as sessions use it: Unix milliseconds for chat times and
// statistics pings, and the id of a chat line made from such a time.
//
// THREADING: pure functions; safe from any thread.

#include <cstdint>
#include <string>

namespace zelk::core {

// Milliseconds since the Unix epoch by the system clock; 0 before the epoch.
std::uint64_t now_millis();

// The id of a chat line sent at `millis`: lowercase hexadecimal without
// prefix or leading zeros, with "h" in front for lines the host sends.
std::string chat_id(std::uint64_t millis, bool from_host = false);

}  // namespace zelk::core
