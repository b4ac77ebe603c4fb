#pragma once
// Endpoints that serve many clients from several threads: a group of QUIC
// endpoints on one UDP port, each on its own executor, with an inbound gate
// that meets every new connection attempt at its first packet.
//
// THREADING: each endpoint of a group is bound to its own executor, as
// QuicEndpoint says; the gate's admit() is called on each endpoint's executor
// (so from several threads at once) and the counters are atomic.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/ip/udp.hpp>

#include "zelk/base/error.hpp"
#include "zelk/net/quic_endpoint.hpp"
#include "zelk/net/tls.hpp"

namespace zelk::net {

struct InboundGateCounters {
  std::atomic<std::uint64_t> retries_sent{0};      // attempts asked to prove their address first
  std::atomic<std::uint64_t> attempts_ignored{0};  // attempts the gate turned away
};

// How the endpoints meet new inbound connection attempts, at their first
// Initial packet and before any handshake work, so that turning one away
// costs next to nothing.
struct InboundGate {
  // Asked once per attempt with the client's address (once a Retry proved
  // it, when one was asked for); false ignores the attempt, and the client
  // sees its handshake time out.
  std::function<bool(const asio::ip::udp::endpoint& from)> admit;
  // With more attempts than this still in their handshake on one endpoint, a
  // client that has not proved its address gets a Retry (a token it must
  // echo) instead of a connection: a spoofed source then costs one small
  // packet and no state. 0: always; the largest value: never.
  std::size_t retry_above = std::numeric_limits<std::size_t>::max();
  // How long a Retry token stays good.
  std::chrono::milliseconds retry_token_lifetime{10'000};
  std::shared_ptr<InboundGateCounters> counters = std::make_shared<InboundGateCounters>();
};

// `executors.size()` endpoints on one UDP port (SO_REUSEPORT), each on its own
// executor, so that several threads serve one address; each passes new
// attempts through `gate`. The kernel steers each datagram by the first byte
// of its destination connection ID, which every endpoint of the group stamps
// into the IDs it issues: a client that moves to another address or port
// keeps reaching the endpoint that holds its connection. A client's first
// Initial (its own random ID) lands on any one of them. A port someone else
// holds (also another group) is refused. The endpoints only accept; dial from
// another endpoint.
zelk::Result<std::vector<std::shared_ptr<QuicEndpoint>>> make_quic_endpoint_group(
    const std::vector<asio::any_io_executor>& executors, const asio::ip::udp::endpoint& addr,
    const TransportProfile& profile = {}, const InboundGate& gate = {});

}  // namespace zelk::net
