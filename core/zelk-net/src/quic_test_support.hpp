#pragma once
// Shared set-up of the QUIC tests: two endpoints on loopback in one
// io_context, and a runner that fails the test instead of hanging when a
// coroutine never completes.

#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "zelk/net/net_error.hpp"
#include "zelk/net/quic_endpoint.hpp"
#include "zelk/base/testing/run_within.hpp"

namespace zelk::net::quic_test {

using namespace std::chrono_literals;
using asio::ip::udp;

// Runs `aw` on `io` until it completes; throws (failing the test) after `limit`.
template <class T>
T run(asio::io_context& io, asio::awaitable<T> aw, std::chrono::milliseconds limit = 20s) {
  return zelk::testing::run_within(io, std::move(aw), limit);
}

inline asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

// Lets the io_context process whatever is ready (packets in flight on loopback).
inline void settle(asio::io_context& io, std::chrono::milliseconds d = 20ms) {
  io.restart();
  const auto until = std::chrono::steady_clock::now() + d;
  while (std::chrono::steady_clock::now() < until) io.run_one_for(5ms);
}

inline std::vector<std::uint8_t> pattern(std::size_t n, std::uint32_t seed) {
  std::vector<std::uint8_t> v(n);
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& b : v) {
    x = x * 1664525u + 1013904223u;
    b = static_cast<std::uint8_t>(x >> 24);
  }
  return v;
}

inline TransportProfile quick_profile() {
  TransportProfile p;
  p.idle_timeout = 5s;
  return p;
}

struct Conns {
  std::shared_ptr<QuicConnection> client;
  std::shared_ptr<QuicConnection> server;
};

// Two endpoints on 127.0.0.1: `client` dials, `server` accepts.
class QuicPair {
 public:
  explicit QuicPair(const TransportProfile& profile = quick_profile()) {
    auto s = make_quic_endpoint(io.get_executor(), udp::endpoint(asio::ip::make_address("127.0.0.1"), 0), profile);
    auto c = make_quic_endpoint(io.get_executor(), udp::endpoint(asio::ip::make_address("127.0.0.1"), 0), profile);
    if (!s || !c) throw std::runtime_error("cannot bind loopback endpoints");
    server = *s;
    client = *c;
  }
  ~QuicPair() {
    client->close();
    server->close();
    settle(io, 5ms);
  }

  udp::endpoint server_addr() const { return server->local_endpoint(); }

  // Dials and accepts; both handshakes complete.
  asio::awaitable<Conns> connect() {
    auto dialed = co_await client->connect(server_addr(), "zelkapp");
    if (!dialed) throw std::runtime_error("connect failed: " + dialed.error().message());
    auto accepted = co_await server->accept();
    if (!accepted) throw std::runtime_error("accept failed: " + accepted.error().message());
    auto hs = co_await (*accepted)->handshake();
    if (!hs) throw std::runtime_error("inbound handshake failed: " + hs.error().message());
    co_return Conns{*dialed, *accepted};
  }

  asio::io_context io;
  std::shared_ptr<QuicEndpoint> server;
  std::shared_ptr<QuicEndpoint> client;
};

// Reads until the end of the stream; throws on a stream error.
inline asio::awaitable<std::vector<std::uint8_t>> read_all(RecvStream& s) {
  std::vector<std::uint8_t> out;
  std::vector<std::uint8_t> buf(64 * 1024);
  for (;;) {
    auto n = co_await s.read_some(buf);
    if (!n) throw std::runtime_error("read failed: " + n.error().message());
    if (*n == 0) co_return out;
    out.insert(out.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
  }
}

}  // namespace zelk::net::quic_test
