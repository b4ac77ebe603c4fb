#pragma once
// Turns one viewer's ConnectRequest for an online host into the two messages
// that introduce them: the IncomingConnect for the host and the
// ConnectResponse for the viewer. Each side learns the other's public
// endpoint (the address this server sees its rendezvous connection come
// from), key and LAN candidates, whether both share one public IP (then LAN
// candidates are worth racing), and, when the relay runs, the same relay hint:
// the relay's public address, a fresh random token and a fresh random session
// key, registered with the relay offers so that the relay admits exactly
// these two legs.
//
// THREADING: used on the rendezvous thread; the offers it fills are shared
// with the relay thread (RelayOffers locks for itself).

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/ip/udp.hpp>

#include "relay_offers.hpp"
#include "zelk/wire/rendezvous_msg.hpp"

namespace zelk::rendezvous {

// One side of a brokering, as the server knows it.
struct Party {
  asio::ip::udp::endpoint public_endpoint;
  zelk::net::Bytes pub_key;
  std::vector<zelk::net::Endpoint> local_endpoints;
  std::string device_id;
};

struct Brokered {
  zelk::net::IncomingConnect to_host;
  zelk::net::ConnectResponse to_viewer;
};

// Both endpoints carry the same IP (IPv4-mapped IPv6 counts as its IPv4).
bool same_public_ip(const asio::ip::udp::endpoint& a, const asio::ip::udp::endpoint& b);

class Broker {
 public:
  // relay_public: the "host:port" text put into relay hints; nullopt when the
  // relay does not run (then no hint is offered).
  Broker(std::optional<std::string> relay_public, std::shared_ptr<RelayOffers> offers,
         std::chrono::steady_clock::duration offer_ttl);

  Brokered broker(const Party& viewer, const Party& host, std::chrono::steady_clock::time_point now);

  // A ConnectResponse that refuses with `error`.
  static zelk::net::ConnectResponse refusal(std::string error);

 private:
  std::optional<zelk::net::RelayHint> offer_relay(RelayParties parties, std::chrono::steady_clock::time_point now);

  std::optional<std::string> relay_public_;
  std::shared_ptr<RelayOffers> offers_;
  std::chrono::steady_clock::duration offer_ttl_;
};

}  // namespace zelk::rendezvous
