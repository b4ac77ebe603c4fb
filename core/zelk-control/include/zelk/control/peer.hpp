#pragma once
// Who is on the other end of a connected Unix-domain socket, as the kernel
// recorded it at connect time; the agent admits only root and its owner.
//
// THREADING: pure.

#include <expected>
#include <optional>
#include <string>
#include <sys/types.h>

namespace zelk::control {

struct PeerCredentials {
  pid_t pid = 0;
  uid_t uid = 0;
  gid_t gid = 0;
};

// SO_PEERCRED of `fd`, or the system error's text.
std::expected<PeerCredentials, std::string> peer_credentials(int fd);

// Whether a peer may use the control socket: root, or the owner when one is set.
bool peer_allowed(const PeerCredentials& peer, std::optional<uid_t> owner);

}  // namespace zelk::control
