#pragma once
// The desktop side of the agent's control socket: one connection per request,
// one request line out, one reply line back.
//
// THREADING: blocking calls; several may run at once on different threads
// (nothing is shared between them). Every wait is bounded by the deadline, so
// no call keeps its thread past it, whatever the agent does.

#include <chrono>
#include <expected>
#include <string>
#include <string_view>

#include "zelk/control/control_error.hpp"
#include "zelk/control/line.hpp"
#include "zelk/control/messages.hpp"

namespace zelk::control {

struct ClientOptions {
  std::string socket_path{kDefaultSocketPath};
  // The whole exchange, connect retries included.
  std::chrono::milliseconds deadline{std::chrono::seconds(10)};
  // Pause between connect attempts while the agent is busy or not there.
  std::chrono::milliseconds retry_pause{50};
};

// One complete exchange: connect (retrying a busy agent up to 40 times and a
// missing one up to 4 times), write the request line, read the reply line.
// The socket's folder must be root's (or, for a caller other than root, the
// caller's own) and writable by nobody else; otherwise "not running", with
// the reason as the cause, and nothing is sent.
std::expected<Reply, ControlError> exchange_with_agent(const Request& request, const ClientOptions& options = {});

// The core library's request relay: reads `request_json` as a Request, carries
// it to the agent and returns the agent's reply re-written (unknown members
// dropped, absent optional members as null). An "error" reply is a success here.
std::expected<std::string, ControlError> agent_request(std::string_view request_json,
                                                       const ClientOptions& options = {});

}  // namespace zelk::control
