// The rendezvous client against a scripted server over real QUIC on loopback.

#include "zelk/net/rendezvous_client.hpp"

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include "zelk/base/testing/run_within.hpp"
#include "zelk/net/testing/scripted_rendezvous.hpp"
#include "zelk/base/timeout.hpp"

namespace zelk::net {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using zelk::testing::run_within;
using testing::ScriptedRendezvous;

// Both the scripted server and the client endpoint use this profile, so either side gives up an
// idle connection after 2s.
TransportProfile short_profile() {
  TransportProfile p;
  p.idle_timeout = 2s;
  return p;
}

// Replies are ConnectResponse messages with ok false, which the tests tell apart only by their
// error text.
RendezvousMsg connect_response(std::string error) {
  ConnectResponse r;
  r.ok = false;
  r.error = std::move(error);
  return RendezvousMsg{std::move(r)};
}

RendezvousMsg connect_request(std::string target) {
  ConnectRequest r;
  r.target_id = std::move(target);
  return RendezvousMsg{std::move(r)};
}

// Anything that is not a ConnectResponse shows as its body name in angle brackets, such as
// "<Keepalive>", so a reply of the wrong kind fails the comparison visibly.
std::string error_of(const RendezvousMsg& m) {
  const auto* r = std::get_if<ConnectResponse>(&m.body);
  return r ? r->error : "<" + std::string(body_name(m)) + ">";
}

class RendezvousClientTest : public ::testing::Test {
 protected:
  // The client endpoint binds any interface on a system-chosen port. The fixture is ready only
  // after the server has accepted, so every test starts with the rendezvous stream established.
  RendezvousClientTest() : server(io, short_profile()) {
    auto ep = make_quic_endpoint(io.get_executor(), asio::ip::udp::endpoint(asio::ip::make_address("0.0.0.0"), 0),
                                 short_profile());
    if (!ep) throw std::runtime_error(ep.error().message());
    endpoint = *ep;
    client = run_within(io, [this]() -> asio::awaitable<std::shared_ptr<RendezvousClient>> {
      auto c = co_await connect_rendezvous(endpoint, server.address(), "rendezvous.example");
      if (!c) throw std::runtime_error(c.error().message());
      co_await server.accept();
      co_return *c;
    }());
  }
  // The client goes first, so the close its destructor dispatches runs during settle while io is
  // still alive; the endpoint is closed after it.
  ~RendezvousClientTest() override {
    client.reset();
    endpoint->close();
    zelk::testing::settle(io, 10ms);
  }

