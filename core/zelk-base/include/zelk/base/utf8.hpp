#pragma once
// The one check of the whole system for well-formed UTF-8: no overlong forms,
// no UTF-16 surrogates, nothing above U+10FFFF, no sequence cut off. Each
// caller keeps its own words for what it refuses.
//
// THREADING: pure functions.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace zelk {

// The offset of the first byte of the first sequence that is not well-formed
// UTF-8, or nullopt when every byte is.
std::optional<std::size_t> utf8_error(std::span<const std::uint8_t> bytes);

inline bool is_utf8(std::span<const std::uint8_t> bytes) { return !utf8_error(bytes).has_value(); }

inline bool is_utf8(std::string_view text) {
  return is_utf8(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

}  // namespace zelk
