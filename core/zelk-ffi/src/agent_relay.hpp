#pragma once
// How long an agent request may take, counted from the call (agent_relay.cpp).
//
// THREADING: the deadline may be changed from any thread; calls read it once.

#include <chrono>

namespace zelk::ffi {

inline constexpr std::chrono::milliseconds kAgentRequestDeadline{10'000};

// Tests shorten it; calls made afterwards use the new value.
void set_agent_request_deadline(std::chrono::milliseconds deadline);

}  // namespace zelk::ffi
