#pragma once
// The active local graphical session, where the session host must run: the
// session that logind shows on seat0 when logind runs; else the lowest local
// X display whose socket in /tmp/.X11-unix belongs to root or to the agent's
// owner (any user may create a socket there, and the session host runs as
// root: another user's display is never used). ZELKAPP_CONSOLE_SESSION
// names a file that overrides both (tests): lines "id=N", "display=:N" and
// "xauthority=PATH"; a missing or empty file means no session.
//
// THREADING: any thread; each call asks afresh (logind through loginctl).

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <sys/types.h>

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
// The display without logind: the lowest "X<n>" in `socket_dir` that is a
// socket (not a link) owned by root or by `owner`. Its XAUTHORITY: the
// owner's when the owner's socket was chosen, else this process's.
std::optional<ConsoleSession> x_display_session(const std::filesystem::path& socket_dir,
                                                std::optional<uid_t> owner);
// Reads an override file as described above.
std::optional<ConsoleSession> read_session_file(const std::string& path);

}  // namespace zelk::agent
