#pragma once
// Session input events written the short way, for the tests.

#include <cstdint>

#include "zelk/wire/control_msg.hpp"

namespace zelk::input::testing {

inline net::InputEvent move(double x, double y) { return {net::MouseMove{x, y}}; }
inline net::InputEvent button(std::uint32_t b, bool down, double x = 0.0, double y = 0.0) {
  return {net::MouseButton{b, down, x, y}};
}
inline net::InputEvent scroll(double dx, double dy) { return {net::MouseScroll{dx, dy}}; }
inline net::InputEvent key(std::uint32_t code, bool down, std::uint32_t mods = 0) {
  return {net::KeyEvent{code, down, mods}};
}

}  // namespace zelk::input::testing
