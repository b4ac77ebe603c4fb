// The host's peer link over real QUIC on loopback, with stand-ins for the
// viewer and the relay.

#include "link/host_link.hpp"

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include "delayed_path.hpp"
#include "link/link_test_support.hpp"
#include "link/viewer_lobby.hpp"
#include "zelk/net/relay.hpp"
#include "zelk/base/log.hpp"
#include "zelk/base/testing/log_capture.hpp"
#include "zelk/base/testing/run_within.hpp"
#include "zelk/base/timeout.hpp"
#include "link/link_context.hpp"

namespace zelk::core {
namespace {

using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;
using zelk::testing::run_within;
using testing::env_of;
using testing::loopback_endpoint;
using testing::StandInRelay;
using Conn = std::shared_ptr<net::QuicConnection>;

// What the host's side saw, in plain values (the QUIC objects stay on the io_context).
struct HostOutcome {
  std::string error;
  std::optional<LinkPath> path;
  std::optional<std::string> first_frame;  // as the check read it
  std::string first_bytes;                 // read from the winning control stream
  Conn connection;
};

asio::awaitable<HostOutcome> host_side(LinkContext ctx, net::IncomingConnect incoming, FirstFrameCheck check = {}) {
  HostOutcome out;
  auto link = co_await establish_host_link(std::move(ctx), std::move(incoming), std::move(check));
  if (!link) {
    out.error = link.error().message();
    co_return out;
  }
  out.path = link->path;
  if (link->first_frame) out.first_frame.emplace(link->first_frame->begin(), link->first_frame->end());
  std::array<std::uint8_t, 16> buf;
  auto n = co_await link->recv->read_some(buf);
  if (n) out.first_bytes.assign(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
  out.connection = link->connection;
  co_return out;
}

// Waits on the io_context, polling, until `done()` holds; throws after 10 s.
template <class Pred>
asio::awaitable<void> until_host_link(Pred done, std::string_view what) {
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until) throw std::runtime_error("never came: " + std::string(what));
    co_await zelk::sleep_for(5ms);
  }
}

asio::awaitable<void> until_host_logged(const log::testing::LogCapture& logs, std::string_view line) {
  co_await until_host_link([&] { return logs.count(line) > 0; }, line);
}

class HostLinkTest : public ::testing::Test {
 protected:
  // The host's debug lines mark when it took a connection in or heard it.
  HostLinkTest() : host(loopback_endpoint(io, "0.0.0.0")), viewer(loopback_endpoint(io)) {
    log::set_filter("info,zelk_core::host_link=debug");
  }
  ~HostLinkTest() override {
    host->close();
    viewer->close();
  }

  LinkContext context(std::map<std::string, std::string> env = {}) {
    auto timings = testing::quick_link_timings();
    timings.relay_stream_wait = 1500ms;  // the stand-in relay opens its stream at once, or never
    return LinkContext{.endpoint = host, .rendezvous = nullptr, .timings = timings, .env = env_of(std::move(env))};
  }
  asio::ip::udp::endpoint host_addr() const {
    return asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), host->local_endpoint().port());
  }

  asio::io_context io;
  std::shared_ptr<net::QuicEndpoint> host;
  std::shared_ptr<net::QuicEndpoint> viewer;
};

// The viewer dials twice and opens its control stream only on the second connection.
asio::awaitable<Conn> dial_twice(std::shared_ptr<net::QuicEndpoint> viewer, asio::ip::udp::endpoint host,
                                 std::vector<Conn>& keep) {
  log::testing::LogCapture logs;
  auto idle = co_await viewer->connect(host, "zelkapp");
  if (!idle) throw std::runtime_error(idle.error().message());
  keep.push_back(*idle);
  co_await until_host_logged(logs, "inbound handshake completed");  // the host took the first one in
  co_await until_host_link(
      [&] { return viewer->stats().non_quic_dropped >= testing::quick_link_timings().host_punches; },
      "the host's punches");
  auto used = co_await viewer->connect(host, "zelkapp");
  if (!used) throw std::runtime_error(used.error().message());
  auto s = co_await (*used)->open_bi();
  if (!s) throw std::runtime_error(s.error().message());
  std::vector<std::uint8_t> hello{'x'};
  co_await s->send->write(std::move(hello));
  keep.push_back(*used);
  co_return *idle;
}

