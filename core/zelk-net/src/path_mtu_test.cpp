#include "path_mtu.hpp"

#include <algorithm>
#include <cstdlib>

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

TEST(PathMtu, LoopbackCarriesTheLargestIpPacketUnlessTheLinkMtuIsSetLower) {
  const udp::endpoint loopback(asio::ip::make_address("127.0.0.1"), 9);
  const udp::endpoint loopback6(asio::ip::make_address("::1"), 9);
  struct Case {
    const char* link_mtu;  // ZELK_LINK_MTU, or unset
    std::size_t want_v4;
    std::size_t want_v6;
  };
  const Case cases[] = {
      // 65,536-byte MTU, but an IPv4 packet ends at 65,535 bytes with its headers.
      {nullptr, 65507, 65488},
      {"1500", 1472, 1452},  // a loopback path standing in for Ethernet
      {"9000", 8972, 8952},
      {"1280", 1252, 1232},     // QUIC's floor is taken
      {"1279", 65507, 65488},   // below it: what the interface says
      {"1000", 65507, 65488},
      {"2000x", 65507, 65488},  // not a number alone
  };
  for (const Case& c : cases) {
    if (c.link_mtu) {
      ::setenv("ZELK_LINK_MTU", c.link_mtu, 1);
    } else {
      ::unsetenv("ZELK_LINK_MTU");
    }
    EXPECT_EQ(detail::interface_max_udp_payload(loopback), c.want_v4) << (c.link_mtu ? c.link_mtu : "unset");
    // IPv6 may be off on the machine.
    if (const auto v6 = detail::interface_max_udp_payload(loopback6)) {
      EXPECT_EQ(*v6, c.want_v6) << (c.link_mtu ? c.link_mtu : "unset");
    }
  }
  ::unsetenv("ZELK_LINK_MTU");
}

// The override is read on its own here: the interface's MTU caps what it
// lowers, so its upper bound shows nowhere else.
TEST(PathMtu, TheLinkMtuIsTakenOnlyAsANumberFrom1280To65536) {
  struct Case {
    const char* link_mtu;
    std::optional<std::size_t> want;
  };
  const Case cases[] = {
      {nullptr, std::nullopt}, {"1280", 1280},          {"1279", std::nullopt}, {"65536", 65536},
      {"65537", std::nullopt}, {"2000x", std::nullopt}, {"", std::nullopt},
  };
  for (const Case& c : cases) {
    if (c.link_mtu) {
      ::setenv("ZELK_LINK_MTU", c.link_mtu, 1);
    } else {
      ::unsetenv("ZELK_LINK_MTU");
    }
    EXPECT_EQ(detail::link_mtu_override(), c.want) << (c.link_mtu ? c.link_mtu : "unset");
  }
  ::unsetenv("ZELK_LINK_MTU");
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
// carries less than the interface) and, once `way_back_down`, every one from
// the server; it notes the size of each datagram the client sends.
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
    udp::endpoint client;
    for (;;) {
      udp::endpoint from;
      const std::size_t n = co_await sock.async_receive_from(asio::buffer(buf), from, asio::use_awaitable);
      if (from != server) {
        client = from;
        sent_by_client.push_back(n);
      }
      if (n > limit || (from == server && way_back_down)) continue;
      co_await sock.async_send_to(asio::buffer(buf.data(), n), from == server ? client : server, asio::use_awaitable);
    }
  }

  asio::io_context& io;
  udp::socket sock;
  udp::endpoint server;
  std::size_t limit;
  bool forwarding = true;
  bool way_back_down = false;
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

}  // namespace
}  // namespace zelk::net::quic_test
