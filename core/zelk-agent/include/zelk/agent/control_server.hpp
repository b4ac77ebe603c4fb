#pragma once
// The control socket of the session host: a Unix-domain stream socket
// (ZELKAPP_AGENT_SOCKET, else /run/brevane/Brevane-agent) through which the
// desktop application asks for status, pairing and password changes. Each
// connection is checked by its peer credentials (root, or the owner recorded
// in agent.toml as a decimal user id); others are closed without a reply.
// Each admitted connection runs handle_control_client in a task of its own.
// Every permitted caller is taken at once: with max_clients connections held,
// the oldest idle one (waiting for its request line or for its client to hang
// up) is dropped to make room, else the oldest busy one, so callers that hold
// connections open or pile up requests behind a held trust lock never keep
// status and disconnect out. The socket is made under a temporary name and
// renamed into place. An accept that fails for want of descriptors waits
// and retries: a caller holding many connections cannot end the server.
//
// THREADING: run_control_pipe and the connection tasks run on the session
// host's runtime; they share only the HostContext.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <system_error>

#include <asio/awaitable.hpp>

#include "zelk/agent/agent_error.hpp"
#include "zelk/agent/control_requests.hpp"
#include "zelk/agent/host_context.hpp"

namespace zelk::agent {

struct ControlServerOptions {
  // Empty: ZELKAPP_AGENT_SOCKET, else the default path.
  std::filesystem::path socket_path{};
  // How long a client has for its request line, and to hang up after the reply.
  std::chrono::milliseconds request_wait{5000};
  std::chrono::milliseconds hangup_wait{2000};
  // Connections held at once; a newcomer beyond them takes the place of the
  // oldest idle one (else the oldest busy one).
  std::size_t max_clients{32};
  // How long a change of trust.json waits for its file lock, counted from
  // when its request came.
  std::chrono::milliseconds trust_lock_wait{kTrustLockWait};
  // The wait after an accept failed for want of descriptors (or another
  // passing error) before the next accept.
  std::chrono::milliseconds accept_retry{200};
  // Told each passing accept error (tests watch for them).
  std::function<void(const std::error_code&)> on_accept_error;
};

std::filesystem::path control_socket_path(const ControlServerOptions& options = {});

// Never ends with success; a failure is logged here and ends the task.
asio::awaitable<void> run_control_pipe(std::string owner, std::shared_ptr<HostContext> context,
                                       ControlServerOptions options = {});

}  // namespace zelk::agent
