#pragma once
// The files of the ZelkAppAgent unit in one directory, shared by the systemd
// and the file-backed service managers.
//
// THREADING: plain functions, file I/O on the calling thread.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "zelk/agent/agent_error.hpp"

namespace zelk::agent {

class UnitFiles {
 public:
  explicit UnitFiles(std::filesystem::path dir) : dir_(std::move(dir)) {}

  std::filesystem::path unit() const { return dir_ / "ZelkAppAgent.service"; }
  std::filesystem::path dropins() const { return dir_ / "ZelkAppAgent.service.d"; }
  bool exists() const;
  // The unit's ExecStart value, none when there is no unit.
  std::optional<std::string> exec_start() const;
  // Writes the unit (0644) for this binary path; the system error's text on failure.
  AgentResult<void> write_unit(std::string_view binary_path) const;
  AgentResult<void> write_dropin(std::string_view name, std::string_view text) const;
  AgentResult<void> remove() const;

 private:
  std::filesystem::path dir_;
};

}  // namespace zelk::agent
