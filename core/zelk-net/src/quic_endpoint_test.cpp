#include "zelk/net/quic_endpoint.hpp"

#include <netinet/in.h>
#include <sys/socket.h>

#include <asio/experimental/awaitable_operators.hpp>

#include "quic_test_support.hpp"

namespace zelk::net::quic_test {
namespace {

using namespace asio::experimental::awaitable_operators;

asio::awaitable<bool> exchange(Conns conns, std::uint32_t seed) {
  auto uni = co_await conns.client->open_uni();
  if (!uni) co_return false;
  co_await (*uni)->write(pattern(20'000, seed));
  co_await (*uni)->finish();
  auto in = co_await conns.server->accept_uni();
  if (!in) co_return false;
  co_return co_await read_all(**in) == pattern(20'000, seed);
}

// A version 1 Initial whose connection IDs are both empty.
std::vector<std::uint8_t> initial_with_empty_ids() {
  std::vector<std::uint8_t> d{0xc0, 0, 0, 0, 1, 0, 0};
  d.resize(1200, 0);
  return d;
}

TEST(QuicEndpoint, DropsPunchDatagramsAndOtherStrayTrafficSilently) {
  QuicPair pair;
  asio::ip::udp::socket stray(pair.io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const std::vector<std::vector<std::uint8_t>> punches{{0x00}, {0x3f, 1, 2, 3}, {0x80, 0xff, 0xff}, std::vector<std::uint8_t>(1200, 0x01)};
  const std::vector<std::vector<std::uint8_t>> junk{
      {0x40},                                  // a short header too short to hold a connection ID
      std::vector<std::uint8_t>(40, 0x41),     // a short header for a connection nobody has
      std::vector<std::uint8_t>(1200, 0xc0),   // a long header that is not a valid Initial
      initial_with_empty_ids(),
  };
  bool ok = run(pair.io, [&]() -> asio::awaitable<bool> {
    auto conns = co_await pair.connect();
    if (!co_await exchange(conns, 1)) co_return false;
    for (const auto& d : punches) stray.send_to(asio::buffer(d), pair.server_addr());
    for (const auto& d : junk) stray.send_to(asio::buffer(d), pair.server_addr());
    for (const auto& d : punches) EXPECT_TRUE(pair.client->send_punch(pair.server_addr(), d).has_value());
    // Everything sent before this exchange has been processed by the time it completes.
    co_return co_await exchange(conns, 2);
  }());
  EXPECT_TRUE(ok);
  EXPECT_EQ(pair.server->stats().non_quic_dropped, 2 * punches.size());
  stray.non_blocking(true);
  std::uint8_t buf[2048];
  udp::endpoint from;
  std::error_code ec;
  stray.receive_from(asio::buffer(buf), from, 0, ec);
  EXPECT_EQ(ec, asio::error::would_block) << "the endpoint answered stray traffic";
}

// TTL of datagrams arriving at `sock` (IP_RECVTTL must be on).
int received_ttl(int fd) {
  std::uint8_t buf[64];
  iovec iov{buf, sizeof buf};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  if (recvmsg(fd, &msg, 0) < 0) return -1;
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_TTL) {
      int ttl = 0;
      std::memcpy(&ttl, CMSG_DATA(c), sizeof ttl);
      return ttl;
    }
  }
  return -1;
}

TEST(QuicEndpoint, PunchesLeaveWithTheRequestedHopLimit) {
  QuicPair pair;
  asio::ip::udp::socket receiver(pair.io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const int on = 1;
  ASSERT_EQ(setsockopt(receiver.native_handle(), IPPROTO_IP, IP_RECVTTL, &on, sizeof on), 0);
  const std::vector<std::uint8_t> punch{0x00, 0x01, 0x02};
  for (int hops : {2, 5, 64}) {
    ASSERT_TRUE(pair.client->send_punch(receiver.local_endpoint(), punch, hops).has_value());
    EXPECT_EQ(received_ttl(receiver.native_handle()), hops);
  }
  // Bytes that would pass for QUIC, or no bytes at all, are refused.
  EXPECT_FALSE(pair.client->send_punch(receiver.local_endpoint(), std::vector<std::uint8_t>{0x40, 0x00}).has_value());
  EXPECT_FALSE(pair.client->send_punch(receiver.local_endpoint(), std::vector<std::uint8_t>{}).has_value());
}

TEST(QuicEndpoint, ReportsAnAddressAlreadyInUse) {
  asio::io_context io;
  auto first = make_quic_endpoint(io.get_executor(), udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  ASSERT_TRUE(first.has_value());
  auto second = make_quic_endpoint(io.get_executor(), (*first)->local_endpoint());
  ASSERT_FALSE(second.has_value());
  const auto* e = second.error().as<NetError>();
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->kind, NetError::Kind::Io);
  EXPECT_NE(second.error().message().find("in use"), std::string::npos) << second.error().message();
  (*first)->close();
}

TEST(QuicEndpoint, IPv6WildcardAlsoServesIPv4PeersAndShowsThemAsIPv4) {
  QuicPair pair;
  auto dual = make_quic_endpoint(pair.io.get_executor(), udp::endpoint(asio::ip::address_v6::any(), 0),
                                 quick_profile());
  if (!dual) GTEST_SKIP() << "no IPv6 here: " << dual.error().message();
  const auto port = (*dual)->local_endpoint().port();
  auto remote = run(pair.io, [&]() -> asio::awaitable<udp::endpoint> {
    auto dialed = co_await pair.client->connect(udp::endpoint(asio::ip::make_address("127.0.0.1"), port), "zelkapp");
    auto inbound = co_await (*dual)->accept();
    if (!dialed || !inbound) throw std::runtime_error("dial or accept failed");
    co_await (*inbound)->handshake();
    co_return (*inbound)->remote_endpoint();
  }());
  EXPECT_EQ(remote, pair.client->local_endpoint());
  (*dual)->close();
}

TEST(QuicEndpoint, CloseEndsEveryConnectionAndPendingAccept) {
  QuicPair pair;
  auto [info, accept_error] = run(pair.io, [&]() -> asio::awaitable<std::pair<CloseInfo, std::string>> {
    auto conns = co_await pair.connect();
    auto closing = [&]() -> asio::awaitable<void> {
      co_await sleep_for(10ms);
      pair.server->close();
    };
    auto pending = co_await (pair.server->accept() && closing());
    auto peer_info = co_await conns.client->closed();
    co_return std::make_pair(peer_info, pending ? std::string() : pending.error().message());
  }());
  EXPECT_EQ(accept_error, "connection error: endpoint closed");
  EXPECT_TRUE(info.by_peer);
  EXPECT_EQ(info.text, "connection closed by peer: code 0: endpoint closed");
}

// An endpoint that closes right after its connections were handed data (a
// process on its way out): the peer still gets that data (as much as the
// windows let out at once, here all of it) before the close; so it does when
// the connection's own close was already waiting behind the data.
TEST(QuicEndpoint, CloseSendsWhatEachConnectionStillHoldsBeforeItsClose) {
  struct Case {
    const char* name;
    bool conn_closed_first;
    const char* close_text;
  };
  for (const Case& c : {Case{"endpoint close alone", false, "connection closed by peer: code 0: endpoint closed"},
                        Case{"connection closed, then the endpoint", true, "connection closed by peer: code 0: bye"}}) {
    SCOPED_TRACE(c.name);
    QuicPair pair;
    auto [got, info] = run(pair.io, [&]() -> asio::awaitable<std::pair<std::vector<std::uint8_t>, CloseInfo>> {
      auto conns = co_await pair.connect();
      // Past the handshake's own traffic, with nothing in flight: the windows
      // have room for what follows.
      if (!co_await exchange(conns, 1)) throw std::runtime_error("no exchange");
      for (int i = 0; i < 400 && conns.client->stats().bytes_in_flight > 0; ++i) co_await sleep_for(5ms);
      auto uni = co_await conns.client->open_uni();
      if (!uni) throw std::runtime_error("no stream");
      // Queued and finished, and the endpoint closed before anything ran in between.
      co_await (*uni)->write(pattern(3'000, 7));
      co_await (*uni)->finish();
      if (c.conn_closed_first) conns.client->close(0, "bye");
      pair.client->close();
      auto in = co_await conns.server->accept_uni();
      if (!in) co_return std::make_pair(std::vector<std::uint8_t>{}, co_await conns.server->closed());
      std::vector<std::uint8_t> bytes;
      try {
        bytes = co_await read_all(**in);
      } catch (const std::runtime_error&) {
        // Cut off by the close: what came is not the whole.
      }
      co_return std::make_pair(std::move(bytes), co_await conns.server->closed());
    }());
    EXPECT_EQ(got, pattern(3'000, 7));
    EXPECT_TRUE(info.by_peer);
    EXPECT_EQ(info.text, c.close_text);
  }
}

}  // namespace
}  // namespace zelk::net::quic_test
