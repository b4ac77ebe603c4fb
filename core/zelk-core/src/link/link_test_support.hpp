#pragma once
// Test support for the peer links: stand-ins for the far side, each a real
// QUIC endpoint on loopback. A StandInPeer accepts connections (the host a
// viewer dials, or the viewer's side of nothing at all); a StandInRelay takes
// relay admissions and can play the other side of the relayed session by
// opening a stream towards whoever was admitted.

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "engine_test_support.hpp"
#include "zelk/net/quic_endpoint.hpp"
#include "zelk/wire/relay_close.hpp"
#include "zelk/wire/rendezvous_msg.hpp"

namespace zelk::core::testing {

inline std::shared_ptr<net::QuicEndpoint> loopback_endpoint(asio::io_context& io, const char* ip = "127.0.0.1") {
  auto ep = net::make_quic_endpoint(io.get_executor(), asio::ip::udp::endpoint(asio::ip::make_address(ip), 0),
                                    quick_transport());
  if (!ep) throw std::runtime_error(ep.error().message());
  return *ep;
}

inline net::Endpoint endpoint_of(const net::QuicEndpoint& ep) {
  return net::Endpoint{"127.0.0.1", ep.local_endpoint().port()};
}

// Accepts every connection and keeps it.
class StandInPeer {
 public:
  explicit StandInPeer(asio::io_context& io) : endpoint(loopback_endpoint(io)) {
    asio::co_spawn(io, accept_loop(endpoint, state_), asio::detached);
  }
  ~StandInPeer() { endpoint->close(); }

  std::size_t accepted() const { return state_->conns.size(); }

  std::shared_ptr<net::QuicEndpoint> endpoint;

 private:
  struct State {
    std::vector<std::shared_ptr<net::QuicConnection>> conns;
  };
  static asio::awaitable<void> accept_loop(std::shared_ptr<net::QuicEndpoint> ep, std::shared_ptr<State> state) {
    for (;;) {
      auto c = co_await ep->accept();
      if (!c) co_return;
      if (co_await (*c)->handshake()) state->conns.push_back(*c);
    }
  }
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// Reads admissions; with `open_stream` it then opens a stream towards the
// admitted side and writes "r", as the relayed peer's control stream would.
class StandInRelay {
 public:
  // What the relay does with an admitted leg: open a stream towards it (a
  // viewer came), nothing (no viewer yet), close it for want of room, or
  // close it with its own words (the viewer's leg never came).
  enum class Answer { Stream, Silent, Busy, NoPartner };

  StandInRelay(asio::io_context& io, bool open_stream)
      : StandInRelay(io, std::vector<Answer>{open_stream ? Answer::Stream : Answer::Silent}) {}
  // Each leg in turn gets the next answer; the last one repeats.
  StandInRelay(asio::io_context& io, std::vector<Answer> answers) : endpoint(loopback_endpoint(io)) {
    asio::co_spawn(io, serve(endpoint, state_, std::move(answers)), asio::detached);
  }
  ~StandInRelay() { endpoint->close(); }

  net::RelayHint hint(std::string session_key = "session-1") const {
    return net::RelayHint{"127.0.0.1:" + std::to_string(endpoint->local_endpoint().port()), net::Bytes{7, 7, 7},
                          std::move(session_key)};
  }
  const std::vector<net::Bytes>& admissions() const { return state_->admissions; }

  std::shared_ptr<net::QuicEndpoint> endpoint;

 private:
  struct State {
    std::vector<net::Bytes> admissions;
    std::vector<std::shared_ptr<net::QuicConnection>> conns;
    std::vector<net::QuicBiStream> streams;
  };
  static asio::awaitable<void> serve(std::shared_ptr<net::QuicEndpoint> ep, std::shared_ptr<State> state,
                                     std::vector<Answer> answers) {
    for (;;) {
      auto c = co_await ep->accept();
      if (!c) co_return;
      if (!co_await (*c)->handshake()) continue;
      auto conn = *c;
      state->conns.push_back(conn);
      auto s = co_await conn->accept_bi();
      if (!s) continue;
      net::Bytes admission;
      std::array<std::uint8_t, 256> buf;
      for (;;) {
        auto n = co_await s->recv->read_some(buf);
        if (!n || *n == 0) break;
        admission.insert(admission.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
      }
      state->admissions.push_back(std::move(admission));
      const Answer answer = answers[std::min(state->admissions.size(), answers.size()) - 1];
      if (answer == Answer::Busy) conn->close(net::kRelayCloseBusy, "relay busy: no room");
      if (answer == Answer::NoPartner) conn->close(net::kRelayCloseNoPartner, "relay partner never arrived");
      if (answer == Answer::Stream) {
        auto out = co_await conn->open_bi();
        if (!out) continue;
        std::vector<std::uint8_t> r{'r'};
        co_await out->send->write(std::move(r));
        state->streams.push_back(std::move(*out));
      }
    }
  }
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace zelk::core::testing
