#pragma once
// The viewers at this host's door: inbound connections from the moment they
// are accepted, through the QUIC handshake and the viewer's control stream,
// to its first frame, and from then on held until a hosting run serves them
// or they go away.
//
// Several viewers may be at the door at once: a viewer who dialed while the
// host was busy with another (a session, a dead connection's key
// confirmation), or whose connection lost the race to another viewer's. A
// held viewer is not turned away because another one was served first: it
// waits, its connection kept alive by the transport, until its own turn, or
// until its viewer gives up and closes. A connection is taken in whatever the
// hosting runs do meanwhile, so no viewer's handshake waits on them either.
//
// What a control stream's first frame must be is up to the admission check
// given to check_with(): a connection whose frame fails it is closed at once
// as "not the announced viewer"; one the host could never serve is answered
// at once with the check's refusal (the answer its turn would give) and let
// go, instead of taking a place; one that never opens its stream, or never
// finishes its frame, within the control stream wait is closed as
// "superseded". The lobby holds at most `capacity` viewers and one
// connection per viewer key: a newer connection of the same viewer closes
// the older one as "superseded". When the lobby is full, a newcomer takes
// the place of a held viewer this host can no longer serve (the oldest such,
// whoever holds its network), else of the longest-waiting viewer of the
// network with the most viewers here, counting the newcomer (the newcomer's
// own when it has as many as any other). A network is weighed by who holds
// it (zelk::net::holder_key()): an IPv6 household's many /64s count as one,
// and the viewers this host reached at the relay all count as one holder.
// So among viewers it could still serve, a holder that floods the lobby
// makes only its own give way: a newcomer makes another holder's viewer
// give way only when that holder has more viewers here than the newcomer's
// own (counting the newcomer), or when the newcomer's holder has none here
// and no holder more than one (the longest-waiting viewer then gives way).
// A newcomer from one /64 may take the place of a viewer from another /64
// of the same /48.
//
// THREADING: everything on the endpoint's executor (the engine's strand).
// The lobby's tasks hold it weakly; close() or the lobby's end stops them.

#include <chrono>
#include <string>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>

#include "zelk/base/error.hpp"
#include "zelk/base/task.hpp"
#include "link/relay_legs.hpp"
#include "zelk/core/engine_config.hpp"
#include "zelk/net/quic_connection.hpp"
#include "zelk/net/quic_endpoint.hpp"
#include "zelk/net/quic_stream.hpp"
#include "zelk/wire/rendezvous_msg.hpp"
#include "zelk/wire/wire.hpp"

namespace zelk::core {

// A viewer whose control stream is open, with the frame that got it in.
struct HeldViewer {
  std::uint64_t id = 0;
  std::shared_ptr<net::QuicConnection> connection;
  net::QuicBiStream stream;
  // Absent when the lobby reads no frames (no admission check).
  std::optional<net::Bytes> first_frame;
  // The key the viewer proved with its first frame; empty when it proved
  // none (no check, or an unsigned AuthStart).
  net::Bytes key;
  // Whether its first frame, an AuthStart, asks to pair; absent when the
  // check found no AuthStart (or made none).
  std::optional<bool> pairing = {};
  bool relayed = false;
  std::string relay_session;  // the relay session it came through
};

// What the door makes of a control stream's first frame.
struct DoorVerdict {
  enum class Kind { Hold, NotAnnounced, Refuse };
  Kind kind = Kind::NotAnnounced;
  // Hold: the key the viewer proved (empty for one without a proved key).
  net::Bytes key;
  // Refuse: the message that tells the viewer why, sent as a handshake frame.
  net::Bytes refusal;
  // Hold: whether the frame, an AuthStart, asks to pair (HeldViewer::pairing).
  std::optional<bool> pairing = {};
};

// One held viewer as the full door weighs it: who holds its network, and
// whether this host could still serve it.
struct DoorPlace {
  std::string network;
  bool servable = true;
};

// The held viewer (an index into `held`, oldest first) whose place goes to a
// newcomer from `newcomer_network` at a full door: the first one this host
// can no longer serve, else the oldest of the network with the most viewers
// held, counting the newcomer (its own network when that has as many as
// any), else the oldest.
std::size_t place_to_free(std::span<const DoorPlace> held, std::string_view newcomer_network);

class ViewerLobby : public std::enable_shared_from_this<ViewerLobby> {
 public:
  // Looks at a control stream's first frame. `relayed_for` is set for a
  // connection this host dialed at the relay for the record of that key:
  // whoever comes through it is that viewer, announced by its record.
  using Admission =
      std::function<DoorVerdict(std::span<const std::uint8_t> frame, const std::optional<net::Bytes>& relayed_for)>;
  // Whether this host could still serve a held viewer at all.
  using Servable = std::function<bool(const HeldViewer&)>;

  static constexpr std::size_t kCapacity = 32;

  ViewerLobby(std::shared_ptr<net::QuicEndpoint> endpoint, LinkTimings timings, std::size_t capacity = kCapacity);
  ViewerLobby(const ViewerLobby&) = delete;
  ViewerLobby& operator=(const ViewerLobby&) = delete;
  ~ViewerLobby();

