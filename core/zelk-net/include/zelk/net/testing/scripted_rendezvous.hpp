#pragma once
// Test helper: a rendezvous server whose every move the test scripts. It
// listens on a loopback QUIC endpoint, accepts one connection and the stream
// the client opens, and then reads and writes rendezvous frames on demand.
// Failures throw, so scripts can run inside coroutines.
//
// THREADING: everything runs on the io_context given at construction.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>

#include "zelk/net/frame.hpp"
#include "zelk/net/quic_endpoint.hpp"
#include "zelk/wire/rendezvous_msg.hpp"
#include "zelk/base/timeout.hpp"

namespace zelk::net::testing {

class ScriptedRendezvous {
 public:
  explicit ScriptedRendezvous(asio::io_context& io, const TransportProfile& profile = {},
                              const char* address = "127.0.0.1") {
    auto ep = make_quic_endpoint(io.get_executor(), asio::ip::udp::endpoint(asio::ip::make_address(address), 0),
                                 profile);
    if (!ep) throw std::runtime_error("cannot bind the scripted server: " + ep.error().message());
    endpoint = *ep;
  }
  ~ScriptedRendezvous() { endpoint->close(); }

  asio::ip::udp::endpoint address() const { return endpoint->local_endpoint(); }

  // The client's connection and the stream it opens (seen once it writes).
  asio::awaitable<void> accept() {
    auto c = co_await endpoint->accept();
    if (!c) throw std::runtime_error("accept failed: " + c.error().message());
    if (auto hs = co_await (*c)->handshake(); !hs) throw std::runtime_error("handshake failed: " + hs.error().message());
    conn = *c;
  }
  asio::awaitable<void> accept_stream() {
    auto s = co_await conn->accept_bi();
    if (!s) throw std::runtime_error("no stream: " + s.error().message());
    stream = std::move(*s);
  }

  // The next message; throws when the stream ends or fails.
  asio::awaitable<RendezvousMsg> read() {
    if (!stream.recv) co_await accept_stream();
    auto m = co_await read_rendezvous_frame(*stream.recv);
    if (!m) throw std::runtime_error("read failed: " + m.error().message());
    if (!*m) throw std::runtime_error("the client ended the stream");
    co_return std::move(**m);
  }

  // The next message, or nullopt when none arrives within `limit`.
  asio::awaitable<std::optional<RendezvousMsg>> read_within(std::chrono::milliseconds limit) {
    co_return co_await with_timeout(read(), limit);
  }

  asio::awaitable<void> write(RendezvousMsg msg) {
    if (auto r = co_await write_rendezvous_frame(*stream.send, msg); !r) {
      throw std::runtime_error("write failed: " + r.error().message());
    }
  }

  // Raw bytes on the stream (for frames a well-behaved server never sends).
  asio::awaitable<void> write_raw(std::vector<std::uint8_t> bytes) {
    if (auto r = co_await stream.send->write(std::move(bytes)); !r) {
      throw std::runtime_error("write failed: " + r.error().message());
    }
  }

  // Ends the stream towards the client.
  asio::awaitable<void> finish() { co_await stream.send->finish(); }

  std::shared_ptr<QuicEndpoint> endpoint;
  std::shared_ptr<QuicConnection> conn;
  QuicBiStream stream;
};

}  // namespace zelk::net::testing
