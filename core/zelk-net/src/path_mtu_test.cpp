#include "path_mtu.hpp"

#include <algorithm>

#include <asio/detached.hpp>
#include <asio/ip/udp.hpp>
#include <asio/use_awaitable.hpp>

#include "quic_test_support.hpp"
#include "zelk/net/quic_connection.hpp"

namespace zelk::net::quic_test {
namespace {

using detail::kDefaultMaxUdpPayload;
using detail::pmtu_probes;
using Probes = std::vector<std::uint16_t>;

TEST(PathMtu, ProbesClimbFromTheUsualSizesToWhatTheInterfaceCarries) {
  struct Case {
    std::optional<std::size_t> interface_max;
    Probes want;
  };
  const Case cases[] = {
      {std::nullopt, {1472, 1452, 1400, 1280}},                // unknown: a 1500-byte IPv4 link
      {1472, {1472, 1452, 1400, 1280}},                        // Ethernet, IPv4
      {1452, {1452, 1400, 1280}},                              // Ethernet, IPv6
      {1430, {1400, 1280, 1430}},                              // a tunnel
      {8972, {1472, 1452, 1400, 1280, 8972}},                  // jumbo frames
      {65507, {1472, 1452, 1400, 1280, 8972, 65507}},          // IPv4 loopback
      {70000, {1472, 1452, 1400, 1280, 8972, 65527}},          // never beyond what QUIC allows
      {1000, {1280}},                                          // never below QUIC's own floor
  };
  for (const Case& c : cases) {
    EXPECT_EQ(pmtu_probes(c.interface_max), c.want) << c.interface_max.value_or(0);
  }
}

TEST(PathMtu, AProbeAboveTheUsualSizesWaitsUntilThePacerPassesItQuickly) {
  using std::chrono::milliseconds;
  struct Case {
    std::size_t largest, path;
    std::uint64_t cwnd;
    std::chrono::nanoseconds srtt;
    std::size_t want;
  };
  const Case cases[] = {
      {65507, 1472, 16902, milliseconds(1), 65507},     // loopback, settled: every probe
      {65507, 1472, 16902, milliseconds(20), 8451},     // 8,451 bytes pass in 10 ms: 8,972 waits
      {65507, 1472, 16902, milliseconds(1229), 1472},   // an estimate taken over a held handshake
      {65507, 8972, 16902, milliseconds(1229), 8972},   // never below what the path carries
      {65507, 1200, 13000, milliseconds(333), 1472},    // the usual sizes go whatever the pacer
      {1452, 1200, 13000, milliseconds(2000), 1452},    // an Ethernet interface: as before
      {1430, 1200, 13000, milliseconds(2000), 1430},    // a tunnel
      {65507, 1472, 16902, std::chrono::nanoseconds(0), 65507},  // no estimate
      {65507, 1472, UINT64_MAX, std::chrono::nanoseconds(1), 65507},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(detail::probe_room(c.largest, c.path, c.cwnd, c.srtt), c.want)
        << c.largest << " " << c.path << " " << c.cwnd << " " << c.srtt.count() << " ns";
  }
}

TEST(PathMtu, LoopbackCarriesTheLargestIpPacket) {
  // 65,536-byte MTU, but an IPv4 packet ends at 65,535 bytes with its headers.
  EXPECT_EQ(detail::interface_max_udp_payload(udp::endpoint(asio::ip::make_address("127.0.0.1"), 9)), 65507u);
}

asio::awaitable<void> drain(std::shared_ptr<QuicConnection> server) {
  auto bi = co_await server->accept_bi();
  if (bi) co_await read_all(*bi->recv);
}

// The client's datagram size once it is `want`, or where it stopped.
asio::awaitable<std::size_t> datagram_size_after_traffic(std::shared_ptr<QuicConnection> client,
                                                         std::shared_ptr<QuicConnection> server, std::size_t want) {
  asio::co_spawn(co_await asio::this_coro::executor, drain(server), asio::detached);
  // Data keeps the connection sending while the probes go out and come back.
  auto sender = co_await client->open_bi();
  if (!sender) throw std::runtime_error(sender.error().message());
  std::size_t size = 0;
  for (int i = 0; i < 500 && size != want; ++i) {
    auto w = co_await sender->send->write(pattern(4096, static_cast<std::uint32_t>(i)));
    if (!w) throw std::runtime_error(w.error().message());
    co_await sleep_for(10ms);
    size = client->stats().datagram_size;
  }
  co_return size;
}

TEST(PathMtu, LoopbackConnectionsGrowTheirDatagramsBeyondEthernetSize) {
  QuicPair pair;
  const std::size_t size = run(pair.io, [&]() -> asio::awaitable<std::size_t> {
    auto conns = co_await pair.connect();
    co_return co_await datagram_size_after_traffic(conns.client, conns.server, 65507);
  }());
  EXPECT_EQ(size, 65507u);
}

// A link on the way between the client and the server: it forwards
// datagrams both ways, loses every one above `limit` bytes (a link that
// carries less than the interface), once `way_back_down` every one from the
// server, and while `holding` keeps those from the server until release();
// it notes the size of each datagram the client sends.
struct Link {
  Link(asio::io_context& io, udp::endpoint server, std::size_t limit = 65535)
      : io(io), sock(io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)), server(server), limit(limit) {
    asio::co_spawn(io, forward(), [this](std::exception_ptr) { forwarding = false; });
  }
  // The forwarder reads this object's members, so it must have ended before
  // they go: a datagram it already received would otherwise resume it later.
  ~Link() {
    sock.close();
    io.restart();
    while (forwarding) io.run_one();
  }

