#pragma once
// The active local graphical session, where the session host must run: the
// session that logind shows on seat0 when logind runs; else the lowest X
// display with a socket in /tmp/.X11-unix. ZELKAPP_CONSOLE_SESSION names a
// file that overrides both (tests): lines "id=N", "display=:N" and
// "xauthority=PATH"; a missing or empty file means no session.
//
// THREADING: any thread; each call asks afresh (logind through loginctl).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace zelk::agent {

struct ConsoleSession {
  std::uint32_t id = 0;
  std::string display;     // DISPLAY of the session
  std::string xauthority;  // XAUTHORITY, empty when none is known
  bool operator==(const ConsoleSession&) const = default;
};

class SessionSource {
 public:
  virtual ~SessionSource() = default;
  virtual std::optional<ConsoleSession> active_session() = 0;
};

std::unique_ptr<SessionSource> make_session_source();
// Reads an override file as described above.
std::optional<ConsoleSession> read_session_file(const std::string& path);

}  // namespace zelk::agent
