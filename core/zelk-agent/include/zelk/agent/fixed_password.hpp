#pragma once
// The fixed password of an unattended agent, kept recoverable but never in
// the clear: `password_dpapi` of agent.toml holds standard base64 of a
// libsodium secretbox (nonce, then ciphertext) sealed under a key derived
// from this machine's key file and a fixed label. The machine key file
// (32 random bytes, 0600, made on first use and moved into place only whole,
// so a crash never leaves a short one) lies outside the agent data
// directory, so a blob copied to another machine, or together with the data
// directory, does not open there.
//
// The key file: ZELKAPP_MACHINE_KEY when set, else /etc/brevane/machine.key.
//
// THREADING: plain functions; file I/O on the calling thread.

#include <filesystem>
#include <string>
#include <string_view>

#include "zelk/agent/agent_config.hpp"
#include "zelk/agent/agent_error.hpp"

namespace zelk::agent {

inline constexpr std::string_view kDefaultMachineKeyPath = "/etc/brevane/machine.key";
std::filesystem::path machine_key_path();

// Replaces `password_dpapi`; the record is unchanged on failure.
AgentResult<void> protect_password(AgentConfig& config, std::string_view password);
AgentResult<void> protect_password(AgentConfig& config, std::string_view password,
                                   const std::filesystem::path& machine_key);
AgentResult<std::string> unprotect_password(const AgentConfig& config);
AgentResult<std::string> unprotect_password(const AgentConfig& config, const std::filesystem::path& machine_key);

}  // namespace zelk::agent
