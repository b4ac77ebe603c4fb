#pragma once
// Following the desktop that receives input.
//
// A thread that captures the screen or injects input must work on the desktop
// the user currently sees. On Windows that desktop changes (the lock screen,
// elevation prompts) and a thread re-attaches itself to it; on Linux the X
// display is the one desktop, so following attaches once and never switches.
// ZELK_DESKTOP_FOLLOW set to exactly "0", "off" or "false" turns following off;
// it is read afresh on every check.
//
// Threading: an InputDesktop belongs to the one thread that follows with it.

#include <optional>
#include <string>

namespace zelk::capture {

// The desktop a thread is attached to; no name until the first attach.
struct InputDesktop {
  std::optional<std::string> name;
};

// False when ZELK_DESKTOP_FOLLOW is exactly "0", "off" or "false".
bool desktop_follow_enabled();

// Attaches the calling thread to the input desktop when it is not attached to
// it yet. True when this call attached it (first attach or a switch), and the
// caller logs the new `state.name`.
bool follow_input_desktop(InputDesktop& state);

}  // namespace zelk::capture
