/*
 * Passes on a relay hint only when it names a non-empty relay address.
 */
#include "link/link_context.hpp"

namespace zelk::core {

std::optional<net::RelayHint> non_empty(const std::optional<net::RelayHint>& hint) {
  if (hint && !hint->relay_addr.empty()) return hint;
  return std::nullopt;
}

}  // namespace zelk::core
