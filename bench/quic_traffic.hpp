#pragma once
// Traffic for the QUIC benchmarks: an io_context on its own thread (one per
// side, as two engines would have), and the senders and receivers of the two
// shapes the product uses, one long bidirectional stream and many
// unidirectional streams (video frames), and a link of two endpoints on
// loopback to carry them. Failures throw: a benchmark that
// cannot move its bytes has nothing to report.

#include <cstdint>
#include <future>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_future.hpp>

#include "zelk/net/quic_connection.hpp"
#include "zelk/net/quic_endpoint.hpp"

namespace zelk::bench {

inline constexpr std::size_t kChunk = 64 * 1024;
inline constexpr std::size_t kFrame = 200 * 1024;

// One io_context on its own thread.
class Runner {
 public:
  Runner() : work_(asio::make_work_guard(io)), thread_([this] { io.run(); }) {}
  ~Runner() {
    work_.reset();
    io.stop();
    thread_.join();
  }
  template <class T>
  T run(asio::awaitable<T> aw) {
    return asio::co_spawn(io, std::move(aw), asio::use_future).get();
  }
  asio::io_context io;

 private:
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread thread_;
};

inline asio::awaitable<std::size_t> drain(net::RecvStream& s) {
  std::vector<std::uint8_t> buf(kChunk);
  std::size_t total = 0;
  for (;;) {
    auto n = co_await s.read_some(buf);
    if (!n) throw std::runtime_error(n.error().message());
    if (*n == 0) co_return total;
    total += *n;
  }
}

inline asio::awaitable<std::size_t> send_on_bidi(std::shared_ptr<net::QuicConnection> conn, std::size_t bytes) {
  auto bi = co_await conn->open_bi();
  if (!bi) throw std::runtime_error(bi.error().message());
  for (std::size_t sent = 0; sent < bytes; sent += kChunk) {
    std::vector<std::uint8_t> chunk(kChunk, 0x5a);
    auto w = co_await bi->send->write(std::move(chunk));
    if (!w) throw std::runtime_error(w.error().message());
  }
  co_await bi->send->finish();
  co_return bytes;
}

inline asio::awaitable<std::size_t> receive_bidi(std::shared_ptr<net::QuicConnection> conn) {
  auto bi = co_await conn->accept_bi();
  if (!bi) throw std::runtime_error(bi.error().message());
  co_return co_await drain(*bi->recv);
}

// `frames` unidirectional streams of `size` bytes, one after another.
inline asio::awaitable<std::size_t> send_frames(std::shared_ptr<net::QuicConnection> conn, int frames,
                                                std::size_t size = kFrame) {
  for (int i = 0; i < frames; ++i) {
    auto s = co_await conn->open_uni();
    if (!s) throw std::runtime_error(s.error().message());
    std::vector<std::uint8_t> frame(size, 0x33);
    auto w = co_await (*s)->write(std::move(frame));
    if (!w) throw std::runtime_error(w.error().message());
    co_await (*s)->finish();
  }
  co_return static_cast<std::size_t>(frames) * size;
}

inline asio::awaitable<std::size_t> receive_frames(std::shared_ptr<net::QuicConnection> conn, int frames) {
  std::size_t total = 0;
  for (int i = 0; i < frames; ++i) {
    auto s = co_await conn->accept_uni();
    if (!s) throw std::runtime_error(s.error().message());
    total += co_await drain(**s);
  }
  co_return total;
}

// A dialing and an accepting endpoint, each on its own thread.
struct LoopbackLink {
  Runner client_side;
  Runner server_side;
  std::shared_ptr<net::QuicEndpoint> client;
  std::shared_ptr<net::QuicEndpoint> server;
  std::shared_ptr<net::QuicConnection> client_conn;
  std::shared_ptr<net::QuicConnection> server_conn;

  // `profile`: the transport settings of both endpoints (the engine's by default).
  explicit LoopbackLink(const net::TransportProfile& profile = {}) {
    const asio::ip::udp::endpoint any(asio::ip::make_address("127.0.0.1"), 0);
    client = client_side.run(make(any, profile));
    server = server_side.run(make(any, profile));
  }
  ~LoopbackLink() {
    client_side.run(drop(std::move(client_conn), std::move(client)));
    server_side.run(drop(std::move(server_conn), std::move(server)));
  }

  static asio::awaitable<std::shared_ptr<net::QuicEndpoint>> make(asio::ip::udp::endpoint addr,
                                                                  net::TransportProfile profile) {
    auto ep = net::make_quic_endpoint(co_await asio::this_coro::executor, addr, profile);
    if (!ep) throw std::runtime_error(ep.error().message());
    co_return *ep;
  }
  static asio::awaitable<int> drop(std::shared_ptr<net::QuicConnection> conn, std::shared_ptr<net::QuicEndpoint> ep) {
    conn.reset();
    ep->close();
    co_return 0;
  }

  void connect() {
    auto accepted = std::async(std::launch::async, [&] { return server_side.run(accept(server)); });
    client_conn = client_side.run(dial(client, server->local_endpoint()));
    server_conn = accepted.get();
  }
  static asio::awaitable<std::shared_ptr<net::QuicConnection>> dial(std::shared_ptr<net::QuicEndpoint> ep, asio::ip::udp::endpoint to) {
    auto c = co_await ep->connect(to, "zelkapp");
    if (!c) throw std::runtime_error(c.error().message());
    co_return *c;
  }
  static asio::awaitable<std::shared_ptr<net::QuicConnection>> accept(std::shared_ptr<net::QuicEndpoint> ep) {
    auto c = co_await ep->accept();
    if (!c) throw std::runtime_error(c.error().message());
    auto hs = co_await (*c)->handshake();
    if (!hs) throw std::runtime_error(hs.error().message());
    co_return *c;
  }
};

}  // namespace zelk::bench
