#pragma once
// The two halves of a QUIC stream, as RecvStream and SendStream.
//
// A QuicSendStream keeps written bytes until the peer acknowledges them; write()
// takes the bytes over at once while the stream has room (less than the stream
// receive window unacknowledged on this stream, and less than the send window
// over the whole connection) and otherwise waits. finish() queues the FIN and
// does not wait for the peer; delivered() waits for its acknowledgements, so
// that a close right after it loses nothing. Dropping a send half that was neither finished
// nor reset finishes it; dropping a receive half that was not read to the end
// stops it with code 0. Each half keeps its connection open while it lives.
//
// THREADING: a stream belongs to its connection's executor; call every method
// and await every operation from coroutines on that executor. One reader per
// receive half and one writer at a time per send half. Every awaitable
// supports per-operation cancellation (e.g. `read_some(..) || timer`); a
// cancelled read consumes nothing and a cancelled write takes nothing over.

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include <asio/awaitable.hpp>

#include "zelk/net/stream.hpp"

namespace zelk::net {

class QuicConnection;
namespace detail {
struct Stream;
}

class QuicRecvStream final : public RecvStream {
 public:
  QuicRecvStream(std::shared_ptr<QuicConnection> conn, std::shared_ptr<detail::Stream> stream);
  QuicRecvStream(const QuicRecvStream&) = delete;
  QuicRecvStream& operator=(const QuicRecvStream&) = delete;
  ~QuicRecvStream() override;

  std::int64_t id() const override;
  // Between 1 and buf.size() bytes, 0 at the end of the stream; Reset when the
  // peer reset it, ConnectionClosed when the connection is gone.
  asio::awaitable<StreamResult<std::size_t>> read_some(std::span<std::uint8_t> buf) override;
  // Sends STOP_SENDING with `code` and discards whatever was not read yet.
  void stop(std::uint64_t code) override;

 private:
  std::shared_ptr<QuicConnection> conn_;
  std::shared_ptr<detail::Stream> s_;
};

class QuicSendStream final : public SendStream {
 public:
  QuicSendStream(std::shared_ptr<QuicConnection> conn, std::shared_ptr<detail::Stream> stream);
  QuicSendStream(const QuicSendStream&) = delete;
  QuicSendStream& operator=(const QuicSendStream&) = delete;
  ~QuicSendStream() override;

  std::int64_t id() const override;
  // Stopped when the peer sent STOP_SENDING (a write may still be taken
  // before the stop shows), Closed after finish() or reset(), ConnectionClosed
  // when the connection is gone.
  asio::awaitable<StreamResult<void>> write(std::vector<std::uint8_t> data) override;
  asio::awaitable<StreamResult<void>> finish() override;
  // Stopped or Closed (reset) as write() reports them, ConnectionClosed when
  // the connection goes before the acknowledgements come.
  asio::awaitable<StreamResult<void>> delivered() override;
  // Sends RESET_STREAM with `code`; unsent and unacknowledged bytes are dropped.
  void reset(std::uint64_t code) override;
  // Bytes written and not yet handed to ngtcp2 (which packs handed bytes into
  // packets as congestion control allows).
  std::uint64_t unsent() const override;
  asio::awaitable<StreamResult<void>> unsent_at_most(std::uint64_t bytes) override;
  // unsent_at_most(lead), then waits while more bytes are in flight than the
  // stream's delay window (delay_window.hpp), which this first call starts.
  asio::awaitable<StreamResult<void>> bulk_room(std::uint64_t lead) override;
  // How fast written bytes left while unsent_at_most() waited for them (0
  // before the first such wait); once bulk_room() was used, the delay
  // window's bytes per smoothed round trip.
  std::uint64_t send_rate() const override;
  // Completes with the peer's STOP_SENDING code once it asks us to stop; with
  // ConnectionClosed when the connection goes first, and with Closed once the
  // stream ended without being stopped (every byte and the FIN acknowledged,
  // or reset by us). ngtcp2 0.12 announces neither STOP_SENDING nor its code:
  // a stop shows when ngtcp2 refuses our next bytes or closes the stream.
  // A unidirectional stream then reports the exact code (after one more round
  // trip); a bidirectional one reports 0 while its other direction is open.
  asio::awaitable<StreamResult<std::uint64_t>> stopped();
  // Completes once a write on this stream waits for room that only the peer
  // can make: the peer's flow-control window (the stream's or the
  // connection's) holds our bytes back and every byte that left is
  // acknowledged, so nothing moves until the peer reads. Fails as write() does.
  // Lets a test tell a peer that stopped reading from one that is merely slow.
  asio::awaitable<StreamResult<void>> held_by_peer();

 private:
  std::shared_ptr<QuicConnection> conn_;
  std::shared_ptr<detail::Stream> s_;
};

struct QuicBiStream {
  std::unique_ptr<QuicSendStream> send;
  std::unique_ptr<QuicRecvStream> recv;
};

}  // namespace zelk::net
