#pragma once
// Remote input applied on the host.
//
// The host control reader hands every InputEvent the viewer sends to an
// InputSink together with the ScreenArea of the picture the viewer sees: its
// size in pixels and where its top-left pixel lies on the host's desktop, so
// that a pointer position lands on the monitor being watched. Two sinks exist
// (the session engine chooses by its ZELK_INPUT_SINK switch): one that only
// logs and the platform sink, which turns events into commands and injects
// them on an input thread of its own (XTest on Linux), fed by a bounded queue
// that drops input rather than delay it.
//
// Threading: a sink is used by one task at a time; inject() never blocks.

#include <cstdint>
#include <memory>
#include <string>

#include "zelk/base/error.hpp"
#include "zelk/wire/control_msg.hpp"

namespace zelk::input {

// The typed error of input injection.
struct InputError {
  enum class Kind { Empty, BadCoordinate, Unavailable };
  Kind kind;
  double x = 0.0, y = 0.0;  // BadCoordinate: the refused position
  std::string text;         // Unavailable

  static InputError empty() { return {Kind::Empty, 0.0, 0.0, {}}; }
  static InputError unavailable(std::string text) { return {Kind::Unavailable, 0.0, 0.0, std::move(text)}; }

  std::string message() const;
};

// The picture the viewer sees, placed on the host's desktop.
struct ScreenArea {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

class InputSink {
 public:
  virtual ~InputSink() = default;

  // Applies one event (or hands it to the input thread). Fails for an event
  // without a kind, and the platform sink also for a pointer position outside
  // 0..1 or not finite; input dropped on the way still succeeds.
  virtual Result<void> inject(const net::InputEvent& event, const ScreenArea& area) = 0;
};

// The sink that describes each event at DEBUG and injects nothing.
std::unique_ptr<InputSink> new_noop_sink();

// The platform sink. Its input thread starts with the first event and talks
// to the X display `display` (empty: the DISPLAY variable).
std::unique_ptr<InputSink> new_input_sink(const std::string& display = {});

// The text form of an event in logs, e.g. "MouseButton Left down at (10, 20)",
// with positions as pixels of the picture; InputError::Empty without a kind.
Result<std::string> describe_input_event(const net::InputEvent& event, const ScreenArea& area);

}  // namespace zelk::input
