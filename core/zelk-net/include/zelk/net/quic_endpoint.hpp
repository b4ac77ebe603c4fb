#pragma once
// The engine's QUIC endpoint: one UDP socket that both accepts inbound
// connections (with its server configuration) and dials out (with its default
// client configuration). Hole punching needs that: the peer must see the same
// address and port that we dial from and that our punch datagrams left from.
//
// Datagrams are routed to connections by destination connection ID (we issue
// 16-byte IDs). A datagram that belongs to no connection and whose first byte
// has bit 0x40 clear is not QUIC but a punch datagram; it is dropped silently.
// (The bit alone does not decide: ngtcp2 0.12 greases it on real packets.)
// send_punch() sends such datagrams with a small hop limit, so they open our
// own NAT but die before the peer's.
//
// Sending batches packets with UDP generic segmentation offload and receiving
// uses generic receive offload where the kernel allows; both fall back to one
// datagram per system call when it refuses.
//
// Closing: close() closes every connection (application code 0, reason
// "endpoint closed") and the socket. The endpoint also closes when the last
// handle to it and to all of its connections is released.
//
// THREADING: the endpoint and everything under it (connections, streams,
// timers) are bound to the executor given at creation, which must not run
// handlers concurrently (a strand or a single-threaded io_context). Call every
// method and await every operation from coroutines running on that executor,
// and release the last handles there. No locks are taken; ngtcp2 callbacks only
// record state and wake waiters, whose coroutines resume later on the same
// executor. Every awaitable supports per-operation cancellation: a cancelled
// connect() abandons its handshake and its connection, a cancelled accept()
// leaves the next inbound connection for the next accept().

#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>

#include "zelk/base/error.hpp"
#include "zelk/net/quic_connection.hpp"
#include "zelk/net/tls.hpp"

namespace zelk::net {

namespace detail {
class EndpointCore;
}

struct QuicEndpointStats {
  std::size_t connections = 0;  // connections the endpoint still holds (closing ones included)
  std::uint64_t datagrams_received = 0;
  std::uint64_t non_quic_dropped = 0;  // punch datagrams and other non-QUIC traffic
  bool gso = false;                    // sends are batched with UDP_SEGMENT
  bool gro = false;                    // receives are batched with UDP_GRO
  std::uint64_t retries_sent = 0;      // attempts asked to prove their address first
  std::uint64_t attempts_ignored = 0;  // attempts the inbound gate turned away
};

// How an endpoint meets new inbound connection attempts, at their first
// Initial packet and before any handshake work, so that turning one away
// costs next to nothing.
struct InboundGate {
  // Asked once per attempt with the client's address (once a Retry proved
  // it, when one was asked for); false ignores the attempt, and the client
  // sees its handshake time out. Runs on the endpoint's executor; endpoints
  // of one group call it from their own threads.
  std::function<bool(const asio::ip::udp::endpoint& from)> admit;
  // With more attempts than this still in their handshake, a client that
  // has not proved its address gets a Retry (a token it must echo) instead
  // of a connection: a spoofed source then costs one small packet and no
  // state. 0: always; the largest value: never.
  std::size_t retry_above = std::numeric_limits<std::size_t>::max();
  // How long a Retry token stays good.
  std::chrono::milliseconds retry_token_lifetime{10'000};
};

class QuicEndpoint : public std::enable_shared_from_this<QuicEndpoint> {
 public:
  explicit QuicEndpoint(std::shared_ptr<detail::EndpointCore> core);
  QuicEndpoint(const QuicEndpoint&) = delete;
  QuicEndpoint& operator=(const QuicEndpoint&) = delete;
  ~QuicEndpoint();

  asio::any_io_executor get_executor() const;
  // The bound address (with the port the operating system chose).
  asio::ip::udp::endpoint local_endpoint() const;

  // Replace the configurations; connections already made keep theirs.
  void set_server_config(QuicServerConfig config);
  void set_default_client_config(QuicClientConfig config);
  const QuicClientConfig& default_client_config() const;

  // Dials `remote` presenting `server_name` and waits for the handshake.
  // NetError Connect when the attempt cannot start (an invalid server name,
  // an address this socket cannot reach, a closed endpoint); NetError
  // Connection when the handshake fails or times out (the idle timeout of the
  // configuration's transport profile bounds it).
  asio::awaitable<zelk::Result<std::shared_ptr<QuicConnection>>> connect(asio::ip::udp::endpoint remote,
                                                                         std::string server_name);
  asio::awaitable<zelk::Result<std::shared_ptr<QuicConnection>>> connect(asio::ip::udp::endpoint remote,
                                                                         std::string server_name,
                                                                         QuicClientConfig config);

  // The next inbound connection attempt, as soon as its first packet arrived;
  // await its handshake() before using it (it reports a failed handshake,
  // also one that failed before it was taken). Up to 64 attempts wait to be
  // taken; beyond that failed ones make room, then new ones are ignored.
  // NetError Connection "endpoint closed" once the endpoint is closed.
  asio::awaitable<zelk::Result<std::shared_ptr<QuicConnection>>> accept();

  // Sends one non-QUIC datagram (its first byte must have bit 0x40 clear) with
  // the given IP TTL / IPv6 hop limit. NetError Io when the system refuses.
  zelk::Result<void> send_punch(asio::ip::udp::endpoint target, std::span<const std::uint8_t> bytes,
                                int hop_limit = 2);

  // Replaces the inbound gate (the default admits every attempt and never
  // asks for a Retry).
  void set_inbound_gate(InboundGate gate);

  void close();
  bool is_closed() const;
  QuicEndpointStats stats() const;

  // Test seam: drop every datagram in both directions, as if the network
  // between this endpoint and everyone else had vanished.
  void drop_all_datagrams_for_testing(bool drop);

 private:
  std::shared_ptr<detail::EndpointCore> core_;
};

// Binds a UDP socket at `addr` ("0.0.0.0:0" or "[::]:0" for an OS-chosen port;
// the IPv6 wildcard also accepts IPv4) on `executor` and creates an endpoint
// with a fresh server_tls_config() and client_tls_config(), both carrying
// `profile`. Returns the bind error (NetError Io) or the TLS error unchanged.
zelk::Result<std::shared_ptr<QuicEndpoint>> make_quic_endpoint(const asio::any_io_executor& executor,
                                                               const asio::ip::udp::endpoint& addr,
                                                               const TransportProfile& profile = {});

// `executors.size()` endpoints on one UDP port (SO_REUSEPORT), each on its own
// executor, so that several threads serve one address. The kernel steers each
// datagram by the first byte of its destination connection ID, which every
// endpoint of the group stamps into the IDs it issues: a client that moves to
// another address or port keeps reaching the endpoint that holds its
// connection. A client's first Initial (its own random ID) lands on any one
// of them. The endpoints only accept; dial from another endpoint.
zelk::Result<std::vector<std::shared_ptr<QuicEndpoint>>> make_quic_endpoint_group(
    const std::vector<asio::any_io_executor>& executors, const asio::ip::udp::endpoint& addr,
    const TransportProfile& profile = {});

}  // namespace zelk::net
