#pragma once
// One QUIC connection of a QuicEndpoint, dialed or accepted.
//
// A connection is shared by reference counting. It stays open while any handle
// to it or to one of its streams lives; when the last one goes it closes with
// application code 0 and an empty reason. close(code, reason) closes it at
// once: pending stream data is dropped, the peer sees the code and the reason
// (an application close sent before the handshake completed reaches the peer
// as transport error 0xc without the reason, as QUIC requires), and every
// pending and later operation fails with StreamError::Kind::ConnectionClosed
// carrying the close's display text, for example
//   "connection closed by peer: code 0: session ended"
//   "connection closed locally: code 1: auth failed"
//   "idle timeout"
//   "tls handshake failed: tls alert 120 (no supported application protocol
//    could be negotiated)"
//
// THREADING: a connection is bound to its endpoint's executor (a strand or a
// single-threaded io_context). Call every method and await every operation from
// coroutines running on that executor, and release the last handle there too.
// Every awaitable supports per-operation cancellation, so for instance
//   co_await (conn->accept_uni() || timer.async_wait(asio::use_awaitable))
// with asio::experimental::awaitable_operators abandons the accept cleanly.

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>

#include "zelk/base/error.hpp"
#include "zelk/net/quic_stream.hpp"
#include "zelk/net/stream.hpp"
#include "zelk/net/tls.hpp"

namespace zelk::net {

class QuicEndpoint;
namespace detail {
class ConnCore;
}

// Why and how a connection ended.
struct CloseInfo {
  enum class Cause {
    Application,       // an application close (code and reason from the closing side)
    Transport,         // a transport or TLS error (code is the QUIC transport error code)
    IdleTimeout,       // nothing received for the idle timeout
    HandshakeTimeout,  // the handshake did not complete in time
    EndpointClosed,    // the endpoint closed under the connection
  };
  Cause cause = Cause::Application;
  bool by_peer = false;  // the peer sent the close
  std::uint64_t code = 0;
  std::string reason;
  std::string text;  // display text

  std::string message() const { return text; }
};

struct QuicConnectionStats {
  std::chrono::nanoseconds smoothed_rtt{0};
  std::chrono::nanoseconds latest_rtt{0};
  std::chrono::nanoseconds min_rtt{0};
  std::uint64_t cwnd = 0;
  std::uint64_t bytes_in_flight = 0;
  std::uint64_t packets_sent = 0;
  std::uint64_t packets_received = 0;
  // Packets carrying stream data that were declared lost (retransmitted).
  std::uint64_t stream_packets_lost = 0;
  // UDP payload size of the packets sent now (path MTU probing raises it).
  std::size_t datagram_size = 0;
};

class QuicConnection : public std::enable_shared_from_this<QuicConnection> {
 public:
  // Built by QuicEndpoint only.
  QuicConnection(std::shared_ptr<detail::ConnCore> core, std::shared_ptr<QuicEndpoint> endpoint);
  QuicConnection(const QuicConnection&) = delete;
  QuicConnection& operator=(const QuicConnection&) = delete;
  ~QuicConnection();

  // Waits until the handshake has completed (immediately true for a dialed
  // connection); NetError Connection with the close text when it failed.
  asio::awaitable<zelk::Result<void>> handshake();

  // Open a stream; waits while the peer's stream limit is reached.
  asio::awaitable<StreamResult<QuicBiStream>> open_bi();
  asio::awaitable<StreamResult<std::unique_ptr<QuicSendStream>>> open_uni();
  // The streams the peer opened, in the order of their stream IDs.
  asio::awaitable<StreamResult<QuicBiStream>> accept_bi();
  asio::awaitable<StreamResult<std::unique_ptr<QuicRecvStream>>> accept_uni();

  // Application close with `code` and `reason`; no effect once closed.
  void close(std::uint64_t code, std::string_view reason);
  // Completes when the connection has closed, for whatever reason.
  asio::awaitable<CloseInfo> closed();
  std::optional<CloseInfo> close_info() const;

  // Whether the peer still answers: an acknowledgement-eliciting probe (a PING) goes out now, and this
  // completes true as soon as any packet from the peer arrives after the call; false when `limit`
  // passes first or the connection is (or becomes) closed.
  asio::awaitable<bool> answers_within(std::chrono::milliseconds limit);
  // Completes once nothing has been received from the peer for `quiet` (counted from the later of the
  // call and the last packet received), while probes go out meanwhile at least every quiet/4 so that a
  // live peer's acknowledgements keep it heard. Completes at once when the connection is closed. Never
  // completes while the peer keeps answering.
  asio::awaitable<void> until_silent(std::chrono::milliseconds quiet);

  // The peer's address; IPv4 peers of a dual-stack endpoint appear as IPv4.
  asio::ip::udp::endpoint remote_endpoint() const;
  // SHA-256 of the certificate a dialed server presented; empty on accepted connections.
  std::optional<Sha256> peer_cert_sha256() const;
  QuicConnectionStats stats() const;

 private:
  friend class QuicRecvStream;
  friend class QuicSendStream;

  std::shared_ptr<detail::ConnCore> core_;
  std::shared_ptr<QuicEndpoint> endpoint_;
};

}  // namespace zelk::net
