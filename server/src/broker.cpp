/*
 * Builds the pair of messages that introduce a viewer to a host. broker() compares the two public
 * IPs once, asks offer_relay() for at most one hint, and copies that same hint into both messages,
 * so both legs carry one token and one key. offer_relay() draws the token and a hex session key
 * from libsodium's random source. It registers them with the shared offers, set to expire
 * offer_ttl after now.
 */
#include "broker.hpp"

#include <sodium.h>

#include "socket_address.hpp"

namespace zelk::rendezvous {
namespace {

// The token is 16 random bytes, and the test expects a token of exactly this size.
constexpr std::size_t kTokenLen = 16;
constexpr std::size_t kSessionKeyBytes = 16;

}  // namespace

bool same_public_ip(const asio::ip::udp::endpoint& a, const asio::ip::udp::endpoint& b) {
  return unmapped(a.address()) == unmapped(b.address());
}

Broker::Broker(std::optional<std::string> relay_public, std::shared_ptr<RelayOffers> offers,
               std::chrono::steady_clock::duration offer_ttl)
    : relay_public_(std::move(relay_public)), offers_(std::move(offers)), offer_ttl_(offer_ttl) {
  // randombytes_buf needs an initialised libsodium, and sodium_init returns a negative value only
  // on failure, so a failed init ends the process here.
  if (sodium_init() < 0) std::abort();
}

std::optional<zelk::net::RelayHint> Broker::offer_relay(RelayParties parties,
                                                        std::chrono::steady_clock::time_point now) {
  // With no relay address text or no offers table there is no relay, and both messages carry
  // nullopt.
  if (!relay_public_ || !offers_) return std::nullopt;
  zelk::net::RelayHint hint;
  hint.relay_addr = *relay_public_;
  hint.token.resize(kTokenLen);
  randombytes_buf(hint.token.data(), hint.token.size());
  std::uint8_t raw[kSessionKeyBytes];
  randombytes_buf(raw, sizeof raw);
  // 16 random bytes become 32 hex characters, plus one byte for the terminator that sodium_bin2hex
  // writes.
  char hex[kSessionKeyBytes * 2 + 1];
  sodium_bin2hex(hex, sizeof hex, raw, sizeof raw);
  hint.session_key = hex;
  offers_->add(hint.token, hint.session_key, now + offer_ttl_, std::move(parties));
  return hint;
}

Brokered Broker::broker(const Party& viewer, const Party& host, std::chrono::steady_clock::time_point now) {
  const bool same_ip = same_public_ip(viewer.public_endpoint, host.public_endpoint);
  // Each party's network key comes from the address it reached this server from, and the relay
  // admits by these parties.
  const auto relay = offer_relay(RelayParties{viewer.device_id, host.device_id,
                                              network_key(viewer.public_endpoint.address()),
                                              network_key(host.public_endpoint.address())},
                                 now);

  Brokered out;
  out.to_host.viewer_endpoint = to_wire_endpoint(viewer.public_endpoint);
  out.to_host.viewer_pub_key = viewer.pub_key;
  out.to_host.relay = relay;
  out.to_host.peer_local_endpoints = viewer.local_endpoints;
  out.to_host.same_public_ip = same_ip;

  out.to_viewer.ok = true;
  out.to_viewer.peer_endpoint = to_wire_endpoint(host.public_endpoint);
  out.to_viewer.peer_pub_key = host.pub_key;
  out.to_viewer.relay = relay;
  out.to_viewer.peer_local_endpoints = host.local_endpoints;
  out.to_viewer.same_public_ip = same_ip;
  return out;
}

zelk::net::ConnectResponse Broker::refusal(std::string error) {
  zelk::net::ConnectResponse r;
  r.ok = false;
  r.error = std::move(error);
  return r;
}

}  // namespace zelk::rendezvous
