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

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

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

  // Replaces the server configuration; connections already made keep theirs.
  void set_server_config(QuicServerConfig config);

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

}  // namespace zelk::net
