/*
 * Desktop following is on when ZELK_DESKTOP_FOLLOW is unset or is anything but exactly 0, off or
 * false.
 */
#include "zelk/capture/input_desktop.hpp"

#include <cstdlib>

namespace zelk::capture {

bool desktop_follow_enabled() {
  const char* v = std::getenv("ZELK_DESKTOP_FOLLOW");
  if (v == nullptr) return true;
  std::string_view s(v);
  return s != "0" && s != "off" && s != "false";
}

}  // namespace zelk::capture
