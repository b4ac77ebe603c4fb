/*
 * Writes and reads the agent's state file: the device id, the time it was registered in Unix
 * seconds, and the login session id. write_agent_state builds the state from the clock and
 * XDG_SESSION_ID, turns it into three TOML lines and passes them to write_private_file, only
 * logging a failure. read_agent_state parses such a file back, leaving absent keys at their
 * defaults and refusing values of the wrong type or range.
 */
#include "zelk/agent/agent_state.hpp"

#include <charconv>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <sstream>

#include <fmt/format.h>
#include <toml++/toml.h>

#include "zelk/agent/agent_config.hpp"
#include "zelk/agent/agent_paths.hpp"
#include "zelk/base/log.hpp"

namespace zelk::agent {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kTarget = "zelk_agent::state";

std::uint32_t own_session() {
  // An unset, non-numeric or out-of-range value gives 0; "7" gives 7 and "c2" gives 0.
  const char* id = std::getenv("XDG_SESSION_ID");
  if (id == nullptr) return 0;
  std::string_view s(id);
  std::uint32_t value = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  return (ec == std::errc{} && end == s.data() + s.size()) ? value : 0;
}

}  // namespace

std::string serialize_state(const AgentState& s) {
  return fmt::format("device_id = {}\nregistered_at = {}\nsession_id = {}\n", toml_quote(s.device_id),
                     s.registered_at, s.session_id);
}

void write_agent_state(std::string_view device_id) {
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  // A clock set before 1970 is clamped to 0.
  AgentState state{std::string(device_id), std::max<std::int64_t>(secs.count(), 0), own_session()};
  auto path = state_path();
  std::error_code ec;
  // Creating the folder is best effort; if it fails, the write below fails and is only logged.
  if (path.has_parent_path()) fs::create_directories(path.parent_path(), ec);
  if (auto written = write_private_file(path, serialize_state(state)); !written) {
    log::warn(kTarget, "cannot write agent state",
              {log::display("error", written.error().message()), log::display("path", path.string())});
  }
}

AgentResult<AgentState> read_agent_state(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return agent_fail(AgentError::os("cannot read " + path.string(), std::error_code(errno, std::generic_category())));
  std::stringstream buf;
  buf << in.rdbuf();
  AgentState state;
  try {
    toml::table t = toml::parse(buf.str(), path.string());
    if (const toml::node* n = t.get("device_id")) {
      auto v = n->value_exact<std::string>();
      if (!v) return agent_fail(AgentError("invalid type for `device_id`"));
      state.device_id = *v;
    }
    if (const toml::node* n = t.get("registered_at")) {
      auto v = n->value_exact<std::int64_t>();
      if (!v) return agent_fail(AgentError("invalid type for `registered_at`"));
      state.registered_at = *v;
    }
    if (const toml::node* n = t.get("session_id")) {
      auto v = n->value_exact<std::int64_t>();
      // session_id is read as a 64-bit integer so that -1 and 4294967296 are caught before the
      // cast narrows it.
      if (!v || *v < 0 || *v > std::numeric_limits<std::uint32_t>::max()) {
        return agent_fail(AgentError("invalid value for `session_id`"));
      }
      state.session_id = static_cast<std::uint32_t>(*v);
    }
  } catch (const toml::parse_error& e) {
    // toml::parse throws on malformed text such as a key with no value, and the parser's
    // description becomes the cause.
    return agent_fail(AgentError("cannot parse " + path.string(), std::string(e.description())));
  }
  return state;
}

}  // namespace zelk::agent
