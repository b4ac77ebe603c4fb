#include "path_mtu.hpp"

#include <asio/detached.hpp>
#include <asio/ip/udp.hpp>
#include <asio/use_awaitable.hpp>

#include "quic_test_support.hpp"
#include "zelk/net/quic_connection.hpp"

namespace zelk::net::quic_test {
namespace {

using detail::pmtu_probes;
using Probes = std::vector<std::uint16_t>;

TEST(PathMtu, ProbesStartAtWhatTheInterfaceCarriesThenFallBackThroughTheUsualSizes) {
  struct Case {
    std::optional<std::size_t> interface_max;
    Probes want;
  };
  const Case cases[] = {
      {std::nullopt, {1472, 1452, 1400, 1280}},            // unknown: a 1500-byte IPv4 link
      {1472, {1472, 1452, 1400, 1280}},                    // Ethernet, IPv4
      {1452, {1452, 1400, 1280}},                          // Ethernet, IPv6
      {8972, {8972, 1472, 1452, 1400, 1280}},              // jumbo frames
      {65507, {65507, 8972, 1472, 1452, 1400, 1280}},      // IPv4 loopback
      {70000, {65527, 8972, 1472, 1452, 1400, 1280}},      // never beyond what QUIC allows
      {1000, {1280}},                                      // never below QUIC's own floor
  };
  for (const Case& c : cases) {
    EXPECT_EQ(pmtu_probes(c.interface_max), c.want) << c.interface_max.value_or(0);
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

// Forwards datagrams between the client and the server, losing every one
// above `limit` bytes: a link on the way that carries less than the interface.
asio::awaitable<void> narrow_link(udp::socket& sock, udp::endpoint server, std::size_t limit) {
  std::vector<std::uint8_t> buf(65536);
  udp::endpoint client;
  for (;;) {
    udp::endpoint from;
    const std::size_t n = co_await sock.async_receive_from(asio::buffer(buf), from, asio::use_awaitable);
    if (n > limit) continue;
    const udp::endpoint to = from == server ? client : server;
    if (from != server) client = from;
    co_await sock.async_send_to(asio::buffer(buf.data(), n), to, asio::use_awaitable);
  }
}

TEST(PathMtu, ALostLargeProbeFallsBackToTheLargestSizeThePathCarries) {
  QuicPair pair;
  udp::socket link(pair.io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  asio::co_spawn(pair.io, narrow_link(link, pair.server_addr(), 1472), asio::detached);
  const std::size_t size = run(pair.io, [&]() -> asio::awaitable<std::size_t> {
    auto dialed = co_await pair.client->connect(link.local_endpoint(), "zelkapp");
    if (!dialed) throw std::runtime_error(dialed.error().message());
    auto accepted = co_await pair.server->accept();
    if (!accepted) throw std::runtime_error(accepted.error().message());
    co_return co_await datagram_size_after_traffic(*dialed, *accepted, 1472);
  }());
  EXPECT_EQ(size, 1472u);
  link.close();
}

}  // namespace
}  // namespace zelk::net::quic_test
