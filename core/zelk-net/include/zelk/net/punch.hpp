#pragma once
// Hole punching: repeated QUIC connection attempts to one address until one
// completes or the attempts run out. The viewer runs one per LAN candidate
// and one towards the host's public endpoint; the attempts themselves (sent
// from the engine's one socket) open this side's NAT for the peer.
//
// THREADING: an awaitable on the endpoint's executor (see quic_endpoint.hpp).
// Cancelling it abandons the attempt in progress and its handshake.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>

#include "zelk/base/error.hpp"
#include "zelk/net/quic_endpoint.hpp"
#include "zelk/net/tls.hpp"

namespace zelk::net {

struct DialParams {
  std::chrono::milliseconds timeout{1000};  // one attempt, from connect to completed handshake
  asio::ip::udp::endpoint target;
  std::shared_ptr<QuicEndpoint> endpoint;  // dials with its default client configuration
  std::string server_name{kPeerServerName};
  std::uint32_t attempts = 1;  // 0 counts as 1
  std::chrono::milliseconds pause{200};  // after every failed attempt
};

// The connection of the first attempt that completes. Otherwise the error of
// the latest attempt that failed with an error (a timeout does not replace
// it), or NetError PunchFailed(attempts) when every attempt timed out.
// A failing call takes at most max(attempts, 1) x (timeout + pause).
asio::awaitable<zelk::Result<std::shared_ptr<QuicConnection>>> punch_dial(DialParams params);

}  // namespace zelk::net
