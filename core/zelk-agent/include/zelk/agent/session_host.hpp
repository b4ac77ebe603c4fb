#pragma once
// The session host (`zelk-agent host`): opens the fixed password once,
// creates the shared context, starts the control socket server and then runs
// hosting runs one after another for the life of the process, waiting 3 s
// after a normal end and 3, 6, 12, 24, 48, then 60 s after failures in a row.
//
// THREADING: run_host_helper is one coroutine on the session host's
// multi-threaded runtime; the control server and its connections are tasks
// of their own there, meeting it only in the HostContext.

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include <asio/awaitable.hpp>

#include "zelk/agent/agent_config.hpp"
#include "zelk/agent/agent_error.hpp"
#include "zelk/agent/control_server.hpp"
#include "zelk/agent/host_context.hpp"
#include "zelk/agent/hosting_round.hpp"

namespace zelk::agent {

struct HostLoopOptions {
  RoundOptions round{};
  ControlServerOptions control{};
  // The wait between runs (tests record it instead of waiting).
  std::function<asio::awaitable<void>(std::chrono::milliseconds)> sleep;
  // Told the context once it exists (tests look into it).
  std::function<void(std::shared_ptr<HostContext>)> on_context;
};

// The next wait after a failed run: doubled, at most 60 s.
std::chrono::milliseconds next_backoff(std::chrono::milliseconds wait);

// Completes only when the fixed password cannot be opened.
asio::awaitable<AgentError> run_host_helper(AgentConfig config, HostLoopOptions options = {});

// A stop's first step: ends the hosted viewer's session, if there is one,
// and waits (at most `limit`, within the supervisor's 5 s before it kills)
// until its end has gone out, so the viewer is told rather than left on a
// frozen picture.
asio::awaitable<void> end_session_before_exit(std::shared_ptr<HostContext> context,
                                              std::chrono::milliseconds limit = std::chrono::seconds(4));

// The `host` role: logging to zelk-agent-host.log, the configuration, the
// runtime with its `zelk-agent` workers; the process's exit status (1 when
// the loop fails). SIGTERM or SIGINT ends the hosted session first
// (end_session_before_exit) and then the process, with status 0.
int run_session_host();

}  // namespace zelk::agent
