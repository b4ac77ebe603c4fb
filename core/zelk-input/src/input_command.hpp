#pragma once
// What the input thread is asked to do: one InputEvent turned into desktop
// terms on the sending side (positions in desktop pixels, wheel amounts in
// units of 120 per notch, keys already mapped), so that the thread only
// executes.
//
// Threading: plain values, moved from the sink to the input thread.

#include <cstdint>
#include <optional>
#include <variant>

#include "zelk/input/input_sink.hpp"
#include "zelk/input/key_map.hpp"

namespace zelk::input {

// Pointer buttons by their wire numbers: 0 left, 1 right, 2 middle, 4 and 5
// the first and second extra (back and forward) buttons.
enum class Button : std::uint8_t { Left, Right, Middle, Extra1, Extra2 };

struct MoveCommand {
  std::int32_t x, y;
  friend bool operator==(const MoveCommand&, const MoveCommand&) = default;
};
struct ButtonCommand {
  std::int32_t x, y;  // moved there first
  Button button;
  bool down;
  friend bool operator==(const ButtonCommand&, const ButtonCommand&) = default;
};
struct WheelCommand {
  std::int32_t vertical;    // positive: away from the user
  std::int32_t horizontal;  // positive: to the right
  friend bool operator==(const WheelCommand&, const WheelCommand&) = default;
};
struct KeyCommand {
  std::uint32_t code;  // the HID code as received
  KeyMapping key;
  bool down;
  friend bool operator==(const KeyCommand&, const KeyCommand&) = default;
};
using InputCommand = std::variant<MoveCommand, ButtonCommand, WheelCommand, KeyCommand>;

// Picture pixel of a normalised coordinate: round(clamp(v, 0, 1) * (size - 1)),
// a size of 0 counting as 1 and NaN as 0, saturated to the int32 range.
std::int32_t picture_pixel(double v, std::uint32_t size);

// The command for one event, or none when there is nothing to inject (an
// unknown key, a scroll of nothing). InputError::Empty for an event without
// a kind, InputError::BadCoordinate for a pointer position outside 0..1 or
// not finite. Logs what it decided at TRACE or DEBUG.
Result<std::optional<InputCommand>> to_command(const net::InputEvent& event, const ScreenArea& area);

}  // namespace zelk::input
