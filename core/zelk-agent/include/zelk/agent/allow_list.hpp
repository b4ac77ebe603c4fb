#pragma once
// The technician allow-list test that answers consent requests when nobody
// sits at the PC: the viewer's peer label (a hex prefix of its key) against
// the entries of agent.toml, ignoring case, white space, hyphens and
// underscores; a fragment of at least four bytes matches a longer text.
//
// THREADING: pure functions.

#include <string>
#include <string_view>

#include "zelk/agent/agent_config.hpp"

namespace zelk::agent {

// Trimmed, without white space, '-' and '_', in full lower case; may be empty.
std::string normalize_label(std::string_view text);

bool admits(const AgentConfig& config, std::string_view label);

}  // namespace zelk::agent
