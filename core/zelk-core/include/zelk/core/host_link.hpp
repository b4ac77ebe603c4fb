#pragma once
// The host's half of making a peer link for one IncomingConnect.
//
// The viewer dials the host (LAN candidates, then hole punching) and falls
// back to the relay. The host meanwhile punches toward the viewer's public
// endpoint with short-lived datagrams (they open the host's own NAT for the
// viewer's attempts and die before the viewer's NAT) and accepts inbound QUIC
// connections for a direct budget (30 s without a relay, 8 s with one, none
// when ZELK_PEER_PATH=relay forces the relay). The first inbound connection on
// which the viewer opens its bidirectional control stream wins; every other
// one is closed as "superseded". Without a winner, and with a relay offered,
// the host dials the relay itself and waits for the viewer's stream there.
//
// Errors: NoPeerLink ("no direct connection within budget", "endpoint
// closed", "viewer never opened a control stream via the relay", "relay did
// not answer within <limit>"), Net carrying the relay connection's stream
// error, or connect_relay's error unchanged.
//
// THREADING: run it on the engine's strand; it spawns its helper tasks there
// and cancels all of them before it returns.

#include <memory>

#include <asio/awaitable.hpp>

#include "zelk/base/error.hpp"
#include "zelk/core/engine_error.hpp"
#include "zelk/core/link_context.hpp"
#include "zelk/net/quic_connection.hpp"
#include "zelk/net/quic_stream.hpp"
#include "zelk/net/rendezvous_msg.hpp"

namespace zelk::core {

struct HostLink {
  std::shared_ptr<net::QuicConnection> connection;
  LinkPath path = LinkPath::Direct;
  // The bidirectional stream the viewer opened: the handshake, then the
  // sealed control messages.
  std::unique_ptr<net::QuicSendStream> send;
  std::unique_ptr<net::QuicRecvStream> recv;
};

asio::awaitable<zelk::Result<HostLink>> establish_host_link(LinkContext ctx, net::IncomingConnect incoming);

}  // namespace zelk::core
