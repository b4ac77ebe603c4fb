#pragma once
// The relay: a QUIC endpoint of its own where the two sides of a brokered
// connection meet when they cannot reach each other directly.
//
// Each leg (viewer or host) connects, opens one bidirectional stream and sends
// its admission (the token and session key from its relay hint). A leg whose
// admission is missing, late, malformed or not a live brokering is closed
// with kCloseRelayRefused. The first admitted leg of a session is held until
// its partner arrives (streams it opens meanwhile wait, in order, inside the
// transport); when the partner comes the two are spliced. A held leg whose
// partner does not come within the partner wait (as long as a viewer waits
// for its host) is closed with kCloseRelayNoPartner. However a first leg
// ends without its partner (its wait runs out, its client leaves, it is
// dropped as gone or pushed out), its session is over: its offer ends, and
// the partner, should it come later, is refused at once.
//
// Room (relay_room.hpp): a session takes one of the relay's places from its
// first leg on; a waiting leg also takes one of its network's waiting places,
// and a spliced session a place of the device that asked for it, and of the
// device asked for when a leg is that device's own. A leg the relay has no
// room for is closed with kCloseRelayBusy and leaves its offer unused, so
// that it can come again. When the relay is full, a newcomer (a first leg)
// whose network has waiting places left, and whose offer admits it, takes
// the place of a waiting leg, which is closed with kCloseRelayBusy: the
// longest-waiting leg of the holder (an IPv4 address or an IPv6 /48) with
// the most legs waiting, the newcomer counted with its own holder's, so that
// on a tie its own holder's longest-waiting leg gives way (among other
// holders tied for the most, the one whose longest-waiting leg has waited
// longest). No one gives way when the newcomer's holder has no leg waiting
// and no holder has more than one, nor when every place is held by a
// spliced session. So the legs of viewers waiting for a busy host, of
// devices that asked for it and went silent, and the host's own glances at
// the relay never use up the host's room, nor does a device that dials both
// legs of its own sessions with the host, and a few networks' waiting legs
// never keep out another's.
//
// A client may die without closing its leg. Every admitted leg is watched:
// one from which nothing is heard for the silence limit (the relay endpoint
// probes idle legs well within it) is closed (kCloseNormal, kReasonSilent),
// which ends its wait or its splice and frees its room, long before the wait
// or the idle timeout would. A held leg of a live client answers the probes
// and keeps its place for the whole wait. A leg short of room first has the
// legs holding that room probed at once, and those whose client is gone
// dropped.
//
// THREADING: runs on the relay thread, its own io_context, so relayed traffic
// never waits behind rendezvous work. The offers are the only state shared
// with the rendezvous thread (RelayOffers locks for itself).

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>

#include "admission_error.hpp"
#include "relay_offers.hpp"
#include "relay_room.hpp"
#include "server_config.hpp"
#include "zelk/net/quic_endpoint.hpp"
#include "zelk/wire/relay_admission.hpp"

namespace zelk::rendezvous {

class Relay : public std::enable_shared_from_this<Relay> {
 public:
  Relay(std::shared_ptr<zelk::net::QuicEndpoint> endpoint, std::shared_ptr<RelayOffers> offers, Timeouts timeouts,
        const Limits& limits);

  // Accepts legs until the endpoint closes.
  static asio::awaitable<void> run(std::shared_ptr<Relay> self);

  // Closes the endpoint and with it every leg.
  void shutdown();

 private:
  // A leg admitted first, waiting for its partner.
  struct Held {
    explicit Held(const asio::any_io_executor& ex) : timer(ex) {}
    std::string key;  // its session's
    std::shared_ptr<zelk::net::QuicConnection> conn;
    RelayParties parties;
    std::string network;  // its client's, whose waiting place it holds
    RelayRoom::Place place = 0;
    asio::steady_timer timer;
  };
  // Two legs spliced into a running session.
  struct Active {
    std::shared_ptr<zelk::net::QuicConnection> first;
    std::shared_ptr<zelk::net::QuicConnection> second;
    RelayParties parties;
    RelayRoom::Place place = 0;
  };

  static asio::awaitable<void> serve_leg(std::shared_ptr<Relay> self, std::shared_ptr<zelk::net::QuicConnection> conn);
  // Ends a waiting leg's wait: the leg leaves the lists, its room comes back
  // and its session's offer ends. False when that was done already (another
  // ending came first).
  bool end_wait(const std::shared_ptr<Held>& held);
  // Gives a place back to the room (false when that was done already).
  bool give_back(RelayRoom::Place place);
  // Closes a waiting leg whose place a newcomer takes.
  void push_out(RelayRoom::Place place);
  // Before a leg is refused for want of room: probes the legs holding the
  // room it needs (those waiting from its network, the spliced sessions that
  // share a device with its own), and ends those whose client does not
  // answer (killed, crashed), giving their room back, so that a device that
  // is gone never keeps a live one out.
  static asio::awaitable<void> drop_gone_legs(std::shared_ptr<Relay> self, RelayParties parties, std::string network);
  // Closes the leg once its client has been silent for `quiet`; ends when the leg closes.
  static asio::awaitable<void> watch_leg(std::shared_ptr<zelk::net::QuicConnection> conn,
                                         std::chrono::milliseconds quiet, std::string remote);
  // The admission the leg sends on its first stream, or the reason it has none.
  static asio::awaitable<std::expected<zelk::net::RelayAdmission, AdmissionError>> read_admission(
      std::shared_ptr<zelk::net::QuicConnection> conn);

  std::shared_ptr<zelk::net::QuicEndpoint> endpoint_;
  std::shared_ptr<RelayOffers> offers_;
  Timeouts timeouts_;
  RelayRoom room_;
  std::unordered_map<std::string, std::shared_ptr<Held>> held_;  // by session key
  std::unordered_map<RelayRoom::Place, std::shared_ptr<Held>> held_by_place_;
  std::vector<std::shared_ptr<Active>> active_;
};

}  // namespace zelk::rendezvous
