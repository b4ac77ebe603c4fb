// The X display is the only desktop there is: following attaches once to it
// (named by DISPLAY) and never switches.

#include <cstdlib>
#include <string>

#include "zelk/capture/input_desktop.hpp"

namespace zelk::capture {

bool follow_input_desktop(InputDesktop& state) {
  if (!desktop_follow_enabled() || state.name) return false;
  const char* display = std::getenv("DISPLAY");
  state.name = (display != nullptr && *display != '\0') ? display : "default";
  return true;
}

}  // namespace zelk::capture
