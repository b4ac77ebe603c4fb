#pragma once
// The host's half of making a peer link for one IncomingConnect.
//
// The viewer dials the host (LAN candidates, then hole punching) and falls
// back to the relay. The host meanwhile punches toward the viewer's public
// endpoint with short-lived datagrams (they open the host's own NAT for the
// viewer's attempts and die before the viewer's NAT) and accepts inbound QUIC
// connections for a direct budget (30 s without a relay, 8 s with one, none
// when ZELK_PEER_PATH=relay forces the relay). Then, with a relay offered, it
// dials the relay itself and waits for the viewer's stream there, while it
// goes on taking inbound connections in. The first connection on which the
// viewer opens its bidirectional control stream wins; every other one is
// closed as "superseded". Anyone who learnt this PC's address can dial it
// too, so the caller may pass a check of the stream's first frame: then an
// inbound connection wins only when its first frame (read within the control
// stream wait) passes, and one whose frame fails is closed at once as "not
// the announced viewer".
//
// The stages count from the viewer's request, `waited` before the call: a
// request that waited in line has had its viewer dialing, or waiting at the
// relay, meanwhile. A request late for a stage still gets the late window
// for it (the connection its viewer already made, its viewer at the relay).
//
// Errors: NoPeerLink ("no direct connection within budget", "endpoint
// closed", "viewer never opened a control stream via the relay", "relay did
// not answer within <limit>"), Net carrying the relay connection's stream
// error, or connect_relay's error unchanged.
//
// THREADING: run it on the engine's strand; it spawns its helper tasks there
// and cancels all of them before it returns.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>

#include <asio/awaitable.hpp>

#include "zelk/base/error.hpp"
#include "zelk/core/engine_error.hpp"
#include "link/link_context.hpp"
#include "zelk/net/quic_connection.hpp"
#include "zelk/net/quic_stream.hpp"
#include "zelk/wire/rendezvous_msg.hpp"

namespace zelk::core {

struct HostLink {
  std::shared_ptr<net::QuicConnection> connection;
  LinkPath path = LinkPath::Direct;
  // The bidirectional stream the viewer opened: the handshake, then the
  // sealed control messages.
  std::unique_ptr<net::QuicSendStream> send;
  std::unique_ptr<net::QuicRecvStream> recv;
  // The frame the check read off `recv` to choose this connection (direct
  // links with a check only); the stream goes on after it.
  std::optional<net::Bytes> first_frame;
};

// Whether a control stream's first frame comes from a viewer the host takes
// on this link: the one the IncomingConnect announced, or another viewer the
// rendezvous server announced that waits in line (the caller tells them
// apart by the frame).
using FirstFrameCheck = std::function<bool(std::span<const std::uint8_t> frame)>;

asio::awaitable<zelk::Result<HostLink>> establish_host_link(LinkContext ctx, net::IncomingConnect incoming,
                                                            FirstFrameCheck check = {},
                                                            std::chrono::milliseconds waited = {});

}  // namespace zelk::core
