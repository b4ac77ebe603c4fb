#pragma once
// A bare rendezvous client for tests and benchmarks of the server: the QUIC
// layer and the wire messages only, no engine. It registers devices, sends
// requests, sends malformed bytes on purpose, and reads whatever the server
// sends back.
//
//   asio::io_context io;
//   auto ack = run(io, [&]() -> asio::awaitable<RegisterAck> {
//     auto client = co_await TestClient::connect(server.rendezvous_address());
//     co_return co_await client->register_device(TestIdentity::generate());
//   }());
//
// Coroutines here and in tests keep co_await arguments in named variables of
// the parameter's own type and never co_await inside a condition: g++ 12
// miscompiles converted temporaries and such conditions.
//
// THREADING: a client, its endpoint and its background reader live on the
// executor of the coroutine that connected it (one single-threaded
// io_context); use it only from coroutines on that io_context.

#include <chrono>
#include <deque>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <sodium.h>

#include "zelk/crypto/session.hpp"
#include "zelk/net/frame.hpp"
#include "zelk/net/quic_connection.hpp"
#include "zelk/net/quic_endpoint.hpp"
#include "zelk/wire/rendezvous_msg.hpp"
#include "zelk/base/testing/run_within.hpp"

namespace zelk::rendezvous::testing {

using namespace std::chrono_literals;

// Runs `aw` on `io` until it completes and returns its result (rethrowing
// its exception); throws when it has not completed after `limit`, so a
// hanging test fails instead of hanging.
template <class T>
T run(asio::io_context& io, asio::awaitable<T> aw, std::chrono::milliseconds limit = 30s) {
  return zelk::testing::run_within(io, std::move(aw), limit);
}

// A device identity: a fresh Ed25519 key pair.
struct TestIdentity {
  crypto::PublicKey public_key{};
  crypto::SecretKey secret_key{};

  static TestIdentity generate() {
    if (sodium_init() < 0) throw std::runtime_error("sodium_init failed");
    TestIdentity id;
    crypto_sign_keypair(id.public_key.data(), id.secret_key.data());
    return id;
  }
  net::Bytes key() const { return net::Bytes(public_key.begin(), public_key.end()); }
  net::Bytes sign(std::span<const std::uint8_t> message) const {
    const auto sig = crypto::sign(secret_key, message);
    return net::Bytes(sig.begin(), sig.end());
  }
};

// A transport profile with keep-alives, as engines use, and short idle
// timeouts so that a test with a dead server fails fast.
inline net::TransportProfile test_profile() {
  net::TransportProfile p;
  p.idle_timeout = 10s;
  p.keep_alive = 1s;
  return p;
}

class TestClient {
 public:
  // Dials `server` from a fresh endpoint bound to `local_ip` and opens the
  // rendezvous stream (nothing is written yet).
  static asio::awaitable<std::unique_ptr<TestClient>> connect(asio::ip::udp::endpoint server) {
    std::string loopback = "127.0.0.1";
    co_return co_await connect(server, std::move(loopback));
  }

  static asio::awaitable<std::unique_ptr<TestClient>> connect(asio::ip::udp::endpoint server, std::string local_ip) {
    const auto ex = co_await asio::this_coro::executor;
    auto ep = net::make_quic_endpoint(ex, asio::ip::udp::endpoint(asio::ip::make_address(local_ip), 0), test_profile());
    if (!ep) throw std::runtime_error("test client: cannot bind: " + ep.error().message());
    auto client = co_await connect_via(server, *ep);
    client->owns_endpoint_ = true;
    co_return client;
  }

  // Dials from an endpoint the caller owns (several clients may share one
  // socket; their datagrams then arrive in the order the server sent them).
  static asio::awaitable<std::unique_ptr<TestClient>> connect_via(asio::ip::udp::endpoint server,
                                                                  std::shared_ptr<net::QuicEndpoint> ep) {
    std::string server_name = "localhost";
    auto conn = co_await ep->connect(server, std::move(server_name));
    if (!conn) throw std::runtime_error("test client: cannot connect: " + conn.error().message());
    auto bi = co_await (*conn)->open_bi();
    if (!bi) throw std::runtime_error("test client: cannot open the stream: " + bi.error().message());
    std::unique_ptr<TestClient> client(new TestClient(ep, *conn, std::move(bi->send)));
    client->start_reader(std::move(bi->recv));
    co_return client;
  }

  TestClient(const TestClient&) = delete;
  TestClient& operator=(const TestClient&) = delete;
  ~TestClient() {
    conn_->close(0, "test client done");
    if (owns_endpoint_) endpoint_->close();
  }

  const std::shared_ptr<net::QuicConnection>& connection() const { return conn_; }
  const std::shared_ptr<net::QuicEndpoint>& endpoint() const { return endpoint_; }
  asio::ip::udp::endpoint local_address() const { return endpoint_->local_endpoint(); }

  // One frame holding `msg`.
  asio::awaitable<void> send(net::RendezvousMsg msg) {
    auto w = co_await net::write_rendezvous_frame(*send_, msg);
    if (!w) throw std::runtime_error("test client: write failed: " + w.error().message());
  }

  // Arbitrary bytes on the stream, frame layout or not.
  asio::awaitable<void> send_raw(net::Bytes bytes) {
    auto w = co_await send_->write(std::move(bytes));
    if (!w) throw std::runtime_error("test client: write failed: " + w.error().message());
  }

  asio::awaitable<void> finish() { (void)co_await send_->finish(); }

