// The relay as its two legs see it: real server process, brokered hints,
// legs dialed with the engine's own connect_relay over QUIC on loopback.

#include "splice.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "close_codes.hpp"
#include "relay.hpp"
#include "server_config.hpp"
#include "socket_address.hpp"
#include "rendezvous_process.hpp"
#include "rendezvous_test_client.hpp"
#include "zelk/base/channel.hpp"
#include "zelk/base/task.hpp"
#include "zelk/net/relay.hpp"

namespace zelk::rendezvous {
namespace {

using namespace std::chrono_literals;
using namespace zelk::net;
using namespace asio::experimental::awaitable_operators;
using asio::ip::udp;
using testing::RendezvousOptions;
using testing::RendezvousProcess;
using testing::run;
using testing::TestClient;
using testing::TestIdentity;

Bytes pattern(std::size_t n, std::uint32_t seed) {
  Bytes v(n);
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& b : v) {
    x = x * 1664525u + 1013904223u;
    b = static_cast<std::uint8_t>(x >> 24);
  }
  return v;
}

Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

asio::awaitable<Bytes> read_all(RecvStream& s) {
  Bytes out;
  Bytes buf(64 * 1024);
  for (;;) {
    auto n = co_await s.read_some(buf);
    if (!n) throw std::runtime_error("read failed: " + n.error().message());
    if (*n == 0) co_return out;
    out.insert(out.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
  }
}

asio::awaitable<void> write_all(SendStream& s, Bytes data, bool finish) {
  auto w = co_await s.write(std::move(data));
  if (!w) throw std::runtime_error("write failed: " + w.error().message());
  if (finish) {
    auto f = co_await s.finish();
    if (!f) throw std::runtime_error("finish failed: " + f.error().message());
  }
}

// A host and a viewer, registered.
struct Pair {
  TestIdentity viewer_id = TestIdentity::generate();
  std::unique_ptr<TestClient> host;
  std::unique_ptr<TestClient> viewer;
  std::string host_pc_id;
};

asio::awaitable<Pair> register_pair(const RendezvousProcess& server) {
  Pair p;
  const auto host_id = TestIdentity::generate();
  p.host = co_await TestClient::connect(server.rendezvous_address());
  p.viewer = co_await TestClient::connect(server.rendezvous_address());
  p.host_pc_id = (co_await p.host->register_device(host_id)).device_id;
  (void)co_await p.viewer->register_device(p.viewer_id);
  co_return p;
}

// Brokers a connection from the pair's viewer to its host; both must be
// handed the same relay hint.
asio::awaitable<RelayHint> broker(Pair& p) {
  auto resp = co_await p.viewer->connect_to(p.host_pc_id, p.viewer_id);
  auto notice = co_await p.host->next();
  if (!resp.ok || !resp.relay || !notice) throw std::runtime_error("no relay offered: " + resp.error);
  const auto* incoming = std::get_if<IncomingConnect>(&notice->body);
  if (!incoming || incoming->relay != resp.relay) throw std::runtime_error("host got another hint");
  co_return *resp.relay;
}

// A relay hint for a fresh pair.
asio::awaitable<RelayHint> broker_relay(const RendezvousProcess& server) {
  auto pair = co_await register_pair(server);
  co_return co_await broker(pair);
}

// One leg: its own endpoint (as an engine has) and its relay connection.
struct Leg {
  std::shared_ptr<QuicEndpoint> endpoint;
  std::shared_ptr<QuicConnection> conn;
};

asio::awaitable<Leg> dial_leg(RelayHint hint, TransportProfile profile = testing::test_profile(),
                              std::string from = "127.0.0.1") {
  auto ep = make_quic_endpoint(co_await asio::this_coro::executor, udp::endpoint(asio::ip::make_address(from), 0),
                               profile);
  if (!ep) throw std::runtime_error("bind failed");
  auto conn = co_await connect_relay(*ep, std::move(hint));
  if (!conn) throw std::runtime_error("relay dial failed: " + conn.error().message());
  co_return Leg{*ep, *conn};
}

TEST(Relay, SplicesStreamsBothWaysInTheOrderTheyWereOpened) {
  RendezvousProcess server;
  asio::io_context io;
  const Bytes big_up = pattern(2'000'000, 1);
  const Bytes big_down = pattern(1'500'000, 2);
  struct Seen {
    Bytes control_at_host, control_reply_at_viewer, second_bidi_at_host;
    std::vector<Bytes> uni_at_viewer;
    Bytes uni_at_host;
  };
  auto seen = run(io, [&]() -> asio::awaitable<Seen> {
    const auto hint = co_await broker_relay(server);
    // The viewer comes first and talks before its partner exists: what it
    // opens and writes waits at the relay.
    auto viewer = co_await dial_leg(hint);
    auto control = co_await viewer.conn->open_bi();
    co_await write_all(*control->send, big_up, false);
    auto host = co_await dial_leg(hint);

    Seen s;
    auto at_host = co_await host.conn->accept_bi();
    if (!at_host) throw std::runtime_error("host got no stream: " + at_host.error().message());
    co_await write_all(*control->send, text("end"), true);
    s.control_at_host = co_await read_all(*at_host->recv);
    co_await write_all(*at_host->send, big_down, true);
    s.control_reply_at_viewer = co_await read_all(*control->recv);

    // Host-opened unidirectional streams (video frames) arrive in order.
    for (int i = 0; i < 3; ++i) {
      auto uni = co_await host.conn->open_uni();
      Bytes frame = i == 1 ? pattern(300'000, 9) : text("frame " + std::to_string(i));
      co_await write_all(**uni, std::move(frame), true);
    }
    for (int i = 0; i < 3; ++i) {
      auto uni = co_await viewer.conn->accept_uni();
      if (!uni) throw std::runtime_error("viewer got no uni stream");
      s.uni_at_viewer.push_back(co_await read_all(**uni));
    }
    auto viewer_uni = co_await viewer.conn->open_uni();
    co_await write_all(**viewer_uni, text("up"), true);
    auto host_uni = co_await host.conn->accept_uni();
    s.uni_at_host = co_await read_all(**host_uni);

    auto second = co_await viewer.conn->open_bi();
    co_await write_all(*second->send, text("second"), true);
    auto second_at_host = co_await host.conn->accept_bi();
    s.second_bidi_at_host = co_await read_all(*second_at_host->recv);
    co_return s;
  }());
  Bytes expected_up = big_up;
  expected_up.insert(expected_up.end(), {'e', 'n', 'd'});
  EXPECT_EQ(seen.control_at_host, expected_up);
  EXPECT_EQ(seen.control_reply_at_viewer, big_down);
  ASSERT_EQ(seen.uni_at_viewer.size(), 3u);
  EXPECT_EQ(seen.uni_at_viewer[0], text("frame 0"));
  EXPECT_EQ(seen.uni_at_viewer[1], pattern(300'000, 9));
  EXPECT_EQ(seen.uni_at_viewer[2], text("frame 2"));
  EXPECT_EQ(seen.uni_at_host, text("up"));
  EXPECT_EQ(seen.second_bidi_at_host, text("second"));
}

TEST(Relay, ResetsAndStopSendingCrossWithTheirCodes) {
  RendezvousProcess server;
  asio::io_context io;
  struct Seen {
    StreamError bidi_reset_at_host;
    StreamError uni_reset_at_viewer;
    StreamResult<std::uint64_t> uni_stop_at_host;
    StreamError bidi_stop_at_host;
  };
  auto seen = run(io, [&]() -> asio::awaitable<Seen> {
    const auto hint = co_await broker_relay(server);
    auto viewer = co_await dial_leg(hint);
    auto host = co_await dial_leg(hint);
    Seen s;

    // The viewer resets its half of a bidirectional stream mid-message.
    auto a = co_await viewer.conn->open_bi();
    co_await write_all(*a->send, text("partial"), false);
    auto a_host = co_await host.conn->accept_bi();
    Bytes got(7);
    const auto got_all = co_await a_host->recv->read_exact(got);
    if (!got_all) throw std::runtime_error("no data before the reset");
    a->send->reset(7);
    Bytes more(16);
    auto r = co_await a_host->recv->read_some(more);
    s.bidi_reset_at_host = r ? StreamError{StreamError::Kind::Closed, 0, "no reset seen"} : r.error();

    // The host resets a video frame halfway.
    auto u = co_await host.conn->open_uni();
    co_await write_all(**u, text("half a frame"), false);
    auto u_viewer = co_await viewer.conn->accept_uni();
    Bytes head(4);
    const auto got_head = co_await (*u_viewer)->read_exact(head);
    if (!got_head) throw std::runtime_error("no data before the reset");
    (*u)->reset(11);
    Bytes rest(64);
    StreamResult<std::size_t> ur = co_await (*u_viewer)->read_some(rest);
    while (ur && *ur > 0) ur = co_await (*u_viewer)->read_some(rest);
    s.uni_reset_at_viewer = ur ? StreamError{StreamError::Kind::Closed, 0, "no reset seen"} : ur.error();

    // The viewer no longer wants a frame the host is still sending.
    auto v = co_await host.conn->open_uni();
    co_await write_all(**v, text("x"), false);
    auto v_viewer = co_await viewer.conn->accept_uni();
    Bytes one(1);
    (void)co_await (*v_viewer)->read_exact(one);
    (*v_viewer)->stop(9);
    s.uni_stop_at_host = co_await (*v)->stopped();

    // The viewer stops reading a bidirectional stream the host keeps writing.
    auto b = co_await viewer.conn->open_bi();
    co_await write_all(*b->send, text("ask"), false);
    auto b_host = co_await host.conn->accept_bi();
    b->recv->stop(13);
    asio::steady_timer pause(co_await asio::this_coro::executor);
    StreamResult<void> w;
    for (int i = 0; i < 500 && w; ++i) {
      w = co_await b_host->send->write(pattern(1000, 3));
      pause.expires_after(5ms);
      co_await pause.async_wait(asio::use_awaitable);
    }
    s.bidi_stop_at_host = w ? StreamError{StreamError::Kind::Closed, 0, "never stopped"} : w.error();
    co_return s;
  }());
  EXPECT_EQ(seen.bidi_reset_at_host.kind, StreamError::Kind::Reset) << seen.bidi_reset_at_host.text;
  EXPECT_EQ(seen.bidi_reset_at_host.code, 7u);
  EXPECT_EQ(seen.uni_reset_at_viewer.kind, StreamError::Kind::Reset) << seen.uni_reset_at_viewer.text;
  EXPECT_EQ(seen.uni_reset_at_viewer.code, 11u);
  ASSERT_TRUE(seen.uni_stop_at_host.has_value()) << seen.uni_stop_at_host.error().text;
  EXPECT_EQ(*seen.uni_stop_at_host, 9u);
  // A stop on a bidirectional stream surfaces at the next write; the QUIC
  // library in use does not report its code there.
  EXPECT_EQ(seen.bidi_stop_at_host.kind, StreamError::Kind::Stopped) << seen.bidi_stop_at_host.text;
}

struct CloseCase {
  std::string name;
  bool viewer_closes;
  std::uint64_t code;
  std::string reason;

  friend void PrintTo(const CloseCase& c, std::ostream* os) { *os << c.name; }
};

class RelayClose : public ::testing::TestWithParam<CloseCase> {};

// The closing side's last words (acknowledged by the relay) still reach the
// other side, which then sees the same code and reason.
TEST_P(RelayClose, ClosingOneLegClosesTheOtherWithTheSameCodeAndReason) {
  const auto& c = GetParam();
  RendezvousProcess server;
  asio::io_context io;
  const Bytes last_words = pattern(400'000, 5);
  auto [info, received] = run(io, [&]() -> asio::awaitable<std::pair<CloseInfo, Bytes>> {
    const auto hint = co_await broker_relay(server);
    auto viewer = co_await dial_leg(hint);
    auto host = co_await dial_leg(hint);
    auto& closer = c.viewer_closes ? viewer : host;
    auto& other = c.viewer_closes ? host : viewer;
    auto out = co_await closer.conn->open_uni();
    co_await write_all(**out, last_words, true);
    (void)co_await (*out)->stopped();  // everything acknowledged by the relay
    closer.conn->close(c.code, c.reason);
    auto in = co_await other.conn->accept_uni();
    if (!in) throw std::runtime_error("no stream: " + in.error().message());
    Bytes got = co_await read_all(**in);
    co_return std::make_pair(co_await other.conn->closed(), got);
  }());
  EXPECT_EQ(received, last_words);
  EXPECT_EQ(info.cause, CloseInfo::Cause::Application) << info.text;
  EXPECT_TRUE(info.by_peer);
  EXPECT_EQ(info.code, c.code);
  EXPECT_EQ(info.reason, c.reason);
}

INSTANTIATE_TEST_SUITE_P(Cases, RelayClose,
                         ::testing::Values(CloseCase{"ViewerEndsSession", true, 0, "session ended"},
                                           CloseCase{"HostRefusesAuth", false, 1, "auth failed"},
                                           CloseCase{"HostEndsSession", false, 0, "host ended session"}));

// ---------------------------------------------------------------------------
// Load

// What a relayed session can make the relay hold is bounded by the relay
// legs' windows: a receiver that never reads stops its sender after a few
// MB (its own unacknowledged bytes, the relay's share, the receiver's
// window), not after the tens of MB the engines' windows would take.
TEST(Relay, AReceiverThatNeverReadsLeavesLittleBufferedInTheRelay) {
  constexpr std::size_t kMiB = 1024 * 1024;
  constexpr std::size_t kChunk = 64 * 1024;
  RendezvousProcess server;
  asio::io_context io;
  const auto written = run(io, [&]() -> asio::awaitable<std::size_t> {
    const auto hint = co_await broker_relay(server);
    TransportProfile sender = testing::test_profile();
    sender.stream_receive_window = kMiB;  // also bounds what the sender keeps unacknowledged
    sender.send_window = kMiB;
    TransportProfile receiver = testing::test_profile();
    receiver.stream_receive_window = 256 * 1024;
    receiver.receive_window = 512 * 1024;
    auto viewer = co_await dial_leg(hint, sender);
    auto host = co_await dial_leg(hint, receiver);
    auto bi = co_await viewer.conn->open_bi();
    if (!bi) throw std::runtime_error("no stream: " + bi.error().message());
    // The host never takes the stream: what the viewer gets written is held
    // by the viewer (unacknowledged), the relay, and the host's window.
    std::size_t total = 0;
    while (total < 64 * kMiB) {
      Bytes chunk(kChunk, 0x5a);
      auto step = co_await (bi->send->write(std::move(chunk)) || bi->send->held_by_peer());
      if (step.index() == 1) {  // the relay's window holds the rest: the path is full
        if (!std::get<1>(step)) throw std::runtime_error("stream failed: " + std::get<1>(step).error().message());
        break;
      }
      if (!std::get<0>(step)) throw std::runtime_error("write failed: " + std::get<0>(step).error().message());
      total += kChunk;
    }
    co_return total;
  }(), 60s);
  EXPECT_GT(written, 0u);
  EXPECT_LT(written, 5 * kMiB);
}

// True when bytes cross from the viewer's leg to the host's: the two are spliced.
asio::awaitable<bool> spliced(Leg& viewer, Leg& host) {
  auto out = co_await viewer.conn->open_uni();
  if (!out) co_return false;
  co_await write_all(**out, text("x"), true);
  auto in = co_await host.conn->accept_uni();
  if (!in) co_return false;
  const Bytes got = co_await read_all(**in);
  co_return got == text("x");
}

TEST(Relay, SessionsBeyondADevicesOrTheRelaysLimitAreRefused) {
  const Limits limits;
  RendezvousProcess server;
  asio::io_context io;
  auto [per_device, after_one_ended] = run(io, [&]() -> asio::awaitable<std::pair<CloseInfo, bool>> {
    auto pair = co_await register_pair(server);
    std::vector<std::pair<Leg, Leg>> sessions;
    for (std::size_t i = 0; i < limits.relay_sessions_per_device; ++i) {
      const auto hint = co_await broker(pair);
      auto v = co_await dial_leg(hint);
      auto h = co_await dial_leg(hint);
      const bool joined = co_await spliced(v, h);
      if (!joined) throw std::runtime_error("session " + std::to_string(i) + " not spliced");
      sessions.emplace_back(std::move(v), std::move(h));
    }
    // One too many: its first leg may wait, its partner may not join.
    const auto one_too_many = co_await broker(pair);
    auto waiting = co_await dial_leg(one_too_many);
    auto refused = co_await dial_leg(one_too_many);
    auto info = co_await refused.conn->closed();

    // One session ends; its room serves the partner's next try, and the
    // first leg still waits in its place.
    sessions.front().first.conn->close(0, "session ended");
    (void)co_await sessions.front().second.conn->closed();
    auto again = co_await dial_leg(one_too_many);
    const bool ok = co_await spliced(waiting, again);
    co_return std::make_pair(info, ok);
  }());
  EXPECT_TRUE(per_device.by_peer) << per_device.text;
  EXPECT_EQ(per_device.code, kCloseRelayBusy) << per_device.text;
  EXPECT_EQ(per_device.reason, kReasonRelayBusy);
  EXPECT_TRUE(after_one_ended);

  // Room for two sessions, by their number or by the relay's memory budget.
  for (const auto& room : {std::vector<std::string>{"--relay-max-sessions", "2"},
                           std::vector<std::string>{"--relay-memory", "8"}}) {
    SCOPED_TRACE(room[0]);
    RendezvousOptions two;
    two.extra_args = room;
    RendezvousProcess small(two);
    auto in_all = run(io, [&]() -> asio::awaitable<CloseInfo> {
      std::vector<Leg> legs;
      for (int i = 0; i < 2; ++i) {
        const auto hint = co_await broker_relay(small);
        legs.push_back(co_await dial_leg(hint));
        legs.push_back(co_await dial_leg(hint));
      }
      const auto third = co_await broker_relay(small);
      auto refused = co_await dial_leg(third);
      co_return co_await refused.conn->closed();
    }());
    EXPECT_EQ(in_all.code, kCloseRelayBusy) << in_all.text;
    EXPECT_EQ(in_all.reason, kReasonRelayBusy);
  }
}

// ---------------------------------------------------------------------------
// Gone clients

// A UDP path from one client to the relay that the test can cut: from then on
// nothing passes either way, as when the client's process died without
// closing its connection. It can also hold what the client sends until the
// test lets it through, as a slow path would: the client answers the
// relay's probes when the test says.
class CuttablePath : public std::enable_shared_from_this<CuttablePath> {
 public:
  CuttablePath(const asio::any_io_executor& ex, const udp::endpoint& relay)
      : front_(ex, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
        back_(ex, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    back_.connect(relay);
  }

  static std::shared_ptr<CuttablePath> open(const asio::any_io_executor& ex, const udp::endpoint& relay) {
    auto path = std::make_shared<CuttablePath>(ex, relay);
    asio::co_spawn(ex, up(path), asio::detached);
    asio::co_spawn(ex, down(path), asio::detached);
    return path;
  }

  // The relay address a leg dials to go through this path.
  std::string address() const { return "127.0.0.1:" + std::to_string(front_.local_endpoint().port()); }
  void cut() { cut_ = true; }
  void hold() { holding_ = true; }
  void let_through() {
    holding_ = false;
    for (const auto& datagram : held_) {
      asio::error_code ignored;
      back_.send(asio::buffer(datagram), 0, ignored);
    }
    held_.clear();
  }
  void close() {
    front_.close();
    back_.close();
  }

 private:
  static asio::awaitable<void> up(std::shared_ptr<CuttablePath> self) {
    Bytes buf(64 * 1024);
    for (;;) {
      udp::endpoint from;
      auto [ec, n] = co_await self->front_.async_receive_from(asio::buffer(buf), from,
                                                              asio::experimental::as_tuple(asio::use_awaitable));
      if (ec == asio::error::operation_aborted || !self->front_.is_open()) co_return;
      if (ec || self->cut_) continue;
      self->client_ = from;
      if (self->holding_) {
        self->held_.emplace_back(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
        continue;
      }
      (void)co_await self->back_.async_send(asio::buffer(buf.data(), n), asio::experimental::as_tuple(asio::use_awaitable));
    }
  }
  static asio::awaitable<void> down(std::shared_ptr<CuttablePath> self) {
    Bytes buf(64 * 1024);
    for (;;) {
      auto [ec, n] = co_await self->back_.async_receive(asio::buffer(buf), asio::experimental::as_tuple(asio::use_awaitable));
      if (ec == asio::error::operation_aborted || !self->back_.is_open()) co_return;
      if (ec || self->cut_ || !self->client_) continue;
      (void)co_await self->front_.async_send_to(asio::buffer(buf.data(), n), *self->client_,
                                                asio::experimental::as_tuple(asio::use_awaitable));
    }
  }

  udp::socket front_;
  udp::socket back_;
  std::optional<udp::endpoint> client_;
  bool cut_ = false;
  bool holding_ = false;
  std::vector<Bytes> held_;
};

// A client profile that would keep a gone leg at the relay for the relay's
// whole idle timeout (longer than any wait here), and that sends no
// keep-alives of its own: whatever the relay hears from it answers the
// relay's own probes.
TransportProfile quiet_client() {
  TransportProfile p = testing::test_profile();
  p.idle_timeout = 120s;
  p.keep_alive = 0ms;
  return p;
}

asio::awaitable<void> pause_for(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

asio::awaitable<bool> spliced_or_failed(Leg& viewer, Leg& host) {
  try {
    co_return co_await spliced(viewer, host);
  } catch (const std::exception&) {
    co_return false;
  }
}

// Starts the pair's next relayed session: nullopt when its two legs were
// spliced (they are then kept in `live`), else how the relay closed the
// viewer's leg.
asio::awaitable<std::optional<CloseInfo>> next_session(Pair& pair, std::vector<std::pair<Leg, Leg>>& live) {
  const auto hint = co_await broker(pair);
  auto viewer = co_await dial_leg(hint);
  auto host = co_await dial_leg(hint);
  auto outcome = co_await (viewer.conn->closed() || spliced_or_failed(viewer, host));
  if (outcome.index() == 1 && std::get<1>(outcome)) {
    live.emplace_back(std::move(viewer), std::move(host));
    co_return std::nullopt;
  }
  co_return co_await viewer.conn->closed();
}

// Tries the pair's next session until the relay has room for it, for at most
// `limit`; how long that took.
asio::awaitable<std::chrono::steady_clock::duration> until_next_session_starts(
    Pair& pair, std::vector<std::pair<Leg, Leg>>& live, std::chrono::steady_clock::duration limit) {
  const auto from = std::chrono::steady_clock::now();
  for (;;) {
    auto refused = co_await next_session(pair, live);
    const auto waited = std::chrono::steady_clock::now() - from;
    if (!refused) co_return waited;
    if (refused->code != kCloseRelayBusy) throw std::runtime_error("refused otherwise: " + refused->text);
    if (waited > limit) throw std::runtime_error("the relay still has no room for the next session");
    co_await pause_for(500ms);
  }
}

// A session whose viewer's leg goes through a path the test can cut, spliced.
struct SplicedThroughPath {
  std::shared_ptr<CuttablePath> path;
  Leg viewer;
  Leg host;
};
asio::awaitable<SplicedThroughPath> splice_through_path(Pair& pair, const RendezvousProcess& server) {
  const auto hint = co_await broker(pair);
  auto path = CuttablePath::open(co_await asio::this_coro::executor, *server.relay_address());
  auto through_path = hint;
  through_path.relay_addr = path->address();
  auto viewer = co_await dial_leg(through_path, quiet_client());
  auto host = co_await dial_leg(hint);
  if (!co_await spliced(viewer, host)) throw std::runtime_error("not spliced");
  co_return SplicedThroughPath{std::move(path), std::move(viewer), std::move(host)};
}

// The relay drops a leg whose client is gone within its silence limit, far
// sooner than the wait for a partner (90 s) or the idle timeout (30 s)
// would, and the room it held serves the next session of the same devices;
// a leg whose client closed frees its room at once. One waiting leg per
// network and one session per device, so every next session needs that room
// back.
TEST(Relay, ALegWhoseClientIsGoneIsDroppedAndItsRoomServesTheNextSession) {
  RendezvousOptions options;
  options.keepalive_timeout = 120;  // the pair's rendezvous clients stay through the longest wait
  options.relay_silence = 1.5;
  options.extra_args = {"--relay-sessions-per-device", "1", "--relay-waiting-per-network", "1"};
  RendezvousProcess server(options);
  asio::io_context io;
  struct Seen {
    std::optional<CloseInfo> busy_while_held;
    std::optional<CloseInfo> after_held_leg_closed;
    std::chrono::steady_clock::duration held_gone_freed_after{};
    CloseInfo host_of_gone_viewer;
    std::optional<CloseInfo> after_spliced_leg_gone;
  };
  auto seen = run(io, [&]() -> asio::awaitable<Seen> {
    const auto ex = co_await asio::this_coro::executor;
    auto pair = co_await register_pair(server);
    std::vector<std::pair<Leg, Leg>> live;
    Seen s;

    // A viewer's leg waits for its host; its client closes it.
    {
      const auto hint = co_await broker(pair);
      auto waiting = co_await dial_leg(hint, quiet_client());
      s.busy_while_held = co_await next_session(pair, live);
      waiting.conn->close(0, "viewer gave up");
      s.after_held_leg_closed = co_await next_session(pair, live);
    }
    // That session ends (the viewer closes), so the next needs the slot again.
    live.front().first.conn->close(0, "session ended");
    (void)co_await live.front().second.conn->closed();
    live.clear();

    // A viewer's leg waits for its host; its client dies.
    {
      auto hint = co_await broker(pair);
      auto path = CuttablePath::open(ex, *server.relay_address());
      hint.relay_addr = path->address();
      auto gone = co_await dial_leg(hint, quiet_client());
      const auto busy = co_await next_session(pair, live);
      if (!busy || busy->code != kCloseRelayBusy) throw std::runtime_error("the waiting leg holds no room");
      path->cut();
      // Silence limit 1.5 s; the wait and the idle timeout are 60 s and 30 s.
      const std::chrono::steady_clock::duration limit = 15s;
      s.held_gone_freed_after = co_await until_next_session_starts(pair, live, limit);
      path->close();
    }
    live.front().first.conn->close(0, "session ended");
    (void)co_await live.front().second.conn->closed();
    live.clear();

    // A viewer in a spliced session dies: its host learns the peer is lost,
    // and the slot serves the next session.
    {
      auto session = co_await splice_through_path(pair, server);
      session.path->cut();
      s.host_of_gone_viewer = co_await session.host.conn->closed();
      s.after_spliced_leg_gone = co_await next_session(pair, live);
      session.path->close();
    }
    co_return s;
  }(), 90s);
  ASSERT_TRUE(seen.busy_while_held);
  EXPECT_EQ(seen.busy_while_held->code, kCloseRelayBusy) << seen.busy_while_held->text;
  EXPECT_EQ(seen.after_held_leg_closed, std::nullopt) << seen.after_held_leg_closed->text;
  EXPECT_LT(seen.held_gone_freed_after, 15s);
  EXPECT_TRUE(seen.host_of_gone_viewer.by_peer) << seen.host_of_gone_viewer.text;
  EXPECT_EQ(seen.host_of_gone_viewer.code, kCloseRelayPeerLost) << seen.host_of_gone_viewer.text;
  EXPECT_EQ(seen.host_of_gone_viewer.reason, "relay peer lost: " + std::string(kReasonSilent));
  EXPECT_EQ(seen.after_spliced_leg_gone, std::nullopt) << seen.after_spliced_leg_gone->text;
}

// A session that finds its devices' room held by a session whose viewer is
// gone gets in on its first try: the relay probes that session's legs then,
// long before its silence limit would have found the viewer gone (30 s here).
TEST(Relay, ASessionFindingItsRoomTakenByAClientThatIsGoneGetsInAtOnce) {
  RendezvousOptions options;
  options.keepalive_timeout = 120;
  options.relay_silence = 30;
  options.extra_args = {"--relay-sessions-per-device", "1"};
  RendezvousProcess server(options);
  asio::io_context io;
  auto refused = run(io, [&]() -> asio::awaitable<std::optional<CloseInfo>> {
    auto pair = co_await register_pair(server);
    std::vector<std::pair<Leg, Leg>> live;
    auto session = co_await splice_through_path(pair, server);
    session.path->cut();
    auto next = co_await next_session(pair, live);
    session.path->close();
    co_return next;
  }(), 60s);
  EXPECT_EQ(refused, std::nullopt) << refused->text;
}

// A leg whose client lives but says nothing of its own (no keep-alives, no
// streams) waits for its partner through many silence limits: the relay's
// probes are answered.
TEST(Relay, AWaitingLegOfALiveClientKeepsItsPlace) {
  RendezvousOptions options;
  options.relay_silence = 1;
  RendezvousProcess server(options);
  asio::io_context io;
  auto [joined, still_open] = run(io, [&]() -> asio::awaitable<std::pair<bool, bool>> {
    const auto hint = co_await broker_relay(server);
    auto viewer = co_await dial_leg(hint, quiet_client());
    co_await pause_for(4s);
    const bool open = !viewer.conn->close_info().has_value();
    auto host = co_await dial_leg(hint);
    const bool ok = co_await spliced_or_failed(viewer, host);
    co_return std::make_pair(ok, open);
  }());
  EXPECT_TRUE(still_open);
  EXPECT_TRUE(joined);
}

// A host serves the viewers at the relay one after another. However many
// wait, their legs use none of the host's own room (four sessions here), and
// each waits until the host comes, even after its offer would have expired.
// Waiting legs are held to a bound per network: one network's legs never
// keep out another's.
TEST(Relay, ViewersWaitingForTheirHostUseNeitherItsRoomNorAnotherNetworksPlaces) {
  constexpr int kViewers = 6;
  RendezvousOptions options;
  options.relay_offer_ttl = 2;
  options.extra_args = {"--relay-waiting-per-network", std::to_string(kViewers)};
  RendezvousProcess server(options);
  asio::io_context io;
  struct Seen {
    CloseInfo one_too_many_from_the_network;
    bool other_network_waits = false;
    int joined = 0;
  };
  auto seen = run(io, [&]() -> asio::awaitable<Seen> {
    const auto host_id = TestIdentity::generate();
    auto host = co_await TestClient::connect(server.rendezvous_address());
    const std::string host_pc_id = (co_await host->register_device(host_id)).device_id;
    // Each asks for the host and dials its leg at once, well within its
    // offer's time however slow the machine: the viewers' legs come from
    // 127.0.0.1, one device's from 127.0.5.1.
    std::vector<std::pair<std::unique_ptr<TestClient>, TestIdentity>> clients;
    for (int i = 0; i < kViewers + 2; ++i) {
      auto id = TestIdentity::generate();
      auto client = co_await TestClient::connect(server.rendezvous_address());
      (void)co_await client->register_device(id);
      clients.emplace_back(std::move(client), std::move(id));
    }
    std::vector<RelayHint> hints;
    auto ask_and_dial = [&](int i, std::string from) -> asio::awaitable<Leg> {
      auto& [client, id] = clients[static_cast<std::size_t>(i)];
      auto resp = co_await client->connect_to(host_pc_id, id);
      if (!resp.ok || !resp.relay) throw std::runtime_error("no relay offered: " + resp.error);
      hints.push_back(*resp.relay);
      auto leg = co_await dial_leg(*resp.relay, testing::test_profile(), std::move(from));
      (void)co_await host->next();
      co_return leg;
    };
    std::vector<Leg> waiting;
    for (int i = 0; i < kViewers; ++i) waiting.push_back(co_await ask_and_dial(i, "127.0.0.1"));
    Seen s;
    auto extra = co_await ask_and_dial(kViewers, "127.0.0.1");
    s.one_too_many_from_the_network = co_await extra.conn->closed();
    auto other = co_await ask_and_dial(kViewers + 1, "127.0.5.1");
    co_await pause_for(2500ms);  // past every offer's own time
    s.other_network_waits = !other.conn->close_info().has_value();

    for (int i = 0; i < kViewers; ++i) {
      auto host_leg = co_await dial_leg(hints[i]);
      if (!co_await spliced_or_failed(waiting[i], host_leg)) break;
      ++s.joined;
      host_leg.conn->close(0, "session ended");
      (void)co_await waiting[i].conn->closed();
    }
    co_return s;
  }(), 60s);
  EXPECT_EQ(seen.one_too_many_from_the_network.code, kCloseRelayBusy) << seen.one_too_many_from_the_network.text;
  EXPECT_TRUE(seen.other_network_waits);
  EXPECT_EQ(seen.joined, kViewers);
}

// A device that has sessions with a host brokered and dials both legs of
// each itself spends its own room at the relay, not the host's: the host's
// session with a real viewer still gets in. Dialing from another address
// than the one it registered from (its IPv6 address beside its IPv4 one)
// does not take it past its own bound, where the relay has room for more.
TEST(Relay, ADeviceDialingBothLegsOfItsOwnSessionsSpendsItsOwnRoom) {
  const Limits limits;
  for (const std::string dial_from : {"127.0.5.1", "127.0.6.1"}) {
    SCOPED_TRACE("registered from 127.0.5.1, dialing from " + dial_from);
    RendezvousOptions options;
    options.extra_args = {"--relay-max-sessions", "6"};
    RendezvousProcess server(options);
    asio::io_context io;
    struct Seen {
      std::size_t own_sessions = 0;
      CloseInfo one_too_many;
      bool real_viewer_joined = false;
    };
    auto seen = run(io, [&]() -> asio::awaitable<Seen> {
      auto pair = co_await register_pair(server);  // the host and a real viewer, on 127.0.0.1
      const auto intruder_id = TestIdentity::generate();
      auto intruder = co_await TestClient::connect(server.rendezvous_address(), "127.0.5.1");
      (void)co_await intruder->register_device(intruder_id);
      auto own_session = [&]() -> asio::awaitable<RelayHint> {
        auto resp = co_await intruder->connect_to(pair.host_pc_id, intruder_id);
        if (!resp.ok || !resp.relay) throw std::runtime_error("no relay offered: " + resp.error);
        (void)co_await pair.host->next();
        co_return *resp.relay;
      };
      Seen s;
      std::vector<std::pair<Leg, Leg>> own;
      CloseInfo refused_info;
      for (std::size_t i = 0; i < limits.relay_sessions_per_device + 2; ++i) {
        const auto hint = co_await own_session();
        auto a = co_await dial_leg(hint, testing::test_profile(), dial_from);
        auto b = co_await dial_leg(hint, testing::test_profile(), dial_from);
        if (!co_await spliced_or_failed(a, b)) {
          s.one_too_many = co_await b.conn->closed();
          a.conn->close(0, "gave up");
          break;
        }
        ++s.own_sessions;
        own.emplace_back(std::move(a), std::move(b));
      }
      std::vector<std::pair<Leg, Leg>> live;
      s.real_viewer_joined = !(co_await next_session(pair, live)).has_value();
      co_return s;
    }(), 60s);
    EXPECT_EQ(seen.own_sessions, limits.relay_sessions_per_device);
    EXPECT_EQ(seen.one_too_many.code, kCloseRelayBusy) << seen.one_too_many.text;
    EXPECT_TRUE(seen.real_viewer_joined);
  }
}

// ---------------------------------------------------------------------------
// The room's counts

// What the relay logs as its legs come and go.
constexpr std::string_view kWaits = "relay leg waits for its partner";
constexpr std::string_view kPushedOut = "relay leg pushed out";
constexpr std::string_view kDropped = "relay leg dropped: its client is gone";
constexpr std::string_view kGivenBack = "relay room given back";
constexpr std::string_view kProbing = "relay leg short of room: probing";

// Waits until the relay's room reads empty again after legs ended (its log
// says how many sessions it holds each time a place comes back): false when
// it still holds some after `limit`.
asio::awaitable<bool> room_empties(const RendezvousProcess& server, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const std::string log = server.log();
    const auto at = log.rfind(kGivenBack);
    if (at != std::string::npos) {
      const auto end = log.find('\n', at);
      if (log.substr(at, end - at).find("sessions=0") != std::string::npos) co_return true;
    }
    if (std::chrono::steady_clock::now() > until) co_return false;
    co_await pause_for(50ms);
  }
}

// How many times the server's log says `what` so far.
std::size_t logged(const RendezvousProcess& server, std::string_view what) {
  const std::string log = server.log();
  std::size_t n = 0;
  for (auto at = log.find(what); at != std::string::npos; at = log.find(what, at + what.size())) ++n;
  return n;
}

// Where `log` says `what` for the time after the first `before`; npos when
// it does not.
std::size_t logged_at(const std::string& log, std::string_view what, std::size_t before) {
  auto at = log.find(what);
  for (std::size_t n = 0; n < before && at != std::string::npos; ++n) at = log.find(what, at + what.size());
  return at;
}

// The end of the server's log, to show what it did when a test saw otherwise.
std::string log_end(const RendezvousProcess& server) {
  const auto log = server.log();
  return "its log ends:\n" + log.substr(log.size() - std::min<std::size_t>(log.size(), 3000));
}

// Waits until the server's log says `what` more than `before` times, or
// until `instead` holds; throws with the log's end when neither comes.
asio::awaitable<void> until_logged(const RendezvousProcess& server, std::string_view what, std::size_t before,
                                   std::function<bool()> instead = {}) {
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (logged(server, what) <= before && !(instead && instead())) {
    if (std::chrono::steady_clock::now() > until) {
      throw std::runtime_error("the server never logged " + std::string(what) + "; " + log_end(server));
    }
    co_await pause_for(20ms);
  }
}

// A first leg of a fresh brokering, dialed from `from`.
asio::awaitable<Leg> waiting_leg(Pair& pair, std::string from = "127.0.0.1") {
  co_return co_await dial_leg(co_await broker(pair), testing::test_profile(), std::move(from));
}

// Whether the relay has closed a leg (or its client was told so) by now.
bool closed_by_relay(const Leg& leg, std::uint64_t code) {
  const auto info = leg.conn->close_info();
  return info && info->code == code;
}

// When a waiting leg's own wait ends while a newcomer short of room has the
// relay probe it (or push it out), or just before or after, its room comes
// back once: while the two legs after it still wait, the relay holds no
// third where its bound is two. Each order is tried twice; it is a race.
struct EndingRace {
  std::string name;
  std::vector<std::string> bound;  // the server's arguments that make it two
  // Whether the relay, full, pushes its longest-waiting leg out for the next
  // (in all) or refuses it (its network's waiting places).
  bool pushes_out;
};
class RelayEndingRace : public ::testing::TestWithParam<EndingRace> {};

TEST_P(RelayEndingRace, AWaitingLegThatEndsDuringAProbeGivesItsRoomBackOnce) {
  constexpr auto kWait = 4000ms;  // the partner wait
  constexpr auto kProbe = 1000ms;  // how long the relay probes a gone client
  // When the newcomer comes, from the first leg's end of wait: its probe
  // finds the first leg gone before that end, or that end comes during its
  // probe, or after it.
  const std::chrono::milliseconds kNewcomerAt[] = {-1200ms, -600ms, 200ms};
  RendezvousOptions options;
  options.keepalive_timeout = 120;
  options.relay_partner_wait = std::chrono::duration<double>(kWait).count();
  options.relay_silence = 30;  // only the probe finds the gone client
  options.extra_args = GetParam().bound;
  RendezvousProcess server(options);
  asio::io_context io;
  struct Run {
    std::chrono::milliseconds newcomer_at;
    bool both_wait = false;
    bool bound_held = false;
    bool room_emptied = false;
  };
  auto runs = run(io, [&]() -> asio::awaitable<std::vector<Run>> {
    const auto ex = co_await asio::this_coro::executor;
    std::vector<Run> out;
    for (const auto at : kNewcomerAt) {
      for (int again = 0; again < 2; ++again) {
        Run r{at};
        auto pair = co_await register_pair(server);
        // The first leg goes through a path that stops carrying packets.
        auto hint = co_await broker(pair);
        auto path = CuttablePath::open(ex, *server.relay_address());
        hint.relay_addr = path->address();
        const std::size_t waiting_before = logged(server, kWaits);
        auto gone = co_await dial_leg(hint, quiet_client());
        co_await until_logged(server, kWaits, waiting_before);  // its admission is in
        const auto waits_until = std::chrono::steady_clock::now() + kWait;
        path->cut();
        const auto second_hint = co_await broker(pair);
        const auto newcomer_hint = co_await broker(pair);
        asio::steady_timer until(ex, waits_until + at - 100ms);
        co_await until.async_wait(asio::use_awaitable);
        auto second = co_await dial_leg(second_hint);
        const auto newcomer_came = std::chrono::steady_clock::now();
        auto newcomer = co_await dial_leg(newcomer_hint);
        // Past the first leg's end of wait and the probe, well before the
        // others' ends.
        until.expires_at(std::max(waits_until, newcomer_came + kProbe) + 400ms);
        co_await until.async_wait(asio::use_awaitable);
        r.both_wait = !second.conn->close_info() && !newcomer.conn->close_info();

        auto beyond = co_await waiting_leg(pair);
        co_await pause_for(300ms);
        const bool newcomer_waits = !newcomer.conn->close_info();
        r.bound_held = GetParam().pushes_out
                           ? closed_by_relay(second, kCloseRelayBusy) && newcomer_waits && !beyond.conn->close_info()
                           : closed_by_relay(beyond, kCloseRelayBusy) && newcomer_waits && !second.conn->close_info();
        second.conn->close(0, "done");
        newcomer.conn->close(0, "done");
        beyond.conn->close(0, "done");
        path->close();
        r.room_emptied = co_await room_empties(server, 10s);
        out.push_back(r);
      }
    }
    co_return out;
  }(), 120s);
  for (const auto& r : runs) {
    SCOPED_TRACE("newcomer at " + std::to_string(r.newcomer_at.count()) + " ms from the first leg's end of wait");
    EXPECT_TRUE(r.both_wait);
    EXPECT_TRUE(r.bound_held);
    EXPECT_TRUE(r.room_emptied);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Bounds, RelayEndingRace,
    ::testing::Values(
        EndingRace{"PerNetwork", {"--relay-waiting-per-network", "2", "--relay-max-sessions", "2"}, false},
        EndingRace{"InAll", {"--relay-max-sessions", "2"}, true}),
    [](const ::testing::TestParamInfo<EndingRace>& info) { return info.param.name; });

// Many legs end in every way at once, from two networks, while newcomers
// contend for a small room: partners come and sessions end, waits run out,
// clients close or go silent, probes find them gone, newcomers push them
// out, partners are refused at join. Afterwards the room reads empty, and its
// bounds admit exactly what they admitted at first.
TEST(Relay, LegsEndingEveryWayAtOnceLeaveTheRoomAsItWas) {
  constexpr int kSessions = 6, kPerNetwork = 4;
  RendezvousOptions options;
  options.keepalive_timeout = 120;
  options.relay_partner_wait = 1;
  options.relay_silence = 1;
  options.extra_args = {"--relay-max-sessions",         std::to_string(kSessions),
                        "--relay-waiting-per-network",  std::to_string(kPerNetwork),
                        "--relay-sessions-per-device",  "1"};
  RendezvousProcess server(options);
  asio::io_context io;
  enum class Way { partner_comes, wait_ends, client_closes, client_goes_silent, refused_at_join };
  struct Seen {
    bool emptied = false;
    int network_waiting = 0;
    CloseInfo beyond_network;
    int other_waiting = 0;
    bool pushed_out_oldest = false;
  };
  auto seen = run(io, [&]() -> asio::awaitable<Seen> {
    const auto ex = co_await asio::this_coro::executor;
    auto one_leg = [&](Way way, int i) -> asio::awaitable<void> {
      try {
        const std::string from = i % 2 ? "127.0.5.1" : "127.0.0.1";
        auto pair = co_await register_pair(server);
        auto hint = co_await broker(pair);
        co_await pause_for(std::chrono::milliseconds(37 * (i % 9)));
        switch (way) {
          case Way::partner_comes: {
            auto a = co_await dial_leg(hint, testing::test_profile(), from);
            auto b = co_await dial_leg(hint, testing::test_profile(), from);
            (void)co_await spliced_or_failed(a, b);
            co_await pause_for(std::chrono::milliseconds(50 * (i % 5)));
            a.conn->close(0, "session ended");
            (void)co_await b.conn->closed();
            break;
          }
          case Way::wait_ends: {
            auto a = co_await dial_leg(hint, testing::test_profile(), from);
            (void)co_await a.conn->closed();
            break;
          }
          case Way::client_closes: {
            auto a = co_await dial_leg(hint, testing::test_profile(), from);
            co_await pause_for(std::chrono::milliseconds(100 * (i % 7)));
            a.conn->close(0, "viewer gave up");
            break;
          }
          case Way::client_goes_silent: {
            auto path = CuttablePath::open(ex, *server.relay_address());
            auto through = hint;
            through.relay_addr = path->address();
            auto a = co_await dial_leg(through, quiet_client());
            co_await pause_for(std::chrono::milliseconds(80 * (i % 6)));
            path->cut();
            co_await pause_for(2500ms);  // the relay finds it gone meanwhile
            path->close();
            break;
          }
          case Way::refused_at_join: {
            // The pair's one session runs; its next session's partner is refused.
            auto a = co_await dial_leg(hint, testing::test_profile(), from);
            auto b = co_await dial_leg(hint, testing::test_profile(), from);
            const auto next = co_await broker(pair);
            auto c = co_await dial_leg(next, testing::test_profile(), from);
            auto d = co_await dial_leg(next, testing::test_profile(), from);
            // Refused at once, unless the first session lost its own race and this one joined.
            (void)co_await (d.conn->closed() || pause_for(2s));
            d.conn->close(0, "gave up");
            c.conn->close(0, "gave up");
            a.conn->close(0, "session ended");
            (void)co_await b.conn->closed();
            break;
          }
        }
      } catch (const std::exception&) {
        // A leg the relay refused, or a dial that lost the race: its room was never taken.
      }
    };
    constexpr int kLegs = 20;
    auto [ended, all_ended] = zelk::make_channel<bool>();
    zelk::TaskGroup legs;
    for (int i = 0; i < kLegs; ++i) {
      legs.spawn(ex,
                 [](decltype(one_leg)& leg, int i, zelk::Sender<bool> done) -> asio::awaitable<void> {
                   co_await leg(static_cast<Way>(i % 5), i);
                   done.try_send(true);
                 }(one_leg, i, ended),
                 "leg");
    }
    for (int i = 0; i < kLegs; ++i) co_await all_ended.recv();

    Seen s;
    s.emptied = co_await room_empties(server, 15s);
    auto pair = co_await register_pair(server);
    std::vector<Leg> held;
    for (int i = 0; i < kPerNetwork; ++i) held.push_back(co_await waiting_leg(pair));
    auto beyond = co_await waiting_leg(pair);
    s.beyond_network = co_await beyond.conn->closed();
    for (int i = kPerNetwork; i < kSessions; ++i) held.push_back(co_await waiting_leg(pair, "127.0.5.1"));
    auto newcomer = co_await waiting_leg(pair, "127.0.6.1");
    co_await pause_for(300ms);
    for (const auto& l : held) s.network_waiting += l.conn->close_info() ? 0 : 1;
    s.pushed_out_oldest = closed_by_relay(held.front(), kCloseRelayBusy) && !newcomer.conn->close_info();
    co_return s;
  }(), 90s);
  EXPECT_TRUE(seen.emptied);
  EXPECT_EQ(seen.beyond_network.code, kCloseRelayBusy) << seen.beyond_network.text;
  EXPECT_EQ(seen.network_waiting, kSessions - 1);
  EXPECT_TRUE(seen.pushed_out_oldest);
}

// Four networks fill the relay with waiting legs (the relay's places, and
// each network's own); a viewer on a fifth still gets through to its host,
// in the place of the longest-waiting leg of the fullest network.
TEST(Relay, AFewNetworksHoldingEveryPlaceDoNotKeepAViewerOnAnotherOut) {
  RendezvousOptions options;
  options.keepalive_timeout = 120;
  options.extra_args = {"--relay-max-sessions", "16", "--relay-waiting-per-network", "4"};
  RendezvousProcess server(options);
  asio::io_context io;
  struct Seen {
    bool viewer_in = false;
    int pushed_out = 0;
    CloseInfo pushed_out_told;
    bool oldest_went = false;
  };
  auto seen = run(io, [&]() -> asio::awaitable<Seen> {
    auto flooder = co_await register_pair(server);
    std::vector<Leg> flood;
    for (int leg = 0; leg < 4; ++leg) {
      for (const char* from : {"127.0.5.1", "127.0.5.2", "127.0.5.3", "127.0.5.4"}) {
        flood.push_back(co_await waiting_leg(flooder, from));
      }
    }
    auto pair = co_await register_pair(server);
    std::vector<std::pair<Leg, Leg>> live;
    Seen s;
    s.viewer_in = !(co_await next_session(pair, live)).has_value();
    for (const auto& l : flood) {
      if (l.conn->close_info()) {
        ++s.pushed_out;
        s.pushed_out_told = *l.conn->close_info();
      }
    }
    s.oldest_went = closed_by_relay(flood.front(), kCloseRelayBusy);
    co_return s;
  }(), 60s);
  EXPECT_TRUE(seen.viewer_in);
  EXPECT_EQ(seen.pushed_out, 1);
  EXPECT_TRUE(seen.oldest_went);
  EXPECT_EQ(seen.pushed_out_told.code, kCloseRelayBusy) << seen.pushed_out_told.text;
}

// ---------------------------------------------------------------------------
// A session whose first leg ended

// The legs of other sessions still waiting once a session's first leg has
// ended, and that leg's path where it has one.
struct Ended {
  std::vector<Leg> others;
  std::shared_ptr<CuttablePath> path;
};

// One way a session's first leg ends without its partner, on a relay set up
// for it.
struct LegEnding {
  std::string name;
  std::optional<double> partner_wait;
  std::vector<std::string> args;
  std::string partner_from;
  // Dials the first leg of the session of `hint` and ends it.
  std::function<asio::awaitable<Ended>(Pair&, const RendezvousProcess&, RelayHint)> end;

  friend void PrintTo(const LegEnding& c, std::ostream* os) { *os << c.name; }
};
class RelaySessionOver : public ::testing::TestWithParam<LegEnding> {};

// However the first leg ended, the session is over at the relay: its
// partner, dialing later from wherever, is refused at once as no live
// session, takes no place and pushes no one out, and the room reads as it
// would have without it.
TEST_P(RelaySessionOver, APartnerComingAfterItsFirstLegEndedIsRefusedAtOnce) {
  RendezvousOptions options;
  options.keepalive_timeout = 120;
  options.relay_silence = 30;  // only a probe finds a gone client
  options.relay_partner_wait = GetParam().partner_wait;
  options.extra_args = GetParam().args;
  RendezvousProcess server(options);
  asio::io_context io;
  struct Seen {
    std::optional<CloseInfo> partner;
    std::chrono::steady_clock::duration after{};
    std::size_t others = 0;
    std::size_t others_waiting = 0;
    std::size_t pushed_out = 0;
    std::size_t given_back = 0;
    bool emptied = false;
  };
  auto seen = run(io, [&]() -> asio::awaitable<Seen> {
    auto pair = co_await register_pair(server);
    const auto hint = co_await broker(pair);
    auto ended = co_await GetParam().end(pair, server, hint);
    Seen s;
    const auto pushed_before = logged(server, kPushedOut);
    const auto given_back_before = logged(server, kGivenBack);
    const auto from = std::chrono::steady_clock::now();
    auto partner = co_await dial_leg(hint, testing::test_profile(), GetParam().partner_from);
    auto closed = co_await (partner.conn->closed() || pause_for(5s));
    if (closed.index() == 0) {
      s.partner = std::get<0>(closed);
      s.after = std::chrono::steady_clock::now() - from;
    }
    co_await pause_for(300ms);  // a leg pushed out would be told by now
    s.others = ended.others.size();
    for (const auto& l : ended.others) s.others_waiting += l.conn->close_info() ? 0 : 1;
    s.pushed_out = logged(server, kPushedOut) - pushed_before;
    s.given_back = logged(server, kGivenBack) - given_back_before;
    partner.conn->close(0, "done");
    for (const auto& l : ended.others) l.conn->close(0, "done");
    if (ended.path) ended.path->close();
    s.emptied = co_await room_empties(server, 10s);
    co_return s;
  }(), 60s);
  EXPECT_EQ(seen.others_waiting, seen.others);
  EXPECT_EQ(seen.pushed_out, 0u);
  EXPECT_EQ(seen.given_back, 0u) << "the partner held a place";
  EXPECT_TRUE(seen.emptied);
  ASSERT_TRUE(seen.partner) << "the partner still waits";
  EXPECT_TRUE(seen.partner->by_peer);
  EXPECT_EQ(seen.partner->code, kCloseRelayRefused) << seen.partner->text;
  EXPECT_EQ(seen.partner->reason, kReasonRelayRefused);
  EXPECT_LT(seen.after, 3s);
}

INSTANTIATE_TEST_SUITE_P(
    Endings, RelaySessionOver,
    ::testing::Values(
        // Three sessions' first legs fill the relay from one network; a first
        // leg from another takes the place of the oldest. Its partner would
        // otherwise push out the next, a live session's first leg.
        LegEnding{"PushedOut", std::nullopt, {"--relay-max-sessions", "3"}, "127.0.0.1",
                  [](Pair& pair, const RendezvousProcess&, RelayHint hint) -> asio::awaitable<Ended> {
                    auto first = co_await dial_leg(hint, testing::test_profile(), "127.0.5.1");
                    Ended e;
                    e.others.push_back(co_await waiting_leg(pair, "127.0.5.1"));
                    e.others.push_back(co_await waiting_leg(pair, "127.0.5.1"));
                    e.others.push_back(co_await waiting_leg(pair, "127.0.6.1"));
                    const auto told = co_await first.conn->closed();
                    if (told.code != kCloseRelayBusy) throw std::runtime_error("not pushed out: " + told.text);
                    co_return e;
                  }},
        // Its path stops carrying packets; a newcomer of its network short of
        // waiting places has the relay probe it, and takes its place.
        LegEnding{"DroppedAsGone", std::nullopt, {"--relay-waiting-per-network", "2"}, "127.0.6.1",
                  [](Pair& pair, const RendezvousProcess& server, RelayHint hint) -> asio::awaitable<Ended> {
                    Ended e;
                    e.path = CuttablePath::open(co_await asio::this_coro::executor, *server.relay_address());
                    hint.relay_addr = e.path->address();
                    const auto waiting_before = logged(server, kWaits);
                    auto first = co_await dial_leg(hint, quiet_client());
                    co_await until_logged(server, kWaits, waiting_before);
                    e.path->cut();
                    e.others.push_back(co_await waiting_leg(pair));
                    const auto dropped_before = logged(server, kDropped);
                    e.others.push_back(co_await waiting_leg(pair));
                    co_await until_logged(server, kDropped, dropped_before);
                    co_return e;
                  }},
        LegEnding{"WaitRanOut", 1.0, {}, "127.0.0.1",
                  [](Pair&, const RendezvousProcess&, RelayHint hint) -> asio::awaitable<Ended> {
                    auto first = co_await dial_leg(hint);
                    const auto told = co_await first.conn->closed();
                    if (told.code != kCloseRelayNoPartner) throw std::runtime_error("not left alone: " + told.text);
                    co_return Ended{};
                  }},
        LegEnding{"ClientLeft", std::nullopt, {}, "127.0.0.1",
                  [](Pair&, const RendezvousProcess& server, RelayHint hint) -> asio::awaitable<Ended> {
                    const auto waiting_before = logged(server, kWaits);
                    auto first = co_await dial_leg(hint);
                    co_await until_logged(server, kWaits, waiting_before);
                    const auto given_back_before = logged(server, kGivenBack);
                    first.conn->close(0, "viewer gave up");
                    co_await until_logged(server, kGivenBack, given_back_before);
                    co_return Ended{};
                  }}),
    [](const ::testing::TestParamInfo<LegEnding>& info) { return info.param.name; });

// A leg the relay refused for want of room never waited: its session is not
// over, and the same offer admits it when it comes again (as a host does
// when its glance at the relay for a viewer in line was refused, and that
// viewer's turn comes), and then its partner.
TEST(Relay, ALegRefusedForWantOfRoomComesAgainWithTheSameOffer) {
  RendezvousOptions options;
  options.keepalive_timeout = 120;
  options.extra_args = {"--relay-max-sessions", "1", "--relay-waiting-per-network", "1"};
  RendezvousProcess server(options);
  asio::io_context io;
  struct Seen {
    CloseInfo refused;
    bool spliced = false;
  };
  auto seen = run(io, [&]() -> asio::awaitable<Seen> {
    auto pair = co_await register_pair(server);
    auto holding = co_await waiting_leg(pair);
    const auto hint = co_await broker(pair);
    Seen s;
    auto glance = co_await dial_leg(hint);
    s.refused = co_await glance.conn->closed();
    const auto given_back_before = logged(server, kGivenBack);
    holding.conn->close(0, "viewer gave up");
    co_await until_logged(server, kGivenBack, given_back_before);
    auto again = co_await dial_leg(hint);
    auto partner = co_await dial_leg(hint);
    s.spliced = co_await spliced_or_failed(again, partner);
    co_return s;
  }(), 30s);
  EXPECT_EQ(seen.refused.code, kCloseRelayBusy) << seen.refused.text;
  EXPECT_TRUE(seen.spliced);
}

// A leg short of room has the legs holding it probed; should its own offer
// run out meanwhile, it is refused without taking anyone's place. Its
// network's two legs fill the relay. While the newer one's answer to the
// probe is held up, a newcomer from another network takes the older one's
// place, and the leg's offer expires; then the answer comes, within the
// probe's second. The leg that answered, the one that would now give way,
// still waits. Each step waits until the relay has taken the one before: a
// newcomer taken before the leg would leave it a way in without a probe,
// and rightly so. Timing that misses the case fails the test, saying how:
// a leg whose offer ran out before it dialed is refused before any probe,
// and an answer held past the probe's second has its leg dropped as gone,
// which leaves the refused leg a place of its own.
TEST(Relay, ALegWhoseOfferRunsOutDuringItsProbePushesNoOneOut) {
  constexpr auto kOfferTtl = 3000ms;
  RendezvousOptions options;
  options.keepalive_timeout = 120;
  options.relay_silence = 30;
  options.relay_offer_ttl = std::chrono::duration<double>(kOfferTtl).count();
  options.extra_args = {"--relay-max-sessions", "2", "--relay-waiting-per-network", "2"};
  RendezvousProcess server(options);
  asio::io_context io;
  struct Seen {
    CloseInfo late;
    std::optional<CloseInfo> slow;
    bool newcomer_waits = false;
    std::size_t pushed_out = 0;
    bool emptied = false;
  };
  auto not_the_case = [&](const std::string& what) {
    return std::runtime_error("the case did not happen: " + what + "; " + log_end(server));
  };
  auto seen = run(io, [&]() -> asio::awaitable<Seen> {
    const auto ex = co_await asio::this_coro::executor;
    auto pair = co_await register_pair(server);
    auto oldest = co_await waiting_leg(pair);
    co_await until_logged(server, kWaits, 0);  // a dial returns before its admission is in
    auto hint = co_await broker(pair);
    auto path = CuttablePath::open(ex, *server.relay_address());
    hint.relay_addr = path->address();
    auto slow = co_await dial_leg(hint, quiet_client());
    co_await until_logged(server, kWaits, 1);
    path->hold();
    const auto pushed_before = logged(server, kPushedOut);
    const auto dropped_before = logged(server, kDropped);
    const auto late_hint = co_await broker(pair);
    const auto expires = std::chrono::steady_clock::now() + kOfferTtl;  // at the latest
    // The probe lasts a second from the leg's admission: it starts before
    // the offer expires and ends after.
    asio::steady_timer until(ex, expires - 600ms);
    co_await until.async_wait(asio::use_awaitable);
    const auto newcomer_hint = co_await broker(pair);
    const auto probing_before = logged(server, kProbing);
    auto late = co_await dial_leg(late_hint);  // short of room: `oldest` and `slow` are probed
    co_await until_logged(server, kProbing, probing_before, [&] { return late.conn->close_info().has_value(); });
    if (logged(server, kProbing) == probing_before) {
      throw not_the_case("the leg was refused before any probe (its offer ran out before it dialed: the brokering "
                         "answered late)");
    }
    auto newcomer = co_await dial_leg(newcomer_hint, testing::test_profile(), "127.0.6.1");
    co_await until_logged(server, kPushedOut, pushed_before);
    until.expires_at(expires + 150ms);
    co_await until.async_wait(asio::use_awaitable);
    path->let_through();  // `slow` answers the probe
    Seen s;
    s.late = co_await late.conn->closed();
    // The relay logs its refusal (as no live session) before it closes the
    // leg. It must come after the probe and the newcomer's push-out, with
    // `slow` still there: then the offer refused the leg when `slow` was the
    // one to give way. (Any other refusal fails on its close code below.)
    const std::string log = server.log();
    const auto refused =
        log.find("relay leg refused remote=" + format_socket_address(late.endpoint->local_endpoint()) + " ");
    if (refused != std::string::npos) {
      if (logged_at(log, kProbing, probing_before) > refused) {
        throw not_the_case("the leg was refused before its probe");
      }
      if (logged_at(log, kPushedOut, pushed_before) > refused) {
        throw not_the_case("the leg was refused before the newcomer pushed the oldest out");
      }
      if (logged_at(log, kDropped, dropped_before) < refused) {
        throw not_the_case("the held answer came after the probe's second: `slow` was dropped as gone, which left "
                           "the leg a place of its own");
      }
    }
    co_await pause_for(300ms);
    s.slow = slow.conn->close_info();
    s.newcomer_waits = !newcomer.conn->close_info();
    s.pushed_out = logged(server, kPushedOut) - pushed_before;
    for (auto* leg : {&oldest, &slow, &newcomer}) leg->conn->close(0, "done");
    s.emptied = co_await room_empties(server, 10s);  // `slow`'s close goes through its path
    path->close();
    co_return s;
  }(), 60s);
  EXPECT_EQ(seen.late.code, kCloseRelayRefused) << seen.late.text;
  EXPECT_FALSE(seen.slow.has_value()) << "closed (" << seen.slow->text << "): pushed out for a leg then refused";
  EXPECT_TRUE(seen.newcomer_waits);
  EXPECT_EQ(seen.pushed_out, 1u) << "only the oldest, for the newcomer";
  EXPECT_TRUE(seen.emptied);
}

// ---------------------------------------------------------------------------
// Admission

struct AdmissionCase {
  std::string name;
  // What the leg sends on its first stream, given the brokered hint.
  std::function<Bytes(const RelayHint&)> admission;
  bool finish;

  friend void PrintTo(const AdmissionCase& c, std::ostream* os) { *os << c.name; }
};

class RelayAdmissionRefusals : public ::testing::TestWithParam<AdmissionCase> {};

TEST_P(RelayAdmissionRefusals, CloseTheLegWithTheRefusalCode) {
  const auto& c = GetParam();
  RendezvousProcess server(testing::RendezvousOptions{.relay_wait = 0.5});
  asio::io_context io;
  auto info = run(io, [&]() -> asio::awaitable<CloseInfo> {
    const auto hint = co_await broker_relay(server);
    auto ep = make_quic_endpoint(co_await asio::this_coro::executor,
                                 udp::endpoint(asio::ip::make_address("127.0.0.1"), 0), testing::test_profile());
    std::string server_name = "zelkapp";
    auto conn = co_await (*ep)->connect(*server.relay_address(), std::move(server_name));
    if (!conn) throw std::runtime_error("dial failed");
    auto bi = co_await (*conn)->open_bi();
    co_await write_all(*bi->send, c.admission(hint), c.finish);
    co_return co_await (*conn)->closed();
  }());
  EXPECT_TRUE(info.by_peer) << info.text;
  EXPECT_EQ(info.code, kCloseRelayRefused) << info.text;
  EXPECT_EQ(info.reason, kReasonRelayRefused);
}

Bytes admission_with(RelayHint hint, std::function<void(RelayHint&)> change) {
  change(hint);
  return encode_relay_admission(hint);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RelayAdmissionRefusals,
    ::testing::Values(
        AdmissionCase{"WrongToken",
                      [](const RelayHint& h) { return admission_with(h, [](RelayHint& x) { x.token[0] ^= 1; }); }, true},
        AdmissionCase{"UnknownSessionKey",
                      [](const RelayHint& h) { return admission_with(h, [](RelayHint& x) { x.session_key += "0"; }); },
                      true},
        AdmissionCase{"NoToken",
                      [](const RelayHint& h) { return admission_with(h, [](RelayHint& x) { x.token.clear(); }); }, true},
        AdmissionCase{"GarbageBody", [](const RelayHint&) { return Bytes{4, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF}; }, true},
        AdmissionCase{"TooLong", [](const RelayHint&) { return Bytes{0x00, 0x10, 0, 0}; }, false},
        AdmissionCase{"CutShort", [](const RelayHint& h) {
                        auto a = encode_relay_admission(h);
                        a.pop_back();
                        return a;
                      }, true},
        AdmissionCase{"NothingThenFin", [](const RelayHint&) { return Bytes{}; }, true},
        AdmissionCase{"NothingAtAll", [](const RelayHint&) { return Bytes{}; }, false}));

TEST(Relay, AThirdLegAndALateLegAreRefusedALonelyLegTimesOut) {
  RendezvousProcess server(testing::RendezvousOptions{.relay_offer_ttl = 1.0, .relay_partner_wait = 0.3});
  asio::io_context io;
  auto [third, lonely, late] = run(io, [&]() -> asio::awaitable<std::tuple<CloseInfo, CloseInfo, CloseInfo>> {
    const auto hint = co_await broker_relay(server);
    auto viewer = co_await dial_leg(hint);
    auto host = co_await dial_leg(hint);
    auto intruder = co_await dial_leg(hint);
    auto third_info = co_await intruder.conn->closed();

    const auto hint2 = co_await broker_relay(server);
    const auto brokered_by = std::chrono::steady_clock::now();  // the offer is older than this
    auto alone = co_await dial_leg(hint2);
    auto lonely_info = co_await alone.conn->closed();
    // Its partner turns up after the offer expired.
    asio::steady_timer until_expired(co_await asio::this_coro::executor, brokered_by + 1100ms);
    co_await until_expired.async_wait(asio::use_awaitable);
    auto latecomer = co_await dial_leg(hint2);
    auto late_info = co_await latecomer.conn->closed();
    co_return std::make_tuple(third_info, lonely_info, late_info);
  }());
  EXPECT_EQ(third.code, kCloseRelayRefused) << third.text;
  EXPECT_EQ(lonely.code, kCloseRelayNoPartner) << lonely.text;
  EXPECT_EQ(lonely.reason, kReasonRelayNoPartner);
  EXPECT_EQ(late.code, kCloseRelayRefused) << late.text;
}

}  // namespace
}  // namespace zelk::rendezvous
