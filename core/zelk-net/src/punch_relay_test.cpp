// Hole punching and relay admission over real QUIC on loopback.

#include "zelk/net/punch.hpp"
#include "zelk/net/relay.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include "zelk/base/testing/run_within.hpp"
#include "zelk/base/timeout.hpp"

namespace zelk::net {
namespace {

using namespace std::chrono_literals;
using asio::ip::udp;
using Clock = std::chrono::steady_clock;
using zelk::testing::run_within;

// Shortens the idle timeout to 3 s, so connections a test leaves open close on their own soon.
TransportProfile short_profile() {
  TransportProfile p;
  p.idle_timeout = 3s;
  return p;
}

std::shared_ptr<QuicEndpoint> loopback_endpoint(asio::io_context& io) {
  auto ep = make_quic_endpoint(io.get_executor(), udp::endpoint(asio::ip::make_address("127.0.0.1"), 0), short_profile());
  if (!ep) throw std::runtime_error(ep.error().message());
  return *ep;
}

struct DialOutcome {
  zelk::Result<std::shared_ptr<QuicConnection>> result;
  Clock::duration took;
};

// Times punch_dial with a steady clock so the tests can check the least time its attempts and
// pauses must take.
asio::awaitable<DialOutcome> timed_dial(DialParams params) {
  const auto start = Clock::now();
  auto r = co_await punch_dial(std::move(params));
  co_return DialOutcome{std::move(r), Clock::now() - start};
}

TEST(PunchDial, GivesUpAfterItsAttemptsAgainstASilentPeer) {
  asio::io_context io;
  auto ep = loopback_endpoint(io);
  udp::socket silent(io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));  // open, never answers
  // Zero attempts is tried as well: it still makes one try, yet the message reports 0.
  for (std::uint32_t attempts : {0u, 3u}) {
    DialParams p{.timeout = 100ms, .target = silent.local_endpoint(), .endpoint = ep, .attempts = attempts, .pause = 20ms};
    auto out = run_within(io, timed_dial(p));
    ASSERT_FALSE(out.result.has_value());
    EXPECT_EQ(out.result.error().message(), "hole punch failed after " + std::to_string(attempts) + " attempts");
    const auto tries = std::max(attempts, 1u);
    // The silent socket never answers, so each try waits its whole 100 ms timeout and then its 20
    // ms pause. With 3 attempts, that is at least 3 × 120 = 360 ms.
    EXPECT_GE(out.took, tries * (100ms + 20ms)) << "each attempt waits out its timeout and its pause";
  }
  ep->close();
}

TEST(PunchDial, ReachesAPeerThatStartsAnsweringOnALaterAttempt) {
  asio::io_context io;
  auto ep = loopback_endpoint(io);
  auto peer = loopback_endpoint(io);
  // While this is on, the peer drops every datagram, so the early attempts get no reply and time
  // out.
  peer->drop_all_datagrams_for_testing(true);
  // The peer comes alive while the second attempt runs: that attempt's
  // Initial was lost, so the third one gets through.
  asio::steady_timer wake(io, 300ms);
  wake.async_wait([&](std::error_code) { peer->drop_all_datagrams_for_testing(false); });
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    auto c = co_await peer->accept();
    if (c) co_await (*c)->handshake();
  }, asio::detached);
  DialParams p{.timeout = 200ms, .target = peer->local_endpoint(), .endpoint = ep, .attempts = 5, .pause = 50ms};
  auto out = run_within(io, timed_dial(p));
  ASSERT_TRUE(out.result.has_value()) << out.result.error().message();
  // Two full attempts and their pauses pass before the third one starts: 2 × (200 + 50) = 500 ms.
  EXPECT_GE(out.took, 2 * (200ms + 50ms));
  // The connection must lead to the peer's own endpoint.
  EXPECT_EQ((*out.result)->remote_endpoint(), peer->local_endpoint());
  ep->close();
  peer->close();
}

TEST(PunchDial, KeepsTheTransportErrorOfARefusedAttempt) {
  asio::io_context io;
  auto ep = loopback_endpoint(io);  // IPv4 only: an IPv6 target is refused at once
  // Refusal here is a transport error rather than a timeout, so punch_dial returns that error
  // instead of punch_failed.
  DialParams p{.timeout = 100ms, .target = udp::endpoint(asio::ip::make_address("::1"), 9), .endpoint = ep,
               .attempts = 2, .pause = 10ms};
  auto out = run_within(io, timed_dial(p));
  ASSERT_FALSE(out.result.has_value());
  // Only the "connect error" prefix is checked; the text after it comes from the transport.
  EXPECT_NE(out.result.error().message().find("connect error"), std::string::npos) << out.result.error().message();
  ep->close();
}

