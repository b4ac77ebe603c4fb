#pragma once
// The administrative subcommands of zelk-agent, each returning its outcome
// for the entry to print (standard output for what they report, "Error: "
// on standard error when they fail).
//
// THREADING: the process's main thread only.

#include <filesystem>
#include <optional>
#include <string_view>

#include "zelk/agent/agent_cli.hpp"
#include "zelk/agent/agent_error.hpp"
#include "zelk/agent/service_manager.hpp"

namespace zelk::agent {

// Never fails: every problem becomes a line of its output.
void show_status(ServiceManager& services);

AgentResult<void> pair_new_device();
void list_devices();
AgentResult<void> revoke_device(std::string_view key);

// `args.report` is not looked at: the caller writes the report.
AgentResult<void> install_agent(const InstallArgs& args, ServiceManager& services);
// Writes the report itself (after every path, the elevation failures too).
AgentResult<void> uninstall_agent(const UninstallArgs& args, ServiceManager& services);

// "`zelk-agent <command>` must run elevated: ..." unless this process is root.
AgentResult<void> require_elevated(std::string_view command);

}  // namespace zelk::agent
