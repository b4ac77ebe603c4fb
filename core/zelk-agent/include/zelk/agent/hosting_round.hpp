#pragma once
// One hosting run of the session host: resolve the configured rendezvous
// address, start a personal engine in the agent role (it registers and
// learns this PC's ID), record agent-state.toml, host with the fixed
// password and the fixed grant, publish the run in the HostContext's engine
// slot, then handle the run's events until the rendezvous link closes:
// consent requests are answered by the allow-list, pairings and alerts go
// to the status, the connected viewer is tracked.
//
// THREADING: run_hosting_round runs inside the caller's coroutine on the
// session host's runtime; the engine's own tasks run on its strand. The run
// meets the control connections only through the HostContext (each member
// under its own lock) and the published HostedEngine (its own lock around
// the hosting handle).

#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>

#include "zelk/agent/agent_config.hpp"
#include "zelk/agent/agent_error.hpp"
#include "zelk/agent/host_context.hpp"
#include "zelk/core/engine_config.hpp"
#include "zelk/core/host_options.hpp"

namespace zelk::agent {

// What every admission of the agent grants: view, control, clipboard and
// files; no audio.
inline constexpr net::Permissions kAgentGrant{
    .view = true, .control = true, .clipboard = true, .files = true, .audio = false};

struct RendezvousTarget {
  std::string host;  // the engine's rendezvous text: no brackets, no port
  asio::ip::udp::endpoint address;
  bool operator==(const RendezvousTarget&) const = default;
};

// A literal "a.b.c.d:port" or "[v6]:port"; none for anything else.
std::optional<RendezvousTarget> literal_rendezvous(std::string_view text);

// The configured address as the run uses it (trimmed; a literal, or one
// looked up with IPv4 first).
asio::awaitable<AgentResult<RendezvousTarget>> resolve_rendezvous(std::string_view address);

// What tests shrink; the product's defaults otherwise.
struct RoundOptions {
  core::EngineTuning tuning{};
  core::HostTimings host_timings{};
  core::EnvLookup env = core::process_env;
  // The agent's engine is personal: paired devices only, admitted at once.
  // One that is not asks for consent on every admission, which the
  // allow-list then answers.
  bool personal = true;
  std::optional<core::MediaFactory> media{};
};

// The reason of a normal end ("rendezvous link closed"), or the error that
// ended the run before hosting started.
asio::awaitable<AgentResult<std::string>> run_hosting_round(const AgentConfig& config, HostContext& context,
                                                            const RoundOptions& options = {});

// "Permissions { view: true, control: true, clipboard: true, files: true, audio: false }"
std::string permissions_debug(const net::Permissions& p);

}  // namespace zelk::agent