TEST_F(HostLinkTest, TheConnectionThatOpensTheControlStreamWinsAndTheOthersAreSuperseded) {
  net::IncomingConnect incoming;
  incoming.viewer_endpoint = testing::endpoint_of(*viewer);  // the host punches toward it
  incoming.peer_local_endpoints = {{"127.0.0.1", 1}};       // the viewer's LAN: same IP, any port
  std::vector<Conn> keep;
  auto ctx = context();
  auto [out, idle] = run_within(io, [&]() -> asio::awaitable<std::tuple<HostOutcome, Conn>> {
    co_return co_await (host_side(ctx, incoming) && dial_twice(viewer, host_addr(), keep));
  }());
  ASSERT_EQ(out.error, "");
  EXPECT_EQ(out.path, LinkPath::DirectLan);
  EXPECT_EQ(out.first_bytes, "x");
  EXPECT_EQ(out.connection->remote_endpoint(), viewer->local_endpoint());
  auto closed = run_within(io, idle->closed(), 2s);
  EXPECT_EQ(closed.reason, "superseded");
  zelk::testing::run_until(io, [&] { return viewer->stats().non_quic_dropped >= testing::quick_link_timings().host_punches; });
  EXPECT_EQ(viewer->stats().non_quic_dropped, testing::quick_link_timings().host_punches)
      << "the host's punches reached the viewer's endpoint and were dropped there";
}

TEST_F(HostLinkTest, AViewerOutsideItsOwnLanListIsADirectPath) {
  net::IncomingConnect incoming;
  incoming.peer_local_endpoints = {{"10.9.9.9", 5000}};
  auto viewer_side = [&]() -> asio::awaitable<Conn> {
    auto c = co_await viewer->connect(host_addr(), "zelkapp");
    if (!c) throw std::runtime_error(c.error().message());
    auto s = co_await (*c)->open_bi();
    std::vector<std::uint8_t> hello{'x'};
    co_await s->send->write(std::move(hello));
    co_return *c;
  };
  auto ctx = context();
  auto [out, conn] = run_within(io, [&]() -> asio::awaitable<std::tuple<HostOutcome, Conn>> {
    co_return co_await (host_side(ctx, incoming) && viewer_side());
  }());
  EXPECT_EQ(out.path, LinkPath::Direct);
  EXPECT_EQ(viewer->stats().non_quic_dropped, 0u) << "no viewer endpoint, no punches";
}

TEST_F(HostLinkTest, AConnectionWithoutAControlStreamNeverWins) {
  net::IncomingConnect incoming;  // no relay: the direct phase is all there is
  auto silent_viewer = [&]() -> asio::awaitable<Conn> {
    auto c = co_await viewer->connect(host_addr(), "zelkapp");
    if (!c) throw std::runtime_error(c.error().message());
    co_return *c;
  };
  const auto start = std::chrono::steady_clock::now();
  auto ctx = context();
  auto [out, conn] = run_within(io, [&]() -> asio::awaitable<std::tuple<HostOutcome, Conn>> {
    co_return co_await (host_side(ctx, incoming) && silent_viewer());
  }());
  EXPECT_EQ(out.error, "could not establish a peer link to no direct connection within budget");
  EXPECT_GE(std::chrono::steady_clock::now() - start, testing::quick_link_timings().direct_budget_without_relay);
  auto closed = run_within(io, conn->closed(), 2s);
  EXPECT_EQ(closed.reason, "superseded");
}

// Dials, opens the control stream and writes `bytes` on it.
asio::awaitable<Conn> dial_and_say(std::shared_ptr<net::QuicEndpoint> from, asio::ip::udp::endpoint host,
                                   net::Bytes bytes) {
  auto conn = co_await from->connect(host, "zelkapp");
  if (!conn) throw std::runtime_error(conn.error().message());
  auto s = co_await (*conn)->open_bi();
  if (!s) throw std::runtime_error(s.error().message());
  co_await s->send->write(std::move(bytes));
  co_return *conn;
}

