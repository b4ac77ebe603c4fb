/*
 * Reads a connected socket's peer process, user and group IDs through SO_PEERCRED, returning the
 * system error text on failure, and admits a peer only when it is root or the given owner.
 */
#include "zelk/control/peer.hpp"

#include <sys/socket.h>

#include <cerrno>
#include <system_error>

namespace zelk::control {

std::expected<PeerCredentials, std::string> peer_credentials(int fd) {
  ucred cred{};
  socklen_t len = sizeof(cred);
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
    return std::unexpected(std::system_category().message(errno));
  }
  return PeerCredentials{cred.pid, cred.uid, cred.gid};
}

bool peer_allowed(const PeerCredentials& peer, std::optional<uid_t> owner) {
  // With no owner only uid 0 passes; with owner 1000, uids 0 and 1000 pass.
  return peer.uid == 0 || (owner && peer.uid == *owner);
}

}  // namespace zelk::control
