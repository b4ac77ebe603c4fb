#pragma once
// What the session host does for each control request: status (from the
// engine slot, the trust store and the agent status), start_pairing,
// cancel_pairing, unpair (on trust.json in the agent data directory, a store
// object of its own per request, under the file lock), set_password
// (agent.toml, then the running engine, then the context) and disconnect.
// Every outcome but an unreadable request line is one Reply.
//
// THREADING: called from a control connection's task, on any worker; takes
// the HostContext's locks one at a time. reply_off_runtime moves the requests
// that wait on a file lock (trust.json.lock, a bounded wait) or write files
// to a small pool of their own, so a held lock never holds up the runtime:
// status and disconnect are answered meanwhile. Password changes are
// serialised.

#include <memory>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "zelk/agent/host_context.hpp"
#include "zelk/control/messages.hpp"

namespace zelk::agent {

control::Reply handle_request(const control::Request& request, HostContext& context);
// The request line (trailing white space already removed) to its reply,
// "bad request: …" when it is no Request; the requests that wait on files
// run off the caller's runtime.
asio::awaitable<control::Reply> reply_off_runtime(std::string line, std::shared_ptr<HostContext> context);

}  // namespace zelk::agent