// Another connection speaks first, and the host logs `host_heard`; then the
// viewer sends its frame ("viewer") and one byte more.
asio::awaitable<std::tuple<Conn, Conn>> intruder_then_viewer(std::shared_ptr<net::QuicEndpoint> from,
                                                             asio::ip::udp::endpoint host, net::Bytes intruder_says,
                                                             std::string_view host_heard) {
  log::testing::LogCapture logs;
  Conn intruder = co_await dial_and_say(from, host, std::move(intruder_says));
  co_await until_host_logged(logs, host_heard);  // the host hears it first
  net::Bytes viewer_says{6, 0, 0, 0, 'v', 'i', 'e', 'w', 'e', 'r', '+'};
  Conn viewer = co_await dial_and_say(from, host, std::move(viewer_says));
  co_return std::tuple<Conn, Conn>{std::move(intruder), std::move(viewer)};
}

// With a check, a connection that speaks first but not as the announced
// viewer neither wins nor keeps the viewer from winning.
TEST_F(HostLinkTest, WithACheckOnlyAStreamWhoseFirstFrameIsTheViewersWins) {
  struct Case {
    const char* what;
    net::Bytes intruder_sends;
    const char* host_heard;  // what the host logs once it has heard the intruder
    std::string intruder_closed;
  };
  const net::Bytes framed_other{5, 0, 0, 0, 'o', 't', 'h', 'e', 'r'};
  const std::vector<Case> cases{
      {"another frame", framed_other, "inbound connection is not the announced viewer", "not the announced viewer"},
      {"half a frame", {5, 0}, "inbound control stream opened", "superseded"},
  };
  const FirstFrameCheck check = [](std::span<const std::uint8_t> frame) {
    return std::string(frame.begin(), frame.end()) == "viewer";
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto [out, conns] = run_within(io, [&]() -> asio::awaitable<std::tuple<HostOutcome, std::tuple<Conn, Conn>>> {
      co_return co_await (host_side(context(), net::IncomingConnect{}, check) &&
                          intruder_then_viewer(viewer, host_addr(), c.intruder_sends, c.host_heard));
    }());
    ASSERT_EQ(out.error, "");
    EXPECT_EQ(out.first_frame, "viewer");
    EXPECT_EQ(out.first_bytes, "+") << "the stream goes on after the frame";
    EXPECT_EQ(run_within(io, std::get<0>(conns)->closed(), 2s).reason, c.intruder_closed);
  }
}

TEST_F(HostLinkTest, FallsBackToTheRelayOrGoesThereAtOnceWhenForced) {
  struct Case {
    std::map<std::string, std::string> env;
    bool relay_opens_stream;
    bool empty_relay_addr;
    std::string expected;  // the error, or empty for a relay link
  };
  const std::vector<Case> cases{
      {{{"ZELK_PEER_PATH", "relay"}}, true, false, ""},
      {{}, true, false, ""},
      {{}, false, false, "could not establish a peer link to viewer never opened a control stream via the relay"},
      {{{"ZELK_PEER_PATH", "relay"}}, true, true, "could not establish a peer link to no direct connection within budget"},
  };
  for (const auto& c : cases) {
    StandInRelay relay(io, c.relay_opens_stream);
    net::IncomingConnect incoming;
    incoming.viewer_endpoint = testing::endpoint_of(*viewer);
    incoming.relay = relay.hint();
    if (c.empty_relay_addr) incoming.relay->relay_addr.clear();
    const auto punches_before = viewer->stats().non_quic_dropped;
    const auto start = std::chrono::steady_clock::now();
    auto out = run_within(io, host_side(context(c.env), incoming));
    const auto took = std::chrono::steady_clock::now() - start;
    zelk::testing::settle(io, 20ms);
    const auto punches = viewer->stats().non_quic_dropped - punches_before;
    EXPECT_EQ(out.error, c.expected);
    if (c.expected.empty()) {
      EXPECT_EQ(out.path, LinkPath::Relay);
      EXPECT_EQ(out.first_bytes, "r");
      ASSERT_EQ(relay.admissions().size(), 1u);
      EXPECT_EQ(relay.admissions()[0], net::encode_relay_admission(relay.hint()));
    }
    if (!c.env.empty() && !c.empty_relay_addr) {
      EXPECT_EQ(punches, 0u) << "a forced relay skips the direct phase";
    } else {
      EXPECT_EQ(punches, testing::quick_link_timings().host_punches);
      EXPECT_GE(took, testing::quick_link_timings().direct_budget) << "the direct phase ran its budget first";
    }
  }
  zelk::testing::settle(io, 50ms);
}


