/*
 * Tests the inbound gate and endpoint groups against an echo server that accepts connections and
 * echoes each one's first stream. One test forces a Retry for every attempt and checks that
 * admit() is asked once, with the client's address, after the address is proved. Another refuses
 * one loopback address and checks that only the other client connects. A four-endpoint group
 * sharing one port must spread 24 connections from a single client socket over at least two
 * endpoints, with and without a Retry, and a second group must be unable to bind the same port.
 */
#include <atomic>
#include <mutex>
#include <set>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>

#include "quic_test_support.hpp"
#include "zelk/net/quic_endpoint.hpp"
#include "zelk/net/quic_endpoint_group.hpp"

namespace zelk::net::quic_test {
namespace {

const auto kLoopback = asio::ip::make_address("127.0.0.1");

// Opens a stream, sends `n` bytes and expects them back from the server's echo.
asio::awaitable<bool> echo_round(std::shared_ptr<QuicConnection> conn, std::uint32_t seed) {
  auto bi = co_await conn->open_bi();
  if (!bi) co_return false;
  // A 3000-byte pattern chosen by seed is sent and finished, and the round passes only if the echo
  // matches it byte for byte.
  const auto sent = pattern(3000, seed);
  co_await bi->send->write(sent);
  co_await bi->send->finish();
  co_return co_await read_all(*bi->recv) == sent;
}

// Accepts connections and echoes their first stream until the endpoint closes.
asio::awaitable<void> echo_server(std::shared_ptr<QuicEndpoint> ep, std::atomic<int>* accepted) {
  for (;;) {
    auto conn = co_await ep->accept();
    // accept fails once the endpoint closes, which ends the loop.
    if (!conn) co_return;
    asio::co_spawn(
        ep->get_executor(),
        [c = *conn, accepted]() -> asio::awaitable<void> {
          if (!co_await c->handshake()) co_return;
          // Counted only after the handshake, so refused attempts never count.
          if (accepted) ++*accepted;
          auto bi = co_await c->accept_bi();
          if (!bi) co_return;
          auto data = co_await read_all(*bi->recv);
          co_await bi->send->write(std::move(data));
          co_await bi->send->finish();
          // Held until the client has everything and closes.
          co_await c->closed();
        },
        asio::detached);
  }
}

// A gated server of one endpoint on the pair's context, in place of the pair's own server.
std::shared_ptr<QuicEndpoint> gated_server(QuicPair& pair, const InboundGate& gate) {
  // One endpoint on the pair's context, bound to a free loopback port.
  auto g = make_quic_endpoint_group({pair.io.get_executor()}, udp::endpoint(kLoopback, 0), quick_profile(), gate);
  if (!g) throw std::runtime_error(g.error().message());
  return g->front();
}

TEST(InboundGate, RetryProvesTheAddressBeforeAdmitIsAskedAndTheConnectionWorks) {
  QuicPair pair;
  std::vector<udp::endpoint> asked;
  InboundGate gate;
  // With 0, pass_gate answers every Initial without a token with a Retry.
  gate.retry_above = 0;
  gate.admit = [&](const udp::endpoint& from) {
    asked.push_back(from);
    return true;
  };
  auto server = gated_server(pair, gate);
  asio::co_spawn(pair.io, echo_server(server, nullptr), asio::detached);
  const bool ok = run(pair.io, [&]() -> asio::awaitable<bool> {
    auto conn = co_await pair.client->connect(server->local_endpoint(), "zelkapp");
    if (!conn) throw std::runtime_error(conn.error().message());
    co_return co_await echo_round(*conn, 7);
  }());
  EXPECT_TRUE(ok);
  EXPECT_EQ(gate.counters->retries_sent.load(), 1u);
  server->close();
  // The unproved first Initial never reached admit(); the retried one did, once.
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0], pair.client->local_endpoint());
}

TEST(InboundGate, RefusedAddressGetsNoConnectionWhileOthersDo) {
  QuicPair pair;
  const auto refused_ip = asio::ip::make_address("127.0.0.2");
  InboundGate gate;
  gate.admit = [&](const udp::endpoint& from) { return from.address() != refused_ip; };
  auto server = gated_server(pair, gate);
  std::atomic<int> accepted{0};
  asio::co_spawn(pair.io, echo_server(server, &accepted), asio::detached);
  TransportProfile impatient = quick_profile();
  // A short idle timeout makes the refused connect give up quickly instead of stalling the test.
  impatient.idle_timeout = 300ms;
  auto refused_client = make_quic_endpoint(pair.io.get_executor(), udp::endpoint(refused_ip, 0), impatient);
  ASSERT_TRUE(refused_client.has_value());
  const bool ok = run(pair.io, [&]() -> asio::awaitable<bool> {
    auto refused = co_await (*refused_client)->connect(server->local_endpoint(), "zelkapp");
    EXPECT_FALSE(refused.has_value()) << "a refused address got a connection";
    auto conn = co_await pair.client->connect(server->local_endpoint(), "zelkapp");
    if (!conn) throw std::runtime_error(conn.error().message());
    co_return co_await echo_round(*conn, 3);
  }());
  EXPECT_TRUE(ok);
  EXPECT_EQ(accepted.load(), 1);
  // At least one, since the refused client may resend its Initial.
  EXPECT_GE(gate.counters->attempts_ignored.load(), 1u);
  (*refused_client)->close();
  server->close();
}

