/*
 * Unix milliseconds from the system clock, and chat ids formatted from them.
 */
#include "wall_clock.hpp"

#include <chrono>

#include <fmt/format.h>

namespace zelk::core {

std::uint64_t now_millis() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

std::string chat_id(std::uint64_t millis, bool from_host) {
  // For example, 255 gives "ff", or "hff" for the host.
  return fmt::format("{}{:x}", from_host ? "h" : "", millis);
}

}  // namespace zelk::core
