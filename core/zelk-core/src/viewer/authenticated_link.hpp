#pragma once
// The step a viewer's connect and its pairing share: the peer link to the
// host, the control stream on it, and the viewer's side of the handshake, all
// within the operation's one deadline.
//
// THREADING: an awaitable on the engine's strand.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "viewer/viewer_deadline.hpp"
#include "viewer/viewer_handshake.hpp"
#include "zelk/base/error.hpp"
#include "zelk/core/engine.hpp"
#include "zelk/core/engine_error.hpp"
#include "zelk/net/quic_connection.hpp"

namespace zelk::core {

// Why the relay closed a viewer's connection with `code` (one of its own,
// 2 and up), in words a user understands; `reason` is what the relay said.
EngineError relay_refusal(std::uint64_t code, const std::string& reason);

struct AuthenticatedLink {
  std::shared_ptr<net::QuicConnection> connection;
  LinkPath path = LinkPath::Direct;
  ViewerAuthOutcome auth;
};

// How the connection is closed when the handshake fails or runs out of time.
struct FailedAuthClose {
  std::uint64_t code;
  std::string_view reason;
};

// `secret` is the session password or the pairing digits; `pinned` the host
// key this device already trusts. Errors: the link's, NoPeerLink when the
// link dies before its control stream opens or the deadline passes,
// RelayRefused when the relay closed the link (relay_refusal), HostBusy when
// the deadline passes while a host reached directly holds this viewer at its
// door (through the relay the viewer cannot tell whether the host came), and
// the handshake's own.
asio::awaitable<zelk::Result<AuthenticatedLink>> link_and_authenticate(std::shared_ptr<Engine> engine,
                                                                      std::string peer_id, std::string secret,
                                                                      std::optional<PublicKey> pinned, bool pairing,
                                                                      Deadline deadline, FailedAuthClose on_failure);

}  // namespace zelk::core
