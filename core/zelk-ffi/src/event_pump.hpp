#pragma once
// The event pump: carries one run's or session's engine events to the
// application's stream, in the order they were emitted, each converted to an
// FfiSessionEvent. It ends when the channel closes or when a post fails (the
// application no longer listens); it then drops the receiver and its sink
// reference, so the stream ends once no one else holds the sink.
//
// THREADING: runs detached on the engine runtime; `observe` (optional) sees
// every event on the pump's thread before it is converted.

#include <functional>

#include "event_sink.hpp"
#include "zelk/core/session_event.hpp"

namespace zelk::ffi {

void spawn_event_pump(core::EventReceiver events, EventSink sink,
                      std::function<void(const core::SessionEvent&)> observe = {});

}  // namespace zelk::ffi
