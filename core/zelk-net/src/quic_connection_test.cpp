/*
 * Tests QuicConnection over a pair of endpoints run on one io_context from the test support.
 * Covered are: echoing a bidirectional stream; dialing both ways on one socket; the application
 * close code and reason as each side sees them; keep-alives and the idle timeout; dial failures
 * and cancelled dials or accepts; stats; and the liveness waits. The && awaitable operator runs
 * two operations concurrently and waits for both. The || operator races an operation against a
 * timer or sleep and cancels the loser, and its result's index() tells which finished first.
 */
#include "zelk/net/quic_connection.hpp"

#include <algorithm>
#include <iostream>
#include <ostream>

#include <asio/experimental/awaitable_operators.hpp>

#include "quic_test_support.hpp"

namespace zelk::net::quic_test {
namespace {

using namespace asio::experimental::awaitable_operators;

// Reads the whole stream up to the peer's FIN before writing anything back, then finishes its
// side. It returns what it read so the test can check both directions. The copy exists because
// write takes ownership of its buffer.
asio::awaitable<std::vector<std::uint8_t>> echo_once(std::shared_ptr<QuicConnection> conn) {
  auto bi = co_await conn->accept_bi();
  if (!bi) throw std::runtime_error(bi.error().message());
  auto data = co_await read_all(*bi->recv);
  auto copy = data;
  auto w = co_await bi->send->write(std::move(copy));
  if (!w) throw std::runtime_error(w.error().message());
  co_await bi->send->finish();
  co_return data;
}

// Writes in pieces of 100,000 bytes, so 3,000,000 bytes take 30 writes. It then finishes, and only
// afterwards reads. The partner echo_once replies only after the FIN, so every write must complete
// before any byte comes back.
asio::awaitable<std::vector<std::uint8_t>> send_and_read_back(std::shared_ptr<QuicConnection> conn,
                                                              std::vector<std::uint8_t> payload) {
  auto bi = co_await conn->open_bi();
  if (!bi) throw std::runtime_error(bi.error().message());
  for (std::size_t off = 0; off < payload.size(); off += 100'000) {
    const auto end = std::min(payload.size(), off + 100'000);
    std::vector<std::uint8_t> piece(payload.begin() + static_cast<std::ptrdiff_t>(off),
                                    payload.begin() + static_cast<std::ptrdiff_t>(end));
    auto w = co_await bi->send->write(std::move(piece));
    if (!w) throw std::runtime_error(w.error().message());
  }
  co_await bi->send->finish();
  co_return co_await read_all(*bi->recv);
}

TEST(QuicConnection, EchoesABidirectionalStreamToItsEnd) {
  QuicPair pair;
  // Three million bytes span many writes and packets in each direction.
  const auto payload = pattern(3'000'000, 1);
  auto [sent_back, echoed] = run(pair.io, [&]() -> asio::awaitable<std::pair<std::vector<std::uint8_t>, std::vector<std::uint8_t>>> {
    auto conns = co_await pair.connect();
    auto both = co_await (send_and_read_back(conns.client, payload) && echo_once(conns.server));
    co_return std::make_pair(std::get<0>(both), std::get<1>(both));
  }());
  EXPECT_EQ(echoed, payload);
  EXPECT_EQ(sent_back, payload);
}

// Both endpoints dial before either accepts, so each socket carries an outgoing and an incoming
// connection at once. The echo then runs over the pair whose dial came from the server's endpoint.
TEST(QuicConnection, OneEndpointDialsAndAcceptsOnTheSameSocket) {
  QuicPair pair;
  // Each endpoint dials the other while also accepting from it.
  auto result = run(pair.io, [&]() -> asio::awaitable<std::pair<udp::endpoint, udp::endpoint>> {
    auto a_to_b = co_await pair.client->connect(pair.server_addr(), "zelkapp");
    auto b_to_a = co_await pair.server->connect(pair.client->local_endpoint(), "zelkapp");
    auto at_b = co_await pair.server->accept();
    auto at_a = co_await pair.client->accept();
    if (!a_to_b || !b_to_a || !at_b || !at_a) throw std::runtime_error("dial or accept failed");
    co_await (*at_b)->handshake();
    co_await (*at_a)->handshake();
    auto msg = pattern(1000, 7);
    auto echoed = co_await (send_and_read_back(*b_to_a, msg) && echo_once(*at_a));
    EXPECT_EQ(std::get<0>(echoed), msg);
    co_return std::make_pair((*at_b)->remote_endpoint(), (*at_a)->remote_endpoint());
  }());
  // Each side sees the other's one socket as the source of its dial.
  EXPECT_EQ(result.first, pair.client->local_endpoint());
  EXPECT_EQ(result.second, pair.server_addr());
}

// server_closes picks the closing side. peer_text is the exact text the other side should report,
// and the code and reason fields feed the close call.
struct CloseCase {
  bool server_closes;
  std::uint64_t code;
  std::string reason;
  std::string peer_text;

  // Gives readable parameter names in gtest failure output.
  friend void PrintTo(const CloseCase& c, std::ostream* os) {
    *os << (c.server_closes ? "server" : "client") << " closes with " << c.code << " \"" << c.reason << "\"";
  }
};

class QuicClose : public ::testing::TestWithParam<CloseCase> {};

// The peer's accept_uni is left pending while the closer closes 10 ms later. && waits for both,
// and the accept ends with a ConnectionClosed error. If the accept succeeded instead, the sentinel
// text below makes the text check fail. The closer's own close_info must show the same code, with
// by_peer false.
TEST_P(QuicClose, PeerSeesTheApplicationCodeAndReason) {
  const CloseCase& c = GetParam();
  QuicPair pair;
  auto [peer_info, pending_accept, own_info] = run(pair.io, [&]() -> asio::awaitable<std::tuple<CloseInfo, StreamError, CloseInfo>> {
    auto conns = co_await pair.connect();
    auto closer = c.server_closes ? conns.server : conns.client;
    auto peer = c.server_closes ? conns.client : conns.server;
    auto closing = [&]() -> asio::awaitable<void> {
      co_await sleep_for(10ms);
      closer->close(c.code, c.reason);
    };
    // An operation pending on the peer fails with the same text.
    auto pending = co_await (peer->accept_uni() && closing());
    auto info = co_await peer->closed();
    StreamError pending_error{StreamError::Kind::Closed, 0, "accept_uni unexpectedly succeeded"};
    if (!pending) pending_error = pending.error();
    co_return std::make_tuple(info, pending_error, *closer->close_info());
  }());
  EXPECT_TRUE(peer_info.by_peer);
  EXPECT_EQ(peer_info.cause, CloseInfo::Cause::Application);
  EXPECT_EQ(peer_info.code, c.code);
  EXPECT_EQ(peer_info.reason, c.reason);
  EXPECT_EQ(peer_info.text, c.peer_text);
  EXPECT_EQ(pending_accept.kind, StreamError::Kind::ConnectionClosed);
  EXPECT_EQ(pending_accept.text, c.peer_text);
  EXPECT_FALSE(own_info.by_peer);
  EXPECT_EQ(own_info.code, c.code);
}

// The last case shows that an empty reason gives text ending at the code, with no trailing colon.
INSTANTIATE_TEST_SUITE_P(
    Cases, QuicClose,
    ::testing::Values(CloseCase{false, 0, "session ended", "connection closed by peer: code 0: session ended"},
                      CloseCase{true, 0, "host ended session", "connection closed by peer: code 0: host ended session"},
                      CloseCase{false, 1, "auth failed", "connection closed by peer: code 1: auth failed"},
                      CloseCase{true, 7, "", "connection closed by peer: code 7"}));

// Resetting the client's only handle runs the connection destructor, and the server must then see
// an application close with code 0.
TEST(QuicConnection, DroppingTheLastHandleClosesWithCodeZero) {
  QuicPair pair;
  auto info = run(pair.io, [&]() -> asio::awaitable<CloseInfo> {
    auto conns = co_await pair.connect();
    conns.client.reset();
    co_return co_await conns.server->closed();
  }());
  EXPECT_TRUE(info.by_peer);
  EXPECT_EQ(info.cause, CloseInfo::Cause::Application);
  EXPECT_EQ(info.code, 0u);
}

// Watches the I/O thread: the longest it went without running a handler,
// during which neither end could send a keep-alive.
struct StallWatch {
  std::chrono::steady_clock::time_point last = std::chrono::steady_clock::now();
  std::chrono::milliseconds longest{0};

  void note() {
    const auto now = std::chrono::steady_clock::now();
    longest = std::max(longest, std::chrono::duration_cast<std::chrono::milliseconds>(now - last));
    last = now;
  }
  asio::awaitable<void> watch() {
    for (;;) {
      co_await sleep_for(5ms);
      note();
    }
  }
};

// With idle 300 ms and keep-alive 50 ms, a stall of 300 - 2 * 50 = 200 ms counts as telling. A run
// is retried, up to 5 attempts, only when the link closed and such a stall was seen. Any other
// failure is reported at once.
TEST(QuicConnection, QuietLinkStaysOpenWithKeepAlivesAndTimesOutWhenThePeerVanishes) {
  TransportProfile p;
  p.idle_timeout = 300ms;
  p.keep_alive = 50ms;
  // A stall of the I/O thread close to the idle timeout keeps the keep-alives
  // from leaving, and the link rightly times out: such a run says nothing
  // about keep-alives, so it goes again on a new link.
  const auto telling_stall = p.idle_timeout - 2 * p.keep_alive;
  constexpr int kAttempts = 5;
  for (int attempt = 1;; ++attempt) {
    QuicPair pair(p);
    StallWatch stalls;
    auto [open_after_quiet, closed_after_silence, elapsed] = run(pair.io, [&]() -> asio::awaitable<std::tuple<bool, CloseInfo, std::chrono::milliseconds>> {
      auto conns = co_await pair.connect();
      // Reset after the handshake so that handshake time is not counted as a stall.
      stalls = StallWatch{};
      co_await (sleep_for(900ms) || stalls.watch());  // three idle timeouts without application traffic
      // Records the gap since the last 5 ms tick, which the cancelled watch never noted.
      stalls.note();
      const bool open = !conns.client->close_info() && !conns.server->close_info();
      // From here the server's endpoint drops every datagram, so the client must reach its idle
      // timeout well within 2 s.
      pair.server->drop_all_datagrams_for_testing(true);
      const auto start = std::chrono::steady_clock::now();
      auto info = co_await conns.client->closed();
      co_return std::make_tuple(open, info,
                                std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start));
    }());
    if (!open_after_quiet && stalls.longest >= telling_stall && attempt < kAttempts) {
      std::cerr << "the I/O thread stalled for " << stalls.longest.count() << " ms; again on a new link\n";
      continue;
    }
    EXPECT_TRUE(open_after_quiet) << "longest stall of the I/O thread: " << stalls.longest.count() << " ms, attempt "
                                  << attempt;
    EXPECT_EQ(closed_after_silence.cause, CloseInfo::Cause::IdleTimeout);
    EXPECT_EQ(closed_after_silence.text, "idle timeout");
    EXPECT_LT(elapsed, 2s);
    break;
  }
}

// The socket is bound but never read, so the handshake gets no answer. It must give up at the 300
// ms idle timeout: the 250 ms lower bound allows for timer slack. A failed dial must not count in
// the connections stat.
TEST(QuicConnection, DialToASilentPortGivesUpAfterTheIdleTimeout) {
  TransportProfile p;
  p.idle_timeout = 300ms;
  QuicPair pair(p);
  asio::ip::udp::socket silent(pair.io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const auto start = std::chrono::steady_clock::now();
  auto r = run(pair.io, pair.client->connect(silent.local_endpoint(), "zelkapp"));
  const auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r.has_value());
  const auto* e = r.error().as<NetError>();
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->kind, NetError::Kind::Connection);
  EXPECT_EQ(r.error().message(), "connection error: handshake timed out");
  EXPECT_GE(elapsed, 250ms);
  EXPECT_LT(elapsed, 2s);
  EXPECT_EQ(pair.client->stats().connections, 0u);
}

// Each case fails before any connection exists, with the Connect kind rather than the Connection
// kind that a failed handshake gives: an invalid name, an empty name, port 0, and an IPv6 address
// reached from an IPv4 endpoint.
TEST(QuicConnection, RefusesToStartDialsItCannotMake) {
  QuicPair pair;
  const auto v6 = udp::endpoint(asio::ip::make_address("::1"), 4433);
  const std::vector<std::pair<udp::endpoint, std::string>> cases{
      {pair.server_addr(), "not a name!"},
      {pair.server_addr(), ""},
      {udp::endpoint(asio::ip::make_address("127.0.0.1"), 0), "zelkapp"},
      {v6, "zelkapp"},  // an IPv4 endpoint cannot reach an IPv6 address
  };
  for (const auto& [addr, name] : cases) {
    auto r = run(pair.io, pair.client->connect(addr, name));
    ASSERT_FALSE(r.has_value()) << name;
    const auto* e = r.error().as<NetError>();
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->kind, NetError::Kind::Connect) << r.error().message();
  }
  EXPECT_EQ(pair.client->stats().connections, 0u);
}

