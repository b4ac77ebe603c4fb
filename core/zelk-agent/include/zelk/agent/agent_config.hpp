#pragma once
// The agent's configuration, agent.toml in the agent data directory: the
// rendezvous server, this PC's name, the technician allow-list, the fixed
// password in protected form and the owner whose desktop application may use
// the control socket.
//
// save_config writes the whole file from the record (three comment lines, an
// empty line, every key in the record's order) to a private (0600) temporary
// sibling and renames it over agent.toml, so the file is never readable by
// others, not even for a moment. Unknown keys and comments are lost on save.
//
// THREADING: plain functions over plain values; no lock here. Concurrent
// saves each write whole files, and the last rename wins; the session host
// serialises its own password changes (control_requests).

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "zelk/agent/agent_error.hpp"

namespace zelk::agent {

inline constexpr std::uint32_t kConfigSchema = 1;

struct AgentConfig {
  std::uint32_t version = kConfigSchema;
  std::string rendezvous{};
  std::string display_name{};
  std::vector<std::string> technicians{};
  bool allow_any = false;
  std::string password_dpapi{};
  std::string owner_sid{};
  bool operator==(const AgentConfig&) const = default;
};

// parse_config of agent.toml in the agent data directory.
AgentResult<AgentConfig> load_config();
AgentResult<AgentConfig> parse_config(const std::filesystem::path& path);
// The file's exact text for this record.
std::string serialize_config(const AgentConfig& config);
// Writes agent.toml in the agent data directory; returns its path.
AgentResult<std::filesystem::path> save_config(const AgentConfig& config);
// "rendezvous … | name "…" | password … | admits … | owner …"
std::string config_summary(const AgentConfig& config);

// A TOML basic string: quotes, backslashes and control characters escaped.
std::string toml_quote(std::string_view text);
// Writes `text` to a fresh 0600 temporary sibling of `path` with a random
// name of its own ("<file>.<16 hex digits>.tmp", created exclusively, never
// through a link), syncs it and renames it over, so that concurrent writers
// never touch each other's file and a reader, also after a crash, sees one
// whole file or the other.
AgentResult<void> write_private_file(const std::filesystem::path& path, std::string_view text);
// Removes the temporaries write_private_file left in `dir` when its process
// was killed mid-write; those of writes still under way are left alone.
// Failures are only logged.
void remove_stale_temporaries(const std::filesystem::path& dir);

}  // namespace zelk::agent
