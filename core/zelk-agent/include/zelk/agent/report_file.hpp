#pragma once
// Files the elevated agent reads from and writes into places a user chose: the report file
// the desktop application reads after an elevated install or uninstall, and
// the identity files handed back on uninstall. Each is written fresh: the
// existing entry is removed first (a symlink is removed, never followed) and
// the new file is created exclusively, so root never writes through a link a
// user planted.
//
// THREADING: plain functions; file I/O on the calling thread.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "zelk/agent/agent_error.hpp"

namespace zelk::agent {

// Reads the whole of `path`; with `follow_links` false a symlink is refused
// (ELOOP) instead of read through.
std::error_code read_whole_file(const std::filesystem::path& path, std::string& out, bool follow_links);

// Writes `bytes` to `path` as a fresh file (mode 0644). With `keep_backup`
// an existing regular file is renamed to "<name>.bak" instead of removed.
std::error_code write_fresh_file(const std::filesystem::path& path, std::string_view bytes, bool keep_backup);

// "ok" or "error: " and the whole chain, no line end; nothing when `report`
// is empty. A write failure only warns on standard error. Returns `result`.
AgentResult<void> write_report(const std::optional<std::filesystem::path>& report, AgentResult<void> result);

}  // namespace zelk::agent
