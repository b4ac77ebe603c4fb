/*
 * Keeps a service unit file and its drop-in directory under one directory. It writes each as a
 * whole file after creating its parent folders, reads back the unit's ExecStart value, and removes
 * both.
 */
#include "unit_files.hpp"

#include <fstream>

#include <sys/stat.h>

#include "zelk/agent/service_manager.hpp"

namespace zelk::agent {
namespace fs = std::filesystem;
namespace {

AgentResult<void> write_text(const fs::path& path, std::string_view text) {
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) return agent_fail(AgentError(ec.message()));
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    out.flush();
    // Flushing before the stream check makes a failed write show up here, not silently at close.
    if (!out) return agent_fail(AgentError(std::error_code(errno, std::generic_category()).message()));
  }
  ::chmod(path.c_str(), 0644);
  return {};
}

}  // namespace

bool UnitFiles::exists() const {
  std::error_code ec;
  return fs::exists(unit(), ec);
}

std::optional<std::string> UnitFiles::exec_start() const {
  std::ifstream in(unit());
  if (!in) return std::nullopt;
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("ExecStart=")) return line.substr(10);
  }
  // An existing unit with no ExecStart line gives an empty string, not nullopt.
  return std::string();
}

AgentResult<void> UnitFiles::write_unit(std::string_view binary_path) const {
  return write_text(unit(), unit_text(binary_path));
}

AgentResult<void> UnitFiles::write_dropin(std::string_view name, std::string_view text) const {
  return write_text(dropins() / name, text);
}

AgentResult<void> UnitFiles::remove() const {
  std::error_code ec;
  fs::remove_all(dropins(), ec);
  // The unit is removed only after the drop-ins are gone; for a path that does not exist, both
  // calls leave ec clear.
  if (!ec) fs::remove(unit(), ec);
  if (ec) return agent_fail(AgentError(ec.message()));
  return {};
}

}  // namespace zelk::agent
