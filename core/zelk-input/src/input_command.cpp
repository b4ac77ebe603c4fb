/*
 * Turns one session input event into an InputCommand in desktop terms, and into the one-line text
 * used for logs. Positions go through picture_pixel and then get the area origin added. Scroll
 * notches become wheel units and key codes go through map_hid_usage. to_command describes the
 * event before it checks pointer positions, and every conversion to int32 goes through saturate.
 */
#include "input_command.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include <fmt/format.h>

#include "zelk/base/log.hpp"

namespace zelk::input {
namespace {

constexpr std::string_view kTarget = "zelk_input";

// Converting a double outside the int32 range is undefined in C++, so the bounds are checked
// before the cast. Positive infinity gives the maximum, NaN and negative infinity give 0, and
// finite values truncate toward zero.
std::int32_t saturate(double v) {
  if (!std::isfinite(v)) return v > 0 ? std::numeric_limits<std::int32_t>::max() : 0;
  if (v >= 2147483647.0) return std::numeric_limits<std::int32_t>::max();
  if (v <= -2147483648.0) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(v);
}

// The sum is taken in double so that an origin near the int32 edge cannot overflow. Example:
// origin INT32_MAX plus pixel 99 saturates to INT32_MAX.
std::int32_t offset(std::int32_t pixel, std::int32_t origin) {
  return saturate(static_cast<double>(pixel) + origin);
}

// Wheel units (120 a notch) of a scroll amount; 0 when not finite.
std::int32_t wheel_units(double notches) {
  if (!std::isfinite(notches)) return 0;
  return saturate(std::round(notches * 120.0));
}

// Names any number, so buttons that wire_button rejects (3, and 6 and up) still show in logs as
// Extra(n).
std::string button_name(std::uint32_t button) {
  switch (button) {
    case 0: return "Left";
    case 1: return "Right";
    case 2: return "Middle";
    default: return fmt::format("Extra({})", button);
  }
}

// Only the wire numbers 0, 1, 2, 4 and 5 have a Button; 3 has none.
std::optional<Button> wire_button(std::uint32_t button) {
  switch (button) {
    case 0: return Button::Left;
    case 1: return Button::Right;
    case 2: return Button::Middle;
    case 4: return Button::Extra1;
    case 5: return Button::Extra2;
    default: return std::nullopt;
  }
}

const char* state_name(bool down) { return down ? "down" : "up"; }

}  // namespace

std::string InputError::message() const {
  switch (kind) {
    case Kind::Empty: return "input event carried no payload";
    case Kind::BadCoordinate: return fmt::format("normalized coordinate out of range: ({}, {})", x, y);
    case Kind::Unavailable: return "input backend unavailable: " + text;
  }
  return text;
}

std::int32_t picture_pixel(double v, std::uint32_t size) {
  // NaN is replaced first because std::clamp passes NaN through unchanged.
  if (std::isnan(v)) v = 0.0;
  v = std::clamp(v, 0.0, 1.0);
  // Example: 0.5 of 1920 gives span 1919 and 959.5, which rounds half away from zero to 960. A
  // size of 0 gives span 0, so every value lands on pixel 0.
  const double span = static_cast<double>(size == 0 ? 1 : size) - 1.0;
  return saturate(std::round(v * span));
}

// Fails only for an event without a kind. Positions are shown clamped to the picture, so
// out-of-range coordinates can still be described.
Result<std::string> describe_input_event(const net::InputEvent& event, const ScreenArea& area) {
  auto px = [&](double x) { return picture_pixel(x, area.width); };
  auto py = [&](double y) { return picture_pixel(y, area.height); };
  return std::visit(
      [&](const auto& e) -> Result<std::string> {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          return fail(InputError::empty());
        } else if constexpr (std::is_same_v<T, net::MouseMove>) {
          return fmt::format("MouseMove -> ({}, {})", px(e.x), py(e.y));
        } else if constexpr (std::is_same_v<T, net::MouseButton>) {
          return fmt::format("MouseButton {} {} at ({}, {})", button_name(e.button), state_name(e.down), px(e.x),
                             py(e.y));
        } else if constexpr (std::is_same_v<T, net::MouseScroll>) {
          // The count rounds dy to whole notches before scaling: dy 1.4 shows 120 and dy -2.6
          // shows -360.
          const double lines = std::isfinite(e.dy) ? std::round(e.dy) * 120.0 : 0.0;
          return fmt::format("MouseScroll dx={} dy={} ({} lines)", e.dx, e.dy, saturate(lines));
        } else {
          return fmt::format("Key code={} {} mods={:#06x}", e.keycode, state_name(e.down), e.modifiers);
        }
      },
      event.kind);
}

