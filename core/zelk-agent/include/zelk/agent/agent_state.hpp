#pragma once
// agent-state.toml: what the newest registration of a hosting run produced
// (this PC's ID, when, and from which graphical session), for the status
// command in another process. Written whole to a temporary sibling that is
// synced and renamed over it, so a reader (or a crash) never finds it empty
// or half-written; nothing reads it back for its own work.
//
// The session: XDG_SESSION_ID of the process when it is a decimal number
// (the supervisor gives its session host the session's id), else 0.
//
// THREADING: plain functions; no lock on either side.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "zelk/agent/agent_error.hpp"

namespace zelk::agent {

struct AgentState {
  std::string device_id;
  std::int64_t registered_at = 0;
  std::uint32_t session_id = 0;
  bool operator==(const AgentState&) const = default;
};

std::string serialize_state(const AgentState& state);
// Never fails towards the caller; failures are logged.
void write_agent_state(std::string_view device_id);
AgentResult<AgentState> read_agent_state(const std::filesystem::path& path);

}  // namespace zelk::agent
