/*
 * Derives the agent's paths from the environment and checks or restricts a few system values: the
 * data directory and the files in it, a default display name, SID and uid text, and file modes.
 * Each path helper calls agent_data_dir again, so a change to ZELKAPP_AGENT_DIR takes effect on
 * the next call.
 */
#include "zelk/agent/agent_paths.hpp"

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <climits>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "text_utf8.hpp"

namespace zelk::agent {
namespace fs = std::filesystem;

fs::path agent_data_dir() {
  // A set variable wins even when it is empty, which gives relative paths such as agent.toml.
  if (const char* dir = std::getenv("ZELKAPP_AGENT_DIR")) return fs::path(dir);
  if (const char* pd = std::getenv("ProgramData")) return fs::path(pd) / "ZelkApp";
  return fs::path("/var/lib/zelkapp");
}

fs::path config_path() { return agent_data_dir() / "agent.toml"; }
fs::path state_path() { return agent_data_dir() / "agent-state.toml"; }
fs::path logs_dir() { return agent_data_dir() / "logs"; }
fs::path identity_seed_path() { return agent_data_dir() / "identity.seed"; }

std::string default_display_name() {
  std::string name;
  if (const char* value = std::getenv("COMPUTERNAME"); value != nullptr && valid_utf8(value)) {
    name = value;
  } else {
    // The machine's own name; HOSTNAME is only a shell's variable.
    char host[HOST_NAME_MAX + 1] = {};
    // Passing the size minus one leaves the zeroed last byte as a terminator even when the name is
    // cut short.
    if (::gethostname(host, sizeof host - 1) == 0 && valid_utf8(host)) name = host;
  }
  auto trimmed = trim_unicode_space(name);
  return trimmed.empty() ? std::string("This PC") : std::string(trimmed);
}

bool is_sid_string(std::string_view text) {
  if (!text.starts_with("S-1-")) return false;
  // 5 to 184 bytes including the S-1- prefix, so S-1- alone, at 4 bytes, is refused.
  if (text.size() < 5 || text.size() > 184) return false;
  auto rest = text.substr(4);
  for (char c : rest) {
    if (!(c >= '0' && c <= '9') && c != '-') return false;
  }
  // Refuses empty fields, so S-1-5- and S-1--5 fail here or at the double-dash check.
  if (rest.front() == '-' || rest.back() == '-') return false;
  return rest.find("--") == std::string_view::npos;
}

std::optional<uid_t> parse_owner_uid(std::string_view text) {
  // Digits only and at most 10 of them, so signs and spaces are refused before from_chars;
  // 4294967295 still fits but is refused by the range check below.
  if (text.empty() || text.size() > 10) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  unsigned long value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size() || value > 0xFFFFFFFEul) return std::nullopt;
  return static_cast<uid_t>(value);
}

AgentResult<void> restrict_acl(const fs::path& path) {
  struct stat st {};
  int err = 0;
  if (::lstat(path.c_str(), &st) != 0) {
    err = errno;
  } else if (!S_ISLNK(st.st_mode) && ::chmod(path.c_str(), S_ISDIR(st.st_mode) ? 0700 : 0600) != 0) {
    err = errno;
  }
  if (err != 0) {
    return agent_fail(AgentError(fmt::format("chmod({}) failed: error {} ({})", path.string(), err, std::strerror(err))));
  }
  return {};
}

bool is_elevated() { return ::geteuid() == 0; }

}  // namespace zelk::agent
