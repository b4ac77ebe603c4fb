#pragma once
// Two admitted relay legs joined into one: the viewer's connection to the
// relay and the host's. From then on every stream one leg's peer opens is
// opened on the other leg, in the same order per kind (bidirectional,
// unidirectional), and its bytes are copied across in both directions. A FIN
// is passed on as a FIN, a reset as a reset with the same code, a stop-sending
// request as a stop-sending request with the same code (on a bidirectional
// stream the QUIC library tells the relay of a stop only at its next write
// there, without the code, so that one is passed on with code 0). When one leg closes,
// what it had already handed to the relay is allowed to reach the other side
// (for a short grace), and then the other leg is closed with the same
// application code and reason; when the leg ended otherwise (the relay
// dropped it as silent, or the transport gave up), the other leg is closed
// with kCloseRelayPeerLost.
//
// THREADING: everything runs on the relay thread. The forwarders (one per
// leg and stream kind) and the pipes (one per stream direction) are
// coroutines sharing the Splice through shared_ptr; the counters they keep
// are plain members, safe because the thread runs one handler at a time.

#include <array>
#include <chrono>
#include <memory>

#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>

#include "zelk/net/quic_connection.hpp"

namespace zelk::rendezvous {

class Splice : public std::enable_shared_from_this<Splice> {
 public:
  // Runs until both legs are closed. `drain` bounds how long the data of a
  // closed leg may take to reach the other leg's peer before that is closed.
  static asio::awaitable<void> run(std::shared_ptr<zelk::net::QuicConnection> a,
                                   std::shared_ptr<zelk::net::QuicConnection> b,
                                   std::chrono::steady_clock::duration drain);

  Splice(const asio::any_io_executor& ex, std::shared_ptr<zelk::net::QuicConnection> a,
         std::shared_ptr<zelk::net::QuicConnection> b);

 private:
  // Direction 0 carries a's peer's data to b's peer, direction 1 the reverse.
  static asio::awaitable<void> forward_bidi(std::shared_ptr<Splice> self, int dir);
  static asio::awaitable<void> forward_uni(std::shared_ptr<Splice> self, int dir);
  static asio::awaitable<void> pipe(std::shared_ptr<Splice> self, int dir,
                                    std::unique_ptr<zelk::net::RecvStream> src,
                                    std::unique_ptr<zelk::net::QuicSendStream> dst);
  asio::awaitable<bool> drained(int dir);

  const std::shared_ptr<zelk::net::QuicConnection>& from(int dir) const { return dir == 0 ? a_ : b_; }
  const std::shared_ptr<zelk::net::QuicConnection>& to(int dir) const { return dir == 0 ? b_ : a_; }
  void begin(int dir) { ++active_[dir]; }
  void done(int dir);

  std::shared_ptr<zelk::net::QuicConnection> a_;
  std::shared_ptr<zelk::net::QuicConnection> b_;
  // Forwarders and pipes still moving data in each direction.
  std::array<int, 2> active_{0, 0};
  asio::steady_timer idle_wake_;
};

}  // namespace zelk::rendezvous
