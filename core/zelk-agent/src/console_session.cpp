/*
 * Finds the active graphical console session as a numeric id, an X display and an Xauthority path.
 * make_session_source picks a file-backed source when ZELKAPP_CONSOLE_SESSION is set and
 * non-empty, otherwise the system source. The system source asks loginctl for seat0's active
 * session when the systemd seats folder exists. It falls back to scanning X sockets, where only
 * root's or the recorded owner's socket counts. The small parsers below turn loginctl output,
 * socket names and session files into those fields.
 */
#include "zelk/agent/console_session.hpp"

#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>

#include <pwd.h>
#include <sys/stat.h>

#include "process.hpp"
#include "zelk/agent/agent_config.hpp"
#include "zelk/agent/agent_paths.hpp"

namespace zelk::agent {
namespace fs = std::filesystem;
namespace {

// Skips leading non-digits, then requires every remaining character to be a digit that fits in 32
// bits: "session7" gives 7, "12a" and "abc" give nothing. The maximum 32-bit value is refused as
// well.
std::optional<std::uint32_t> digits_of(std::string_view text) {
  while (!text.empty() && (text.front() < '0' || text.front() > '9')) text.remove_prefix(1);
  std::uint32_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size() || value == 0xFFFFFFFFu) return std::nullopt;
  return value;
}

// Splits output into lines and keeps each "key=value" pair, splitting at the first '='. Lines
// without '=' are ignored, a later duplicate key overwrites an earlier one, and a last line
// without a newline is still read: "ActiveSession=3\n" gives {ActiveSession: 3}.
std::map<std::string, std::string> properties(const std::string& output) {
  std::map<std::string, std::string> out;
  std::size_t start = 0;
  while (start < output.size()) {
    auto end = output.find('\n', start);
    if (end == std::string::npos) end = output.size();
    auto line = output.substr(start, end - start);
    if (auto eq = line.find('='); eq != std::string::npos) out[line.substr(0, eq)] = line.substr(eq + 1);
    start = end + 1;
  }
  return out;
}

// Tries the two per-user runtime paths first, then the .Xauthority in the user's passwd home
// folder. An empty uid text, or no existing file, gives an empty path.
std::string xauthority_for(const std::string& uid_text) {
  if (uid_text.empty()) return {};
  for (const auto& candidate : {"/run/user/" + uid_text + "/gdm/Xauthority", "/run/user/" + uid_text + "/Xauthority"}) {
    if (fs::exists(candidate)) return candidate;
  }
  unsigned long uid = 0;
  std::from_chars(uid_text.data(), uid_text.data() + uid_text.size(), uid);
  if (const passwd* pw = ::getpwuid(static_cast<uid_t>(uid)); pw != nullptr && pw->pw_dir != nullptr) {
    auto home = fs::path(pw->pw_dir) / ".Xauthority";
    if (fs::exists(home)) return home.string();
  }
  return {};
}

class OverrideSource final : public SessionSource {
 public:
  explicit OverrideSource(std::string path) : path_(std::move(path)) {}
  // The file is read again on every call, so edits to it take effect at the next query.
  std::optional<ConsoleSession> active_session() override { return read_session_file(path_); }

 private:
  std::string path_;
};

class SystemSource final : public SessionSource {
 public:
  std::optional<ConsoleSession> active_session() override {
    // logind is asked only when its seats folder exists; if it gives no session, the socket scan
    // still runs.
    if (fs::is_directory("/run/systemd/seats")) {
      if (auto s = from_logind()) return s;
    }
    return from_x_sockets();
  }

 private:
  // Needs two successful loginctl runs. The session name must yield an id through digits_of, and
  // the Display property must be non-empty. Its User value is handed on as the uid text for the
  // Xauthority lookup.
  static std::optional<ConsoleSession> from_logind() {
    auto seat = run_program({"/bin/loginctl", "show-seat", "seat0", "--property=ActiveSession"});
    if (seat.exit_code != 0) return std::nullopt;
    auto name = properties(seat.output)["ActiveSession"];
    if (name.empty()) return std::nullopt;
    auto session = run_program({"/bin/loginctl", "show-session", name, "--property=Display", "--property=User",
                                "--property=Type"});
    if (session.exit_code != 0) return std::nullopt;
    auto props = properties(session.output);
    auto id = digits_of(name);
    if (!id || props["Display"].empty()) return std::nullopt;
    return ConsoleSession{*id, props["Display"], xauthority_for(props["User"])};
  }

  static std::optional<ConsoleSession> from_x_sockets() {
    // The owner as install recorded it; none when there is no valid record.
    std::optional<uid_t> owner;
    if (auto config = load_config()) owner = parse_owner_uid(config->owner_sid);
    return x_display_session("/tmp/.X11-unix", owner);
  }
};

}  // namespace

// Reads "key=value" lines, ignoring other lines and unknown keys; a later "id" line replaces an
// earlier one. Without a valid id the whole file is refused. Display and xauthority stay empty
// when absent.
std::optional<ConsoleSession> read_session_file(const std::string& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  ConsoleSession s;
  bool have_id = false;
  std::string line;
  while (std::getline(in, line)) {
    auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    auto key = line.substr(0, eq);
    auto value = line.substr(eq + 1);
    if (key == "id") {
      auto id = digits_of(value);
      // The first-character check matters because digits_of alone would skip the 'x' in "x5" and
      // accept 5.
      if (!id || value.empty() || value.front() < '0' || value.front() > '9') return std::nullopt;
      s.id = *id;
      have_id = true;
    } else if (key == "display") {
      s.display = value;
    } else if (key == "xauthority") {
      s.xauthority = value;
    }
  }
  if (!have_id) return std::nullopt;
  return s;
}

// Picks the lowest-numbered "X<n>" entry that is itself a socket, owned by root or by owner. A
// missing or unreadable folder yields no entries and so no session.
std::optional<ConsoleSession> x_display_session(const fs::path& socket_dir, std::optional<uid_t> owner) {
  std::optional<std::uint32_t> lowest;
  uid_t lowest_uid = 0;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(socket_dir, ec)) {
    auto name = entry.path().filename().string();
    // "Xnot-a-number" fails here, before digits_of could skip its letters.
    if (!name.starts_with("X") || name.size() < 2 || name[1] < '0' || name[1] > '9') continue;
    auto n = digits_of(name.substr(1));
    // Numbers not below the best so far are skipped before any lstat.
    if (!n || (lowest && *n >= *lowest)) continue;
    struct stat st {};
    // lstat does not follow links, so a symlink to root's socket is not taken.
    if (::lstat(entry.path().c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
    if (st.st_uid != 0 && (!owner || st.st_uid != *owner)) continue;
    lowest = n;
    lowest_uid = st.st_uid;
  }
  if (!lowest) return std::nullopt;
  std::string xauth;
  // A user's socket uses that user's Xauthority; root's falls back to this process's XAUTHORITY,
  // if set.
  if (lowest_uid != 0) {
    xauth = xauthority_for(std::to_string(lowest_uid));
  } else if (const char* own = std::getenv("XAUTHORITY")) {
    xauth = own;
  }
  return ConsoleSession{*lowest, ":" + std::to_string(*lowest), xauth};
}

std::unique_ptr<SessionSource> make_session_source() {
  if (const char* path = std::getenv("ZELKAPP_CONSOLE_SESSION"); path != nullptr && *path != '\0') {
    return std::make_unique<OverrideSource>(path);
  }
  return std::make_unique<SystemSource>();
}

}  // namespace zelk::agent
