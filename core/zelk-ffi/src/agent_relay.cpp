// The body of agent_request: the application's JSON request to the agent's
// control socket and the agent's reply back, through the agent-control client.
#include "call_frame.hpp"
#include "ops.hpp"

namespace zelk::ffi::ops {

Work agent_request(std::string request) {
  (void)request;
  co_return error_reply("the agent-control client is not part of this build");
}

}  // namespace zelk::ffi::ops
