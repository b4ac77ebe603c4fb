#pragma once
// The host's half of making a peer link for one IncomingConnect.
//
// The viewer dials the host (LAN candidates, then hole punching) and falls
// back to the relay. The host meanwhile punches toward the viewer's public
// endpoint with short-lived datagrams (they open the host's own NAT for the
// viewer's attempts and die before the viewer's NAT) and waits for the viewer
// at its door (viewer_lobby.hpp) for a direct budget (30 s without a relay,
// 8 s with one, none when ZELK_PEER_PATH=relay forces the relay). Then, with
// a relay offered, it waits for the viewer's stream at the relay, while the
// door stays open: through the session's one leg of this host's (an offer
// admits the host once), whether a glance at the line dialed it already or
// the link dials it now (ViewerLobby::relay_leg). When the relay stage
// fails while a viewer at the door that may take the link is being probed,
// the link fails only once that probe has come back without it.
//
// Anyone who learnt this PC's address can dial it too, so the door may check
// each control stream's first frame (ViewerDoor::admission): a connection
// whose frame fails is closed at once as "not the announced viewer". Held
// viewers are either the record's own viewer, or another announced viewer
// that may go first (ViewerDoor::fit): one whose record waits further back
// in line while this one's viewer may have left. A held viewer takes the link
// only once its connection has shown it is alive (a probe answered within
// `peer_silence_limit`): a connection whose viewer died never wins, and is
// let go when its probe goes unanswered. The first held viewer that answers
// takes the link (waiting for one that may be dead would keep out one who is
// there). Viewers that did not take the link stay at the door, for their
// own turn; with a door of the link's own (no lobby
// given), they are closed as "superseded" when the link is made.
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
#include "link/viewer_lobby.hpp"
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
  // The key that frame proved (empty when none).
  net::Bytes viewer_key;
};

// Whether a control stream's first frame comes from a viewer the host takes
// on this link: the one the IncomingConnect announced, or another viewer the
// rendezvous server announced that waits in line (the caller tells them
// apart by the frame).
using FirstFrameCheck = std::function<bool(std::span<const std::uint8_t> frame)>;

// Whether a viewer held at the door may take this link: as the record's own
// viewer, as another announced viewer going first, or not now.
enum class ViewerFit { No, Own, Ahead };

// How viewers come in to a link.
struct ViewerDoor {
  // The engine's door, kept open between links; absent: one of this link's
  // own, closed with it.
  std::shared_ptr<ViewerLobby> lobby;
  // The door's check of first frames, and of held viewers when it is full
  // (see ViewerLobby::check_with).
  ViewerLobby::Admission admission;
  ViewerLobby::Servable servable;
  // Absent: every viewer held is the record's own.
  std::function<ViewerFit(const HeldViewer&)> fit;
  // Dials the relay (ViewerLobby::dial_relay) for at most `room` other
  // viewers in line that may be waiting there now. Absent: only the
  // record's own relay session is dialed.
  std::function<void(std::size_t room)> dial_waiting_relays;
};

asio::awaitable<zelk::Result<HostLink>> establish_host_link(LinkContext ctx, net::IncomingConnect incoming,
                                                            ViewerDoor door, std::chrono::milliseconds waited = {});

// A door of the link's own; with a check, only a viewer whose first frame
// passes it gets in.
asio::awaitable<zelk::Result<HostLink>> establish_host_link(LinkContext ctx, net::IncomingConnect incoming,
                                                            FirstFrameCheck check = {},
                                                            std::chrono::milliseconds waited = {});

// How long each stage of a link waits, counted from the viewer's request: a
// request that waited in line behind others has had its viewer dialing (or
// waiting at the relay) all that time.
struct LinkStages {
  std::chrono::milliseconds direct;
  std::chrono::milliseconds relay_stream;
};
LinkStages link_stages(const LinkTimings& t, bool relay, bool relay_only, std::chrono::milliseconds waited);

// Direct, or DirectLan when the viewer's address is one of its LAN endpoints.
LinkPath direct_path(const net::QuicConnection& conn, const net::IncomingConnect& incoming);

}  // namespace zelk::core
