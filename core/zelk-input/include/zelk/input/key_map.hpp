#pragma once
// The keys a viewer sends, as USB HID keyboard usages, and the host keys they
// stand for: the Windows virtual-key code and the X11 keysym of each.
//
// A code is a bare usage (at most 0xFFFF) or a usage on the keyboard page 7
// written as 0x0007'0000 + usage; any other page has no key. The map has no
// modifier logic: modifiers arrive as keys of their own (usages 224-231).
//
// Threading: pure functions.

#include <cstdint>
#include <optional>

namespace zelk::input {

struct KeyMapping {
  std::uint16_t virtual_key;  // Windows VK_ code
  std::uint32_t keysym;       // X11 keysym

  friend bool operator==(const KeyMapping&, const KeyMapping&) = default;
};

std::optional<KeyMapping> map_hid_usage(std::uint32_t code);

}  // namespace zelk::input
