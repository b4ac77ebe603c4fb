// The USB HID usage (page 7 in the upper 16 bits) of a physical key from its
// X11 keycode (evdev code + 8), which Qt reports as the native scan code.
#pragma once

#include <QtGlobal>

#include <optional>

namespace zelk::app {

std::optional<quint32> hidUsageFromX11Keycode(quint32 keycode);

}  // namespace zelk::app