// A relay session has one leg of this host's at a time, so the relay stage
// takes that leg, whoever dialed it, even one still on its way. It dials one
// of its own only where that leg may come again (the relay had no room for
// it, or its dial failed), and then once in each link attempt; a leg the
// relay ended with its own words, or that this host let go, is that
// session's answer. A row is an order of the leg's endings before and in the
// record's turn; the relay sits behind a path that can lose the host's dials.
// Where a row's glance must have ended first, it waits on the relay and the
// clock alone: asking the lobby would settle the leg from its connection,
// and the row is about what the door recorded as it let the leg go.
TEST_F(HostLinkTest, TheRelayStageTakesTheSessionsOneLegAndDialsItsOwnOnlyWhereThatLegMayComeAgain) {
  using Answer = StandInRelay::Answer;
  enum class Before {
    GlanceOnItsWay,       // a glance's dial is in flight as the record's turn comes
    GlanceClosedForRoom,  // the relay closed the glance's leg for room, and the door let it go
    GlanceClosedByRelay,  // the relay closed the glance's leg with its own words, and the door let it go
    GlanceLetGo,          // no viewer opened a stream through the glance's leg within its wait: the door let it go
    GlanceDialFailed,     // the glance's dial got no answer
    AttemptEnded,         // an earlier attempt of the record ended while its own dial was in flight, which then failed
  };
  struct Case {
    std::string name;
    Before before;
    std::vector<Answer> answers;  // each leg that reaches the relay in turn
    bool relay_reached_in_turn;   // false: the host's dials are still lost in the record's turn
    std::size_t dials;            // the host's dials, lost ones too
    std::size_t admissions;
    std::string error;  // empty for a relay link
  };
  const std::vector<Case> cases{
      {"the glance's leg", Before::GlanceOnItsWay, {Answer::Stream}, true, 1, 1, ""},
      {"its own after no room", Before::GlanceOnItsWay, {Answer::Busy, Answer::Stream}, true, 2, 2, ""},
      {"no room twice", Before::GlanceOnItsWay, {Answer::Busy}, true, 2, 2, "relay busy: no room"},
      {"its own after no room for a leg let go", Before::GlanceClosedForRoom, {Answer::Busy, Answer::Stream}, true, 2,
       2, ""},
      {"none after the relay's own close", Before::GlanceClosedByRelay, {Answer::NoPartner, Answer::Stream}, true, 1, 1,
       "relay partner never arrived"},
      {"none after a leg let go", Before::GlanceLetGo, {Answer::Silent, Answer::Stream}, true, 1, 1,
       "viewer never opened a control stream via the relay"},
      {"its own after the glance's dial failed", Before::GlanceDialFailed, {Answer::Stream}, true, 2, 1, ""},
      {"no answer twice", Before::GlanceDialFailed, {Answer::Stream}, false, 2, 0, "relay did not answer within 1s"},
      {"a new dial after an ended attempt's failed", Before::AttemptEnded, {Answer::Stream}, true, 2, 1, ""},
  };
  constexpr auto kDialLimit = 1000ms;
  // The stream wait of a glance's leg: long enough for the stand-in relay's
  // stream, or short where the row waits for the door to let the leg go.
  constexpr auto kGlanceWait = 1500ms;
  constexpr auto kEndingGlanceWait = 300ms;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StandInRelay relay(io, c.answers);
    rendezvous::testing::DelayedPath path({});
    path.forward_to(relay.endpoint->local_endpoint());
    auto lobby = std::make_shared<ViewerLobby>(host, context().timings);
    net::IncomingConnect incoming;
    incoming.viewer_pub_key = {1, 2, 3};
    incoming.relay = relay.hint();
    incoming.relay->relay_addr = path.front_text();
    auto ctx = context({{"ZELK_PEER_PATH", "relay"}});
    ctx.timings.relay_dial_limit = kDialLimit;
    auto link_attempt = [&] {
      return establish_host_link(ctx, incoming, ViewerDoor{.lobby = lobby, .admission = {}, .servable = {},
                                                           .fit = {}, .dial_waiting_relays = {}});
    };
    auto no_dial_in_flight = [&] { return lobby->relay_connections() == 0; };

    auto glance = [&](std::chrono::milliseconds wait) {
      lobby->dial_relay(*incoming.relay, incoming.viewer_pub_key, kDialLimit, wait);
    };
    switch (c.before) {
      case Before::GlanceOnItsWay:
        glance(kGlanceWait);
        break;
      case Before::GlanceClosedForRoom:
      case Before::GlanceClosedByRelay:
      case Before::GlanceLetGo:
        glance(kEndingGlanceWait);
        ASSERT_TRUE(zelk::testing::run_until(io, [&] { return relay.admissions().size() == 1; }));
        // The leg landed before the relay read its admission; the door lets
        // it go once the relay closed it, or its wait is over, whichever comes
        // first. Nothing holds the leg after that.
        zelk::testing::settle(io, kEndingGlanceWait + 700ms);
        break;
      case Before::GlanceDialFailed:
        path.block_dials_from(host_addr());
        glance(kGlanceWait);
        ASSERT_TRUE(zelk::testing::run_until(io, no_dial_in_flight));
        break;
      case Before::AttemptEnded: {
        path.block_dials_from(host_addr());
        // Stopped as a hosting run stops while it links; the dial goes on.
        auto stopped = run_within(io, [&]() -> asio::awaitable<bool> {
          auto raced = co_await (link_attempt() || zelk::sleep_for(100ms));
          co_return raced.index() == 1;
        }());
        ASSERT_TRUE(stopped);
        ASSERT_TRUE(zelk::testing::run_until(io, no_dial_in_flight));
        break;
      }
    }
    if (c.relay_reached_in_turn) path.unblock();
    auto link = run_within(io, link_attempt());
    EXPECT_EQ(path.dials_from(host_addr()), c.dials);
    EXPECT_EQ(relay.admissions().size(), c.admissions);
    if (c.error.empty()) {
      ASSERT_TRUE(link.has_value()) << link.error().message();
      EXPECT_EQ(link->path, LinkPath::Relay);
    } else {
      ASSERT_FALSE(link.has_value());
      EXPECT_NE(link.error().message().find(c.error), std::string::npos) << link.error().message();
    }
    lobby->close("superseded");
    zelk::testing::settle(io, 20ms);
  }
}

