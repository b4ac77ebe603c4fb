#pragma once
// Where the agent keeps its machine-wide state, the names in that directory,
// the name this PC registers with by default, the owner checks and the
// access restriction of its files.
//
// The directory: ZELKAPP_AGENT_DIR when set (whatever it holds, the empty
// text included), else ProgramData/ZelkApp when ProgramData is set, else
// /var/lib/zelkapp. Nothing here creates it.
//
// Access: restrict_acl makes a directory 0700 and a file 0600 (owner and
// group untouched), so that only root (the service's account) and the owner
// reach them.
//
// THREADING: plain functions; they read the environment at each call.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <sys/types.h>

#include "zelk/agent/agent_error.hpp"

namespace zelk::agent {

inline constexpr std::string_view kAgentVersion = "0.1.0";
inline constexpr std::string_view kServiceName = "ZelkAppAgent";

std::filesystem::path agent_data_dir();
std::filesystem::path config_path();
std::filesystem::path state_path();
std::filesystem::path logs_dir();
std::filesystem::path identity_seed_path();

// COMPUTERNAME when set, else the host name (gethostname), trimmed; "This
// PC" when that leaves nothing.
std::string default_display_name();

// A Windows-style string SID ("S-1-5-21-..."), checked on its text alone.
bool is_sid_string(std::string_view text);

// The owner as the installer records it on this platform: the user's
// numeric id in decimal ("1000"). None for any other text.
std::optional<uid_t> parse_owner_uid(std::string_view text);

// 0700 for a directory, 0600 for anything else; symlinks are not followed.
AgentResult<void> restrict_acl(const std::filesystem::path& path);

// Whether this process runs as root.
bool is_elevated();

}  // namespace zelk::agent