// Endpoints of one group, each on its own thread.
struct Group {
  // Each endpoint gets its own io_context, run later on its own thread by start().
  Group(std::size_t n, const InboundGate& gate) {
    std::vector<asio::any_io_executor> executors;
    for (std::size_t i = 0; i < n; ++i) {
      ios.push_back(std::make_unique<asio::io_context>(1));
      executors.push_back(ios.back()->get_executor());
    }
    auto g = make_quic_endpoint_group(executors, udp::endpoint(kLoopback, 0), quick_profile(), gate);
    if (!g) throw std::runtime_error(g.error().message());
    endpoints = *g;
    // Built at size n in one step, since std::atomic cannot be moved and so cannot be appended.
    accepted = std::vector<std::atomic<int>>(n);
  }
  void start() {
    for (std::size_t i = 0; i < endpoints.size(); ++i) {
      asio::co_spawn(*ios[i], echo_server(endpoints[i], &accepted[i]), asio::detached);
      threads.emplace_back([io = ios[i].get()] { io->run(); });
    }
  }
  ~Group() {
    // close runs on the thread that owns each endpoint, after which the threads are joined.
    for (std::size_t i = 0; i < endpoints.size(); ++i) asio::post(*ios[i], [ep = endpoints[i]] { ep->close(); });
    for (auto& t : threads) t.join();
  }
  std::vector<std::unique_ptr<asio::io_context>> ios;
  std::vector<std::shared_ptr<QuicEndpoint>> endpoints;
  std::vector<std::atomic<int>> accepted;
  std::vector<std::thread> threads;
};

TEST(EndpointGroup, ConnectionsFromOneSocketSpreadOverTheGroupAndEachStaysWithItsEndpoint) {
  struct Case {
    const char* name;
    std::size_t retry_above;
  };
  // The maximum never triggers a Retry; 0 forces one for every attempt.
  for (const Case c : {Case{"plain", std::numeric_limits<std::size_t>::max()}, Case{"through a retry", 0}}) {
    SCOPED_TRACE(c.name);
    constexpr int kConns = 24;
    InboundGate gate;
    gate.retry_above = c.retry_above;
    Group group(4, gate);
    group.start();
    // Every endpoint of the group reports the same address and port.
    ASSERT_EQ(group.endpoints[1]->local_endpoint(), group.endpoints[0]->local_endpoint());
    {
      // Another group (another server process, say) may not join the port.
      asio::io_context other;
      // Binding a new group to a port in use must fail.
      EXPECT_FALSE(make_quic_endpoint_group({other.get_executor(), other.get_executor()},
                                            group.endpoints[0]->local_endpoint(), quick_profile()));
    }
    asio::io_context io;
    auto client = make_quic_endpoint(io.get_executor(), udp::endpoint(kLoopback, 0), quick_profile());
    ASSERT_TRUE(client.has_value());
    const auto server = group.endpoints[0]->local_endpoint();
    // One client socket: the same address and port for every connection,
    // so only the connection IDs can spread them.
    const int echoed = run(io, [&]() -> asio::awaitable<int> {
      std::vector<std::shared_ptr<QuicConnection>> conns;
      for (int i = 0; i < kConns; ++i) {
        auto conn = co_await (*client)->connect(server, "zelkapp");
        if (!conn) throw std::runtime_error("connect " + std::to_string(i) + ": " + conn.error().message());
        conns.push_back(*conn);
      }
      int ok = 0;
      // Rounds run one after another, seeded by connection index.
      for (int i = 0; i < kConns; ++i) ok += co_await echo_round(conns[static_cast<std::size_t>(i)], static_cast<std::uint32_t>(i)) ? 1 : 0;
      for (auto& conn : conns) conn->close(0, "");
      co_return ok;
    }());
    EXPECT_EQ(echoed, kConns);
    int busy = 0, total = 0;
    for (auto& a : group.accepted) {
      busy += a.load() > 0 ? 1 : 0;
      total += a.load();
    }
    EXPECT_EQ(total, kConns);
    // Checks that connections landed on at least two of the four endpoints.
    EXPECT_GE(busy, 2) << "every connection landed on one endpoint";
    (*client)->close();
    // Lets the client's closing packets go out before the group is torn down.
    settle(io, 5ms);
  }
}

}  // namespace
}  // namespace zelk::net::quic_test
