#pragma once
// The agent's choice of log destination: the two long-running roles append
// to zelk-agent-<role>.log in the logs folder (with targets, no colour); the
// administrative commands log to standard error without targets, coloured
// unless NO_COLOR is set. The level filter comes from ZELK_LOG ("info" when
// unset or invalid). Only the first installation in a process counts.
//
// THREADING: call once at start, before other threads log.

#include <string>
#include <string_view>

namespace zelk::agent {

// The directives in force: ZELK_LOG when it parses, else "info".
std::string build_env_filter();
void init_console_logging();
// Falls back to init_console_logging when the folder or file cannot be made.
void init_file_logging(std::string_view role);
// Every log line goes nowhere: for the commands whose output is only their
// own texts (pair, devices, unpair).
void init_no_logging();

}  // namespace zelk::agent
