#include "agent_purge.hpp"

#include <cerrno>
#include <cstring>

#include <sys/stat.h>
#include <unistd.h>

#include "zelk/agent/control_server.hpp"
#include "zelk/agent/fixed_password.hpp"
#include "zelk/control/line.hpp"

namespace zelk::agent {
namespace fs = std::filesystem;
namespace {

// Removes `path` when it is of the kind the agent made there (never through
// a link, never another kind of file); a missing one is fine.
void remove_own(const fs::path& path, mode_t kind, std::vector<std::string>& failures) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || (st.st_mode & S_IFMT) != kind) return;
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) failures.push_back(path.string() + ": " + std::strerror(errno));
}

// The default folder goes once it is empty; a folder someone chose stays.
void remove_default_folder(const fs::path& path, const fs::path& default_path) {
  if (path == default_path) ::rmdir(path.parent_path().c_str());
}

}  // namespace

std::vector<std::string> purge_agent_files() {
  std::vector<std::string> failures;

  auto key = machine_key_path();
  remove_own(key, S_IFREG, failures);
  std::error_code ec;
  const auto temp_prefix = key.filename().string() + ".tmp-";
  for (const auto& entry : fs::directory_iterator(key.parent_path().empty() ? "." : key.parent_path(), ec)) {
    if (entry.path().filename().string().starts_with(temp_prefix)) remove_own(entry.path(), S_IFREG, failures);
  }
  remove_default_folder(key, fs::path(std::string(kDefaultMachineKeyPath)));

  auto socket = control_socket_path();
  remove_own(socket, S_IFSOCK, failures);
  remove_default_folder(socket, fs::path(std::string(control::kDefaultSocketPath)));
  return failures;
}

}  // namespace zelk::agent