// Index 1 means the 50 ms timer won the race and cancelled the connect. settle lets the abandoned
// attempt unwind. It must leave no connection counted and must not break the next dial.
TEST(QuicConnection, CancelledConnectAbandonsItsAttempt) {
  QuicPair pair;  // a 5 s idle timeout: only the cancellation can end the dial in time
  asio::ip::udp::socket silent(pair.io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  auto outcome = run(pair.io, [&]() -> asio::awaitable<std::size_t> {
    asio::steady_timer t(pair.io, 50ms);
    auto r = co_await (pair.client->connect(silent.local_endpoint(), "zelkapp") || t.async_wait(asio::use_awaitable));
    co_return r.index();
  }());
  EXPECT_EQ(outcome, 1u);
  settle(pair.io);
  EXPECT_EQ(pair.client->stats().connections, 0u);
  // The endpoint still dials normally.
  auto conns = run(pair.io, pair.connect());
  EXPECT_FALSE(conns.client->close_info());
}

// An accept and an accept_uni are each cancelled by a 20 ms timer before anything arrives. The
// next connection and the next uni stream, carrying 5000 bytes, must still go to the accepts made
// after them.
TEST(QuicConnection, CancelledAcceptsLeaveTheNextArrivalForTheNextAccept) {
  QuicPair pair;
  auto payload = run(pair.io, [&]() -> asio::awaitable<std::vector<std::uint8_t>> {
    asio::steady_timer t1(pair.io, 20ms);
    auto first = co_await (pair.server->accept() || t1.async_wait(asio::use_awaitable));
    EXPECT_EQ(first.index(), 1u);
    auto conns = co_await pair.connect();  // its accept() must get this connection

    asio::steady_timer t2(pair.io, 20ms);
    auto none = co_await (conns.server->accept_uni() || t2.async_wait(asio::use_awaitable));
    EXPECT_EQ(none.index(), 1u);
    auto uni = co_await conns.client->open_uni();
    co_await (*uni)->write(pattern(5000, 3));
    co_await (*uni)->finish();
    auto arrived = co_await conns.server->accept_uni();
    if (!arrived) throw std::runtime_error(arrived.error().message());
    co_return co_await read_all(**arrived);
  }());
  EXPECT_EQ(payload, pattern(5000, 3));
}

// The echo moves 100,000 bytes each way. With a datagram size of 1200, for example, each direction
// needs more than 83 packets, which bounds both packet counters from below.
TEST(QuicConnection, StatsReportRoundTripAndPackets) {
  QuicPair pair;
  auto st = run(pair.io, [&]() -> asio::awaitable<QuicConnectionStats> {
    auto conns = co_await pair.connect();
    co_await (send_and_read_back(conns.client, pattern(100'000, 2)) && echo_once(conns.server));
    co_return conns.client->stats();
  }());
  EXPECT_GT(st.smoothed_rtt.count(), 0);
  // 100,000 bytes each way take at least this many datagrams of the size in use.
  ASSERT_GT(st.datagram_size, 0u);
  EXPECT_GT(st.packets_sent, 100'000 / st.datagram_size);
  EXPECT_GT(st.packets_received, 100'000 / st.datagram_size);
  EXPECT_GT(st.cwnd, 0u);
}


// Liveness: only the probes make traffic on these links (no keep-alives), so a
// peer heard during a wait was heard because of them.
TransportProfile silent_profile() {
  // keep_alive 0 turns keep-alives off, so only the probes cause traffic on an idle link.
  TransportProfile p = quick_profile();
  p.keep_alive = 0ms;
  return p;
}

// The two concurrent answers_within calls check that two probe scopes on one connection both get
// answered. until_silent(1 s) races a 3 s sleep; index 1 means the sleep won, because the peer
// answered the probes the wait causes. After the waits end, the 200 ms pause lets the last
// exchange finish, and the packet count must then stay flat over 1 s, showing the probes were
// removed.
TEST(QuicLiveness, ALivePeerAnswersAndNeverFallsSilent) {
  QuicPair pair(silent_profile());
  auto [answers, client_answered, answer_time, silent_first, sent_before, sent_after] = run(pair.io, [&]() -> asio::awaitable<std::tuple<std::pair<bool, bool>, bool, std::chrono::steady_clock::duration, std::size_t, std::uint64_t, std::uint64_t>> {
    auto conns = co_await pair.connect();
    co_await sleep_for(200ms);  // the handshake's last packets and acknowledgements are done
    // Two probes at once on one connection, each answered.
    const auto start = std::chrono::steady_clock::now();
    auto both = co_await (conns.server->answers_within(10s) && conns.server->answers_within(10s));
    const auto answer_time = std::chrono::steady_clock::now() - start;
    const bool client_answered = co_await conns.client->answers_within(10s);
    // Three quiet periods pass with the peer answering the probes.
    auto first = co_await (conns.server->until_silent(1s) || sleep_for(3s));
    // Once the waits are over the link is as quiet as before: no probing goes on.
    co_await sleep_for(200ms);
    const auto before = conns.server->stats().packets_sent + conns.client->stats().packets_sent;
    co_await sleep_for(1s);
    const auto after = conns.server->stats().packets_sent + conns.client->stats().packets_sent;
    co_return std::make_tuple(std::make_pair(std::get<0>(both), std::get<1>(both)), client_answered, answer_time,
                              first.index(), before, after);
  }());
  EXPECT_TRUE(answers.first);
  EXPECT_TRUE(answers.second);
  EXPECT_TRUE(client_answered);
  // Far below the 2.5 s a keep-alive at a quarter of the limit would take.
  EXPECT_LT(answer_time, 2s) << "the probe did not leave at once";
  EXPECT_EQ(silent_first, 1u) << "until_silent completed while the peer answered";
  EXPECT_EQ(sent_after, sent_before);
}

// The client's endpoint drops every datagram, so the server's probes go unanswered.
// answers_within(300 ms) gives false, and until_silent(500 ms) ends once 500 ms pass without a
// packet. The connection must still be open afterwards, and a fresh answers_within must succeed
// once datagrams flow again.
TEST(QuicLiveness, APeerThatVanishedWithoutClosingGoesUnansweredAndSilent) {
  QuicPair pair;  // keep-alives every 5 s, idle timeout 5 s
  auto [answered, open_when_silent, answered_again] = run(pair.io, [&]() -> asio::awaitable<std::tuple<bool, bool, bool>> {
    auto conns = co_await pair.connect();
    co_await sleep_for(100ms);
    pair.client->drop_all_datagrams_for_testing(true);  // gone, and no CONNECTION_CLOSE on the way
    const bool answered = co_await (conns.server->answers_within(300ms) && conns.server->until_silent(500ms));
    // Both ended long before the idle timeout would have noticed.
    const bool open = !conns.server->close_info();
    pair.client->drop_all_datagrams_for_testing(false);
    const bool again = co_await conns.server->answers_within(10s);
    co_return std::make_tuple(answered, open, again);
  }());
  EXPECT_FALSE(answered);
  EXPECT_TRUE(open_when_silent);
  EXPECT_TRUE(answered_again) << "probing stopped working after a peer came back";
}

// The server closes 50 ms into its waits; with the client dropping datagrams, nothing but the
// close can end them. Waits started after a local close, or after the peer closed a second
// connection, must end at once with false. The total staying under 5 s shows that no wait ran to
// its 10 s limit.
TEST(QuicLiveness, AClosedConnectionEndsBothAtOnce) {
  QuicPair pair(silent_profile());
  auto [answered_while_closing, answered_after_local, answered_after_peer, elapsed] = run(pair.io, [&]() -> asio::awaitable<std::tuple<bool, bool, bool, std::chrono::steady_clock::duration>> {
    const auto start = std::chrono::steady_clock::now();
    auto conns = co_await pair.connect();
    co_await sleep_for(100ms);
    pair.client->drop_all_datagrams_for_testing(true);  // the waits end by the close alone
    auto closing = [&]() -> asio::awaitable<void> {
      co_await sleep_for(50ms);
      conns.server->close(0, "done");
    };
    const bool while_closing =
        co_await (conns.server->answers_within(10s) && conns.server->until_silent(10s) && closing());
    const bool after_local = co_await conns.server->answers_within(10s);
    co_await conns.server->until_silent(10s);

    pair.client->drop_all_datagrams_for_testing(false);
    auto other = co_await pair.connect();
    other.client->close(0, "bye");
    co_await other.server->closed();
    const bool after_peer = co_await other.server->answers_within(10s);
    co_await other.server->until_silent(10s);
    co_return std::make_tuple(while_closing, after_local, after_peer, std::chrono::steady_clock::now() - start);
  }());
  EXPECT_FALSE(answered_while_closing);
  EXPECT_FALSE(answered_after_local);
  EXPECT_FALSE(answered_after_peer);
  EXPECT_LT(elapsed, 5s) << "a wait outlasted its connection";
}

}  // namespace
}  // namespace zelk::net::quic_test