  asio::io_context io;
  ScriptedRendezvous server;
  std::shared_ptr<QuicEndpoint> endpoint;
  std::shared_ptr<RendezvousClient> client;
};

TEST_F(RendezvousClientTest, RoutesIncomingConnectsAsideAndSkipsFramesWithoutABody) {
  // The two unusable frames are written ahead of the notice and the reply, so the viewer gets its
  // results only if the reader skips them rather than stopping.
  auto script = [this]() -> asio::awaitable<std::string> {
    auto req = co_await server.read();
    // A zero length prefix announces an empty body.
    Bytes empty_frame{0, 0, 0, 0};
    Bytes unknown_body{2, 0, 0, 0, 0x7A, 0x00};  // a body kind this protocol does not define
    co_await server.write_raw(std::move(empty_frame));
    co_await server.write_raw(std::move(unknown_body));
    IncomingConnect ic;
    ic.viewer_pub_key = Bytes(32, 0xAB);
    RendezvousMsg notice{ic};
    co_await server.write(std::move(notice));
    auto reply = connect_response("reply to " + std::get<ConnectRequest>(req.body).target_id);
    co_await server.write(std::move(reply));
    co_return std::string();
  };
  auto viewer = [this]() -> asio::awaitable<std::pair<std::string, Bytes>> {
    auto request = connect_request("123456789");
    auto reply = co_await rendezvous_request(client, std::move(request));
    if (!reply) throw std::runtime_error(reply.error().message());
    // The notice was written before the reply, yet the viewer only reads it now: it waited in the
    // incoming channel, apart from replies.
    auto ic = co_await client->next_incoming();
    if (!ic) throw std::runtime_error("incoming channel closed");
    co_return std::pair{error_of(*reply), ic->viewer_pub_key};
  };
  auto [s, got] = run_within(io, [&]() -> asio::awaitable<std::tuple<std::string, std::pair<std::string, Bytes>>> {
    co_return co_await (script() && viewer());
  }());
  EXPECT_EQ(got.first, "reply to 123456789");
  EXPECT_EQ(got.second, Bytes(32, 0xAB));
}

TEST_F(RendezvousClientTest, AReplyNobodyAskedForIsNeverTakenByALaterRequest) {
  auto script = [this]() -> asio::awaitable<void> {
    auto first = connect_response("first");
    auto stray = connect_response("stray");
    RendezvousMsg notice{IncomingConnect{}};
    auto second = connect_response("second");
    // The server reads the first request before answering, so its reply arrives while the client
    // is waiting for it.
    co_await server.read();
    co_await server.write(std::move(first));
    // Unasked: a stray reply, then a notice that tells the client it has been read.
    co_await server.write(std::move(stray));
    co_await server.write(std::move(notice));
    co_await server.read();
    co_await server.write(std::move(second));
  };
  auto viewer = [this]() -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> replies;
    auto one = connect_request("1");
    auto two = connect_request("2");
    auto first = co_await rendezvous_request(client, std::move(one));
    replies.push_back(first ? error_of(*first) : first.error().message());
    // Waiting for the notice ensures the reader has already handled the stray reply, either
    // dropping it as unsolicited or queuing it to be drained as stale, before the second request
    // starts.
    co_await client->next_incoming();
    auto second = co_await rendezvous_request(client, std::move(two));
    replies.push_back(second ? error_of(*second) : second.error().message());
    co_return replies;
  };
  auto replies = run_within(io, [&]() -> asio::awaitable<std::vector<std::string>> {
    co_return co_await (script() && viewer());
  }());
  EXPECT_EQ(replies, (std::vector<std::string>{"first", "second"}));
}

TEST_F(RendezvousClientTest, ConcurrentRequestsTakeTurns) {
  auto script = [this]() -> asio::awaitable<bool> {
    auto a = co_await server.read();
    // The second request must not be written while the first waits.
    const bool overlapped = (co_await server.read_within(100ms)).has_value();
    auto for_a = connect_response("for " + std::get<ConnectRequest>(a.body).target_id);
    co_await server.write(std::move(for_a));
    auto b = co_await server.read();
    auto for_b = connect_response("for " + std::get<ConnectRequest>(b.body).target_id);
    co_await server.write(std::move(for_b));
    co_return overlapped;
  };
  auto ask = [this](std::string target) -> asio::awaitable<std::string> {
    auto request = connect_request(target);
    auto r = co_await rendezvous_request(client, std::move(request));
    co_return r ? error_of(*r) : r.error().message();
  };
  auto [overlapped, a, b] = run_within(io, [&]() -> asio::awaitable<std::tuple<bool, std::string, std::string>> {
    // The script and both askers run concurrently on io, so the two requests contend for the
    // client's request lock.
    co_return co_await (script() && ask("A") && ask("B"));
  }());
  EXPECT_FALSE(overlapped);
  // Each caller gets the reply to its own request, whichever went first.
  EXPECT_EQ(a, "for A");
  EXPECT_EQ(b, "for B");
}