// The second case has an address and nothing else and encodes to four zero bytes, so the address
// contributes no bytes.
TEST(RelayAdmission, EncodesTheHintWithoutItsAddress) {
  struct Case {
    RelayHint hint;
    Bytes expected;
  };
  const std::vector<Case> cases{
      {RelayHint{"relay.example:7000", Bytes{1, 2, 3}, "ab"},
       Bytes{9, 0, 0, 0, 0x12, 0x03, 1, 2, 3, 0x1A, 0x02, 'a', 'b'}},
      {RelayHint{"relay.example:7000", {}, ""}, Bytes{0, 0, 0, 0}},
      {RelayHint{"", {}, "k"}, Bytes{3, 0, 0, 0, 0x1A, 0x01, 'k'}},
  };
  for (const auto& c : cases) EXPECT_EQ(encode_relay_admission(c.hint), c.expected);

  // A token longer than 127 bytes takes a two-byte length.
  const auto long_one = encode_relay_admission(RelayHint{"", Bytes(200, 7), ""});
  // The expected size is 4 + 3 + 200, and the first byte, 203, counts the 3 + 200 bytes after the
  // first four.
  EXPECT_EQ(long_one.size(), 4u + 3u + 200u);
  EXPECT_EQ((Bytes{long_one.begin(), long_one.begin() + 7}), (Bytes{203, 0, 0, 0, 0x12, 0xC8, 0x01}));
}

// A literal IPv4 address, or an IPv6 address in brackets, becomes an endpoint; a name becomes a
// host and port pair. A refused text comes back whole in the Addr message.
TEST(RelayAddress, SplitsOrRefusesTheAddressText) {
  const udp::endpoint v4(asio::ip::make_address("192.0.2.1"), 7000);
  const udp::endpoint v6(asio::ip::make_address("2001:db8::1"), 7000);
  EXPECT_EQ(parse_relay_addr("192.0.2.1:7000"), RelayTarget(v4));
  EXPECT_EQ(parse_relay_addr("[2001:db8::1]:7000"), RelayTarget(v6));
  EXPECT_EQ(parse_relay_addr("relay.example:7000"), RelayTarget(RelayHostPort{"relay.example", 7000}));
  // A plus sign before the port is still accepted.
  EXPECT_EQ(parse_relay_addr("relay.example:+7000"), RelayTarget(RelayHostPort{"relay.example", 7000}));
  // These inputs are refused: no port, a port above 65535, an empty port, a port with trailing
  // characters, and empty input.
  for (const char* bad : {"relay.example", "relay.example:70000", "relay.example:", "relay.example:7x", ""}) {
    auto r = parse_relay_addr(bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error().message(), std::string("invalid address: ") + bad);
  }
}

// A stand-in relay: accepts one connection and reads the admission stream to its end.
asio::awaitable<Bytes> take_admission(std::shared_ptr<QuicEndpoint> relay) {
  auto c = co_await relay->accept();
  if (!c || !co_await (*c)->handshake()) throw std::runtime_error("relay accept failed");
  auto s = co_await (*c)->accept_bi();
  if (!s) throw std::runtime_error("no admission stream");
  Bytes all;
  std::array<std::uint8_t, 256> buf;
  for (;;) {
    // Reads in pieces of up to 256 bytes until a read of zero bytes, so all holds the admission
    // exactly as it was sent.
    auto n = co_await s->recv->read_some(buf);
    if (!n) throw std::runtime_error(n.error().message());
    if (*n == 0) co_return all;  // finished by the sender
    all.insert(all.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
  }
}

TEST(ConnectRelay, ResolvesANameIpv4FirstAndSendsTheAdmission) {
  asio::io_context io;
  auto ep = loopback_endpoint(io);  // IPv4 only: "localhost" must resolve to 127.0.0.1 first
  auto relay = loopback_endpoint(io);
  // The hint names the relay by "localhost" and its port, so connect_relay has to resolve the name
  // before dialing.
  const RelayHint hint{"localhost:" + std::to_string(relay->local_endpoint().port()), Bytes{9, 8, 7}, "session-1"};
  std::optional<Bytes> admitted;
  // The relay side runs alongside the dial and fills admitted once it has read the stream to its
  // end.
  asio::co_spawn(io, [&]() -> asio::awaitable<void> { admitted = co_await take_admission(relay); }, asio::detached);
  auto conn = run_within(io, connect_relay(ep, hint));
  ASSERT_TRUE(conn.has_value()) << conn.error().message();
  // The relay reads on after the dialer is done: on a busy machine that takes a while.
  for (int i = 0; i < 100 && !admitted; ++i) zelk::testing::settle(io, 50ms);
  ASSERT_TRUE(admitted.has_value());
  // The relay reads exactly the encoded hint and nothing more.
  EXPECT_EQ(*admitted, encode_relay_admission(hint));

  // Names under .invalid never resolve. Only the message's start is checked; the resolver's own
  // text follows it.
  auto unresolvable = run_within(io, connect_relay(ep, RelayHint{"no-such-relay.invalid:7000", {}, ""}));
  ASSERT_FALSE(unresolvable.has_value());
  EXPECT_EQ(unresolvable.error().message().rfind("cannot resolve relay no-such-relay.invalid:7000: ", 0), 0u)
      << unresolvable.error().message();
  // A hint address without a port gives the same Addr message that parse_relay_addr gives for it.
  auto bad = run_within(io, connect_relay(ep, RelayHint{"relay-without-port", {}, ""}));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "invalid address: relay-without-port");
  ep->close();
  relay->close();
}

}  // namespace
}  // namespace zelk::net