  // The next message from the server, or nullopt when the stream ended (see
  // end_reason()) or nothing came within `limit`.
  asio::awaitable<std::optional<net::RendezvousMsg>> next(std::chrono::milliseconds limit = std::chrono::milliseconds(10'000)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    auto inbox = inbox_;
    while (inbox->msgs.empty() && !inbox->ended && std::chrono::steady_clock::now() < deadline) {
      inbox->wake.expires_at(deadline);
      co_await inbox->wake.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    }
    if (inbox->msgs.empty()) co_return std::nullopt;
    auto msg = std::move(inbox->msgs.front().second);
    last_arrival_ = inbox->msgs.front().first;
    inbox->msgs.pop_front();
    co_return msg;
  }

  // When the message next() returned last arrived, counted across every
  // client of the process (to compare arrival order between clients).
  std::uint64_t last_arrival() const { return last_arrival_; }

  // Why the server's stream ended (empty while it has not).
  const std::string& end_reason() const { return inbox_->end_reason; }

  // How long request() waits for its reply (10 s unless set).
  void set_reply_limit(std::chrono::milliseconds limit) { reply_limit_ = limit; }

  // Sends `msg` and returns the next message; throws when none comes.
  asio::awaitable<net::RendezvousMsg> request(net::RendezvousMsg msg) {
    co_await send(std::move(msg));
    auto reply = co_await next(reply_limit_);
    if (!reply) throw std::runtime_error("test client: no reply (" + end_reason() + ")");
    co_return std::move(*reply);
  }

  // The whole registration: hello, challenge, signed register, acknowledgement.
  asio::awaitable<net::RegisterAck> register_device(const TestIdentity& id) {
    std::vector<net::Endpoint> none;
    co_return co_await register_device(id, std::move(none));
  }

  asio::awaitable<net::RegisterAck> register_device(const TestIdentity& id, std::vector<net::Endpoint> local) {
    net::RendezvousMsg hello{net::RegisterHello{id.key()}};
    auto challenge = co_await request(std::move(hello));
    if (auto* ack = std::get_if<net::RegisterAck>(&challenge.body)) co_return *ack;
    auto* c = std::get_if<net::RegisterChallenge>(&challenge.body);
    if (!c) throw std::runtime_error("test client: expected a RegisterChallenge");
    net::Register reg;
    reg.pub_key = id.key();
    reg.signature = id.sign(crypto::register_transcript(c->nonce, id.public_key));
    reg.kind = 2;
    reg.version = "0.1.0";
    reg.local_endpoints = std::move(local);
    net::RendezvousMsg msg{std::move(reg)};
    auto reply = co_await request(std::move(msg));
    auto* ack = std::get_if<net::RegisterAck>(&reply.body);
    if (!ack) throw std::runtime_error("test client: expected a RegisterAck");
    co_return *ack;
  }

  // A ConnectRequest from `viewer` for `target`, and its reply.
  asio::awaitable<net::ConnectResponse> connect_to(std::string target, const TestIdentity& viewer) {
    std::vector<net::Endpoint> none;
    co_return co_await connect_to(std::move(target), viewer, std::move(none));
  }

  asio::awaitable<net::ConnectResponse> connect_to(std::string target, const TestIdentity& viewer,
                                                   std::vector<net::Endpoint> local) {
    net::ConnectRequest req;
    req.target_id = std::move(target);
    req.viewer_pub_key = viewer.key();
    req.local_endpoints = std::move(local);
    net::RendezvousMsg msg{std::move(req)};
    auto reply = co_await request(std::move(msg));
    auto* resp = std::get_if<net::ConnectResponse>(&reply.body);
    if (!resp) throw std::runtime_error("test client: expected a ConnectResponse");
    co_return *resp;
  }

 private:
  struct Inbox {
    explicit Inbox(const asio::any_io_executor& ex) : wake(ex) {}
    std::deque<std::pair<std::uint64_t, net::RendezvousMsg>> msgs;
    bool ended = false;
    std::string end_reason;
    asio::steady_timer wake;
  };

  TestClient(std::shared_ptr<net::QuicEndpoint> ep, std::shared_ptr<net::QuicConnection> conn,
             std::unique_ptr<net::QuicSendStream> send)
      : endpoint_(std::move(ep)),
        conn_(std::move(conn)),
        send_(std::move(send)),
        inbox_(std::make_shared<Inbox>(endpoint_->get_executor())) {}

  void start_reader(std::unique_ptr<net::QuicRecvStream> recv) {
    asio::co_spawn(endpoint_->get_executor(), read_loop(inbox_, std::move(recv)), [](std::exception_ptr) {});
  }

  static asio::awaitable<void> read_loop(std::shared_ptr<Inbox> inbox, std::unique_ptr<net::QuicRecvStream> recv) {
    for (;;) {
      auto msg = co_await net::read_rendezvous_frame(*recv);
      if (!msg) {
        inbox->end_reason = msg.error().message();
        break;
      }
      if (!*msg) {
        inbox->end_reason = "stream finished";
        break;
      }
      inbox->msgs.emplace_back(++arrivals(), std::move(**msg));
      inbox->wake.cancel();
    }
    inbox->ended = true;
    inbox->wake.cancel();
  }

  static std::uint64_t& arrivals() {
    static std::uint64_t count = 0;
    return count;
  }

  std::shared_ptr<net::QuicEndpoint> endpoint_;
  std::shared_ptr<net::QuicConnection> conn_;
  std::unique_ptr<net::QuicSendStream> send_;
  std::shared_ptr<Inbox> inbox_;
  bool owns_endpoint_ = false;
  std::uint64_t last_arrival_ = 0;
  std::chrono::milliseconds reply_limit_{10'000};
};

}  // namespace zelk::rendezvous::testing