// A viewer at the door whose probe is still out when the relay stage fails
// may yet take the link: the link waits for the probe's answer, which comes
// late here since the viewer's path to the host holds every datagram.
TEST_F(HostLinkTest, ARelayStageThatFailsWhileAViewerIsProbedLetsThatViewerTakeTheLink) {
  constexpr auto kEachWay = 400ms;  // the probe's answer takes twice this; the relay's refusal a millisecond
  rendezvous::testing::DelayedPath door_path({.delay = kEachWay});
  door_path.forward_to(host_addr());
  StandInRelay relay(io, {StandInRelay::Answer::Busy});  // no room for any leg
  auto lobby = std::make_shared<ViewerLobby>(host, context().timings);
  lobby->open();
  const Conn at_door = run_within(io, dial_and_say(viewer, door_path.front(), net::Bytes{'x'}));
  ASSERT_TRUE(zelk::testing::run_until(io, [&] { return !lobby->held().empty(); }));

  log::testing::LogCapture logs;
  net::IncomingConnect incoming;
  incoming.viewer_pub_key = {1, 2, 3};
  incoming.relay = relay.hint();
  auto link = run_within(io, establish_host_link(context({{"ZELK_PEER_PATH", "relay"}}), incoming,
                                                 ViewerDoor{.lobby = lobby, .admission = {}, .servable = {},
                                                            .fit = {}, .dial_waiting_relays = {}}));
  ASSERT_TRUE(link.has_value()) << link.error().message();
  EXPECT_EQ(link->path, LinkPath::Direct);
  EXPECT_FALSE(at_door->close_info()) << "the viewer who took the link is kept";
  EXPECT_EQ(relay.admissions().size(), 1u);
  EXPECT_EQ(logs.count("relay stage failed while a viewer at the door is probed"), 1)
      << "the relay stage failed before the probe came back";
  lobby->close("superseded");
  zelk::testing::settle(io, 20ms);
}

}  // namespace
}  // namespace zelk::core
