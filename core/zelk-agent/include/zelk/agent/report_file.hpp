#pragma once
// The report file the desktop application reads after an elevated install
// or uninstall. It lies in a folder a user controls (the application's temp
// folder): the folder is opened once, the report created fresh through it
// (an existing entry removed, never followed) and given to the folder's
// owner, so that the application can remove it afterwards. In a shared
// temp folder (root's, sticky) it goes to the user who ran the elevated
// command, as pkexec or sudo recorded them (PKEXEC_UID, SUDO_UID).
//
// THREADING: plain functions; file I/O on the calling thread.

#include <filesystem>
#include <optional>

#include <sys/types.h>

#include "zelk/agent/agent_error.hpp"

namespace zelk::agent {

// "ok" or "error: " and the whole chain, no line end; nothing when `report`
// is empty. A write failure only warns on standard error. Returns `result`.
AgentResult<void> write_report(const std::optional<std::filesystem::path>& report, AgentResult<void> result);

// Who gets a report written in a folder of `folder_owner` with `folder_mode`.
uid_t report_owner(uid_t folder_owner, mode_t folder_mode);

}  // namespace zelk::agent