TEST_F(RendezvousClientTest, ARequestWithoutReplyClosesTheLink) {
  auto script = [this]() -> asio::awaitable<CloseInfo> {
    co_await server.read();
    co_return co_await server.conn->closed();
  };
  auto viewer = [this]() -> asio::awaitable<std::pair<std::string, bool>> {
    auto request = connect_request("1");
    // The script never answers, so this request times out after 100ms and closes the link.
    auto r = co_await rendezvous_request(client, std::move(request), 100ms);
    // Once the link closes the incoming channel ends, so this returns empty instead of hanging.
    auto ic = co_await client->next_incoming();
    co_return std::pair{r ? error_of(*r) : r.error().message(), ic.has_value()};
  };
  auto [closed, outcome] = run_within(io, [&]() -> asio::awaitable<std::tuple<CloseInfo, std::pair<std::string, bool>>> {
    co_return co_await (script() && viewer());
  }());
  EXPECT_EQ(outcome.first, "connection error: rendezvous link closed: no reply within 100ms");
  EXPECT_FALSE(outcome.second) << "the incoming channel closes with the link";
  // by_peer is seen from the server's side: the client closed the link, with the reason request()
  // gave.
  EXPECT_TRUE(closed.by_peer);
  EXPECT_EQ(closed.reason, "rendezvous request timed out");

  // The connection is closed, so a new request fails instead of waiting for a reply.
  auto later = run_within(io, rendezvous_request(client, connect_request("2"), 100ms));
  EXPECT_FALSE(later.has_value());
}

TEST_F(RendezvousClientTest, AnOversizedFrameEndsTheReader) {
  auto script = [this]() -> asio::awaitable<void> {
    co_await server.read();
    Bytes oversized{0x01, 0x00, 0x00, 0x01};  // 16,777,217 bytes announced
    // The frame reader is expected to refuse this length; the test checks that the pending request
    // then ends and the incoming channel closes.
    co_await server.write_raw(std::move(oversized));
  };
  auto viewer = [this]() -> asio::awaitable<std::string> {
    auto request = connect_request("1");
    auto r = co_await rendezvous_request(client, std::move(request));
    co_return r ? error_of(*r) : r.error().message();
  };
  auto outcome = run_within(io, [&]() -> asio::awaitable<std::string> { co_return co_await (script() && viewer()); }());
  // The replies channel ended before any reply came, which request() reports as unexpected end of
  // stream rather than as a timeout.
  EXPECT_EQ(outcome, "unexpected end of stream");
  auto next = run_within(io, client->next_incoming());
  EXPECT_FALSE(next.has_value());
}

TEST_F(RendezvousClientTest, KeepalivesCountUpAndStopWhenTheClientIsReleased) {
  // A 30ms period keeps the three keepalives quick, and the first is sent immediately.
  client->start_keepalive(30ms);
  auto seqs = run_within(io, [this]() -> asio::awaitable<std::vector<std::uint64_t>> {
    std::vector<std::uint64_t> got;
    for (int i = 0; i < 3; ++i) {
      auto m = co_await server.read();
      got.push_back(std::get<Keepalive>(m.body).seq);
    }
    co_return got;
  }());
  // Sequence numbers start at 1 and rise by one per frame.
  EXPECT_EQ(seqs, (std::vector<std::uint64_t>{1, 2, 3}));

  // Releasing the client cancels the keepalive and closes the connection on the executor; the
  // server must see that within 1s, with the destructor's reason.
  client.reset();
  auto closed = run_within(io, server.conn->closed(), 1s);
  EXPECT_TRUE(closed.by_peer);
  EXPECT_EQ(closed.reason, "engine released");
}

TEST(ConnectRendezvous, ReportsAServerThatNeverAnswers) {
  asio::io_context io;
  TransportProfile quick;
  quick.idle_timeout = 300ms;
  // A 300ms idle timeout makes the handshake with a silent peer fail well before the 5s limit
  // below.
  auto ep = make_quic_endpoint(io.get_executor(), asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0), quick);
  ASSERT_TRUE(ep.has_value());
  // A bound UDP socket that is never read, so the QUIC handshake gets no answer.
  asio::ip::udp::socket silent(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  auto r = run_within(io, connect_rendezvous(*ep, silent.local_endpoint(), "rendezvous.example"), 5s);
  ASSERT_FALSE(r.has_value());
  // rfind with position 0 returns 0 only when the message starts with the prefix.
  EXPECT_EQ(r.error().message().rfind("connection error: ", 0), 0u) << r.error().message();
  (*ep)->close();
}

}  // namespace
}  // namespace zelk::net
