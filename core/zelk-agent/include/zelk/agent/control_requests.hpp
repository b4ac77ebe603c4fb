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
// to threads of their own, one for trust.json and one for agent.toml, so a
// held lock never holds up the runtime or the other file: status and
// disconnect are answered meanwhile. Password changes are serialised.

#include <chrono>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "zelk/agent/host_context.hpp"
#include "zelk/control/messages.hpp"

namespace zelk::agent {

// How long a change of trust.json waits for its file lock at most.
inline constexpr std::chrono::milliseconds kTrustLockWait{5000};

control::Reply handle_request(const control::Request& request, HostContext& context,
                              std::chrono::milliseconds trust_lock_wait = kTrustLockWait);
// The request line (trailing white space already removed) to its reply,
// "bad request: …" when it is no Request; the requests that wait on files
// run off the caller's runtime. The lock wait counts from the call; once
// `dropped` is set, a request that has not started yet is skipped (its reply
// then goes nowhere).
asio::awaitable<control::Reply> reply_off_runtime(std::string line, std::shared_ptr<HostContext> context,
                                                  std::stop_token dropped,
                                                  std::chrono::milliseconds trust_lock_wait = kTrustLockWait);

// Returns once every request handed to those threads so far is over, its
// hand-back to the caller's runtime included (that hand-back still counts as
// work of the runtime until it is done). Whoever ends a runtime that served
// requests calls it before the runtime is destroyed.
void settle_request_threads();

}  // namespace zelk::agent