  asio::awaitable<void> forward() {
    std::vector<std::uint8_t> buf(65536);
    for (;;) {
      udp::endpoint from;
      const std::size_t n = co_await sock.async_receive_from(asio::buffer(buf), from, asio::use_awaitable);
      if (from != server) {
        client = from;
        sent_by_client.push_back(n);
      }
      if (n > limit || (from == server && way_back_down)) continue;
      if (from == server && holding) {
        held.emplace_back(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
        continue;
      }
      co_await sock.async_send_to(asio::buffer(buf.data(), n), from == server ? client : server, asio::use_awaitable);
    }
  }

  // Sends what was held on to the client, and holds no more.
  void release() {
    holding = false;
    for (const auto& d : held) sock.send_to(asio::buffer(d), client);
    held.clear();
  }

  asio::io_context& io;
  udp::socket sock;
  udp::endpoint server;
  udp::endpoint client;
  std::size_t limit;
  bool forwarding = true;
  bool way_back_down = false;
  bool holding = false;
  std::vector<std::vector<std::uint8_t>> held;
  std::vector<std::size_t> sent_by_client;
};

TEST(PathMtu, ALostLargeProbeFallsBackToTheLargestSizeThePathCarries) {
  QuicPair pair;
  Link link(pair.io, pair.server_addr(), 1472);
  const std::size_t size = run(pair.io, [&]() -> asio::awaitable<std::size_t> {
    auto dialed = co_await pair.client->connect(link.sock.local_endpoint(), "zelkapp");
    if (!dialed) throw std::runtime_error(dialed.error().message());
    auto accepted = co_await pair.server->accept();
    if (!accepted) throw std::runtime_error(accepted.error().message());
    co_return co_await datagram_size_after_traffic(*dialed, *accepted, 1472);
  }());
  EXPECT_EQ(size, 1472u);
}

// Probing starts as the handshake completes, just when the first request
// goes out. The congestion window then holds ten 1,200-byte datagrams, and a
// probe counts against it: a probe several times that size holds the request
// back until the probe is acknowledged and the pacer has caught up (on a busy
// machine tens of milliseconds, enough for a later request on another
// connection to overtake it). With the way back down from the handshake on,
// nothing the client sends can wait for an acknowledgement, so what leaves
// ahead of the request is what the connection put in front of it.
TEST(PathMtu, TheFirstRequestDoesNotWaitBehindALargeProbe) {
  QuicPair pair;
  Link link(pair.io, pair.server_addr());
  const std::vector<std::uint8_t> request = pattern(100, 1);
  const std::size_t sent_before_request = run(pair.io, [&]() -> asio::awaitable<std::size_t> {
    auto dialed = co_await pair.client->connect(link.sock.local_endpoint(), "zelkapp");
    if (!dialed) throw std::runtime_error(dialed.error().message());
    link.way_back_down = true;
    auto bi = co_await (*dialed)->open_bi();
    if (!bi) throw std::runtime_error(bi.error().message());
    if (!co_await bi->send->write(request) || !co_await bi->send->finish()) throw std::runtime_error("write failed");
    auto accepted = co_await pair.server->accept();
    if (!accepted) throw std::runtime_error(accepted.error().message());
    auto in = co_await (*accepted)->accept_bi();
    if (!in) throw std::runtime_error(in.error().message());
    if (co_await read_all(*in->recv) != request) throw std::runtime_error("request garbled");
    co_return link.sent_by_client.size();
  }());
  const std::vector<std::size_t> before(link.sent_by_client.begin(),
                                        link.sent_by_client.begin() + static_cast<std::ptrdiff_t>(sent_before_request));
  ASSERT_FALSE(before.empty());
  EXPECT_LE(*std::max_element(before.begin(), before.end()), kDefaultMaxUdpPayload) << ::testing::PrintToString(before);
}

// The server's answer to the dial is held on the way for a while (a dial
// held up in flight), so the client's first round-trip sample, and for
// dozens of samples its estimate, is that long, and its pacer slow. A probe
// several times the congestion window would then hold back every message
// written after it for seconds (a relay leg's handshake stalled so). The
// large probes wait: a message written once the usual sizes have passed
// leaves before any datagram above them, and probing still climbs once
// traffic has brought the estimate down.
TEST(PathMtu, AHighRoundTripEstimateKeepsLargeProbesFromHoldingBackMessages) {
  constexpr auto kHeld = 200ms;
  QuicPair pair;
  Link link(pair.io, pair.server_addr());
  link.holding = true;
  const std::vector<std::uint8_t> request = pattern(100, 2);
  std::chrono::nanoseconds srtt{};
  std::size_t sent_before_request = 0;
  std::size_t grown = 0;
  run(pair.io, [&]() -> asio::awaitable<bool> {
    const auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(
        ex,
        [&]() -> asio::awaitable<void> {
          co_await sleep_for(kHeld);
          link.release();
        },
        asio::detached);
    auto dialed = co_await pair.client->connect(link.sock.local_endpoint(), "zelkapp");
    if (!dialed) throw std::runtime_error(dialed.error().message());
    auto accepted = co_await pair.server->accept();
    if (!accepted) throw std::runtime_error(accepted.error().message());
    srtt = (*dialed)->stats().smoothed_rtt;
    // The usual sizes pass whatever the pacer; the next probe is then due.
    for (int i = 0; i < 400 && (*dialed)->stats().datagram_size < kDefaultMaxUdpPayload; ++i) co_await sleep_for(5ms);
    auto bi = co_await (*dialed)->open_bi();
    if (!bi) throw std::runtime_error(bi.error().message());
    if (!co_await bi->send->write(request) || !co_await bi->send->finish()) throw std::runtime_error("write failed");
    auto in = co_await (*accepted)->accept_bi();
    if (!in) throw std::runtime_error(in.error().message());
    if (co_await read_all(*in->recv) != request) throw std::runtime_error("request garbled");
    sent_before_request = link.sent_by_client.size();
    grown = co_await datagram_size_after_traffic(*dialed, *accepted, 65507);
    co_return true;
  }());
  ASSERT_GE(srtt, kHeld / 2) << "the answer was not held up: the case did not happen";
  const std::vector<std::size_t> before(link.sent_by_client.begin(),
                                        link.sent_by_client.begin() + static_cast<std::ptrdiff_t>(sent_before_request));
  EXPECT_LE(*std::max_element(before.begin(), before.end()), kDefaultMaxUdpPayload) << ::testing::PrintToString(before);
  EXPECT_EQ(grown, 65507u);
}

}  // namespace
}  // namespace zelk::net::quic_test