  // The check of first frames, and of held viewers when the door is full;
  // the first call sets them, later ones change nothing. Without an
  // admission check no frame is read: a connection is held as soon as its
  // control stream opens. Without `servable`, every held viewer counts as one
  // this host could serve.
  void check_with(Admission admission, Servable servable = {});
  // Starts taking inbound connections in (once).
  void open();
  // Dials the relay for a viewer whose record waits in line (a glance: is
  // its viewer there now?), unless this host has dialed that session
  // already; the dial goes on whatever the caller does meanwhile, and its
  // connection is taken in at the door (adopt), its viewer given
  // `stream_wait` to open its control stream.
  void dial_relay(net::RelayHint hint, net::Bytes key, std::chrono::milliseconds dial_limit,
                  std::chrono::milliseconds stream_wait);
  // A new link attempt's own mark at the relay stage (see relay_leg).
  RelayDialer relay_attempt() { return legs_.next_attempt(); }
  // The leg of the relay session `hint` names that a record's link attempt
  // waits on. A session has one leg of this host's at a time, whoever
  // dialed it (the relay would refuse a second): the connection on its way
  // in or held is taken; a dial in flight (a glance's, or an earlier
  // attempt's) is awaited until it lands or fails. The attempt dials a leg
  // of its own when the session has none yet, or when its last leg may come
  // again (its dial failed, or the relay closed it for want of room) and
  // was not the attempt's own dial: so each attempt dials once at most, and
  // what became of an ended attempt's dial is no answer for the next one.
  // Ask again once the leg returned has closed: another way in, the
  // attempt's own dial, or why the session is gone. Errors: the failed
  // dial's ("relay did not answer within <limit>", or connect_relay's
  // unchanged), Net with the relay's words when it closed the leg,
  // NoPeerLink "viewer never opened a control stream via the relay" when
  // this host let the leg go (or "endpoint closed").
  asio::awaitable<zelk::Result<std::shared_ptr<net::QuicConnection>>> relay_leg(
      RelayDialer attempt, net::RelayHint hint, net::Bytes key, std::chrono::milliseconds dial_limit,
      std::chrono::milliseconds stream_wait);
  // The relay connection of a relay session, on its way in or held.
  std::shared_ptr<net::QuicConnection> relay_connection(const std::string& session);
  // Whether this host has dialed the relay for that session already (the
  // dial may still be in flight, or its leg may have ended): a glance dials
  // no session it has dialed before.
  bool relay_dialed(const std::string& session) const;
  // Relay legs being dialed, on their way in or held: each counts against
  // what the relay allows this device at once.
  std::size_t relay_connections();
  // Closes every connection held or on its way in with `reason`, and takes
  // no more in.
  void close(std::string_view reason);

  // The viewers held now, in the order they came.
  std::vector<std::uint64_t> held();
  const HeldViewer* find(std::uint64_t id) const;
  // Out of the lobby, to be served.
  std::optional<HeldViewer> take(std::uint64_t id);
  // Closes a held viewer's connection with `reason`.
  void drop(std::uint64_t id, std::string_view reason);

  // Until a viewer is held, one leaves, or the endpoint closes; wakes every
  // waiter. Cancellable.
  asio::awaitable<void> changed();
  bool endpoint_closed() const { return endpoint_closed_; }

 private:
  // The tasks hold the lobby weakly: they may outlive it.
  static asio::awaitable<void> accept_loop(std::weak_ptr<ViewerLobby> weak, std::shared_ptr<net::QuicEndpoint> endpoint,
                                           LinkTimings timings, bool reads_frames);
  static asio::awaitable<void> take_in(std::weak_ptr<ViewerLobby> weak, std::shared_ptr<net::QuicConnection> conn,
                                       std::optional<net::Bytes> relay_key, LinkTimings timings,
                                       std::chrono::milliseconds stream_wait, bool reads_frames);
  // Dials a session's leg for `by`: its first, or the next once the last ended.
  void dial_leg(RelayDialer by, net::RelayHint hint, net::Bytes key, std::chrono::milliseconds dial_limit,
                std::chrono::milliseconds stream_wait);
  static asio::awaitable<void> relay_dial(std::weak_ptr<ViewerLobby> weak, std::shared_ptr<net::QuicEndpoint> endpoint,
                                          net::RelayHint hint, net::Bytes key, std::chrono::milliseconds dial_limit);
  // Takes in a connection this host made to the relay for the viewer with
  // `key`. Whoever comes through the relay session brokered for a viewer is
  // that viewer: its first frame is read, not checked. The connection stays
  // at the door until it is served, so a request that goes back in line
  // keeps its relay connection.
  void adopt(std::shared_ptr<net::QuicConnection> connection, net::Bytes key, std::string session,
             std::chrono::milliseconds stream_wait);
  void hold(HeldViewer viewer);
  // Closes a connection at the door with `reason`; a relay leg's end is
  // read off it first.
  void let_go(const std::shared_ptr<net::QuicConnection>& connection, const std::string& relay_session,
              std::string_view reason);
  // Tells a viewer the host cannot serve why, and lets it go.
  static asio::awaitable<void> refuse(std::shared_ptr<net::QuicConnection> conn, net::QuicBiStream stream,
                                      net::Bytes refusal);
  // Lets go of held viewers whose connection has closed (they gave up).
  void prune();
  void spawn(asio::awaitable<void> task, std::string_view name);
  void notify();

  std::shared_ptr<net::QuicEndpoint> endpoint_;
  LinkTimings timings_;
  std::size_t capacity_;
  Admission admission_;
  Servable servable_;
  bool open_ = false;
  bool checked_ = false;
  bool closed_ = false;
  bool endpoint_closed_ = false;
  std::uint64_t next_id_ = 1;
  std::vector<HeldViewer> held_;
  // Connections on their way in (handshake, control stream, first frame).
  struct Arriving {
    std::weak_ptr<net::QuicConnection> connection;
    std::string relay_session;  // empty for an inbound connection
  };
  std::vector<Arriving> arriving_;
  // This host's relay legs, and how each ended.
  RelayLegs legs_;
  std::vector<TaskHandle> tasks_;
  // Never expires: cancelling it wakes every changed().
  asio::steady_timer changed_;
};

}  // namespace zelk::core