namespace {

bool in_unit_range(double v) { return v >= 0.0 && v <= 1.0; }  // false for NaN

// A pointer position outside the picture (or not a number) is refused rather
// than pinned to an edge: no honest viewer sends one.
std::optional<InputError> bad_coordinate(const net::InputEvent& event) {
  auto check = [](double x, double y) -> std::optional<InputError> {
    if (in_unit_range(x) && in_unit_range(y)) return std::nullopt;
    return InputError{InputError::Kind::BadCoordinate, x, y, {}};
  };
  // Only moves and button events carry a position; scrolls and keys always pass.
  if (const auto* m = std::get_if<net::MouseMove>(&event.kind)) return check(m->x, m->y);
  if (const auto* b = std::get_if<net::MouseButton>(&event.kind)) return check(b->x, b->y);
  return std::nullopt;
}

}  // namespace

Result<std::optional<InputCommand>> to_command(const net::InputEvent& event, const ScreenArea& area) {
  auto description = describe_input_event(event, area);
  // Describing first makes InputError::Empty come before any coordinate check. It also yields the
  // text reused by the trace logs below.
  if (!description) return std::unexpected(description.error());
  if (auto bad = bad_coordinate(event)) return fail(*bad);
  const std::string& text = *description;
  return std::visit(
      [&](const auto& e) -> std::optional<InputCommand> {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          return std::nullopt;
        } else if constexpr (std::is_same_v<T, net::MouseMove> || std::is_same_v<T, net::MouseButton>) {
          // Example: x 0.5 on a 1280-wide area at origin 1920 gives pixel 640, and then desktop x
          // 2560.
          const std::int32_t x = offset(picture_pixel(e.x, area.width), area.x);
          const std::int32_t y = offset(picture_pixel(e.y, area.height), area.y);
          if (log::enabled(kTarget, log::Level::Trace)) log::trace(kTarget, fmt::format("{} -> desktop ({},{})", text, x, y));
          if constexpr (std::is_same_v<T, net::MouseButton>) {
            if (auto button = wire_button(e.button)) return ButtonCommand{x, y, *button, e.down};
            // An unknown button is not dropped: the branch falls through, so the pointer still
            // moves to the position.
            log::debug(kTarget, fmt::format("ignoring unknown mouse button {}", e.button));
          }
          return MoveCommand{x, y};
        } else if constexpr (std::is_same_v<T, net::MouseScroll>) {
          const std::int32_t v = wheel_units(e.dy);
          const std::int32_t h = wheel_units(e.dx);
          // A scroll that rounds to nothing on both axes gives no command, and so do non-finite
          // amounts.
          if (v == 0 && h == 0) return std::nullopt;
          if (log::enabled(kTarget, log::Level::Trace)) log::trace(kTarget, fmt::format("{} -> wheel dy={} dx={}", text, v, h));
          return WheelCommand{v, h};
        } else {
          auto key = map_hid_usage(e.keycode);
          if (!key) {
            log::debug(kTarget, fmt::format("ignoring key with unknown HID usage {:#010x} ({})", e.keycode, text));
            return std::nullopt;
          }
          if (log::enabled(kTarget, log::Level::Trace)) {
            log::trace(kTarget, fmt::format("{} -> vk={:#06x} keysym={:#x}", text, key->virtual_key, key->keysym));
          }
          return KeyCommand{e.keycode, *key, e.down};
        }
      },
      event.kind);
}

}  // namespace zelk::input
