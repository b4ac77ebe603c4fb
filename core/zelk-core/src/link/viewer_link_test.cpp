// The viewer's peer link over real QUIC on loopback: a scripted rendezvous
// server brokers, stand-ins play the host and the relay.

#include "link/viewer_link.hpp"

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include "link/link_test_support.hpp"
#include "zelk/net/relay.hpp"
#include "zelk/base/testing/run_within.hpp"
#include "zelk/net/testing/scripted_rendezvous.hpp"
#include "link/link_context.hpp"

namespace zelk::core {
namespace {

using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;
using zelk::testing::run_within;
using net::testing::ScriptedRendezvous;
using testing::env_of;
using testing::StandInPeer;
using testing::StandInRelay;

// What one attempt ended with, flattened for comparison: the error text and kind on failure, or
// the path and remote endpoint on success; the other pair stays empty.
struct ViewerOutcome {
  std::string error;
  std::optional<EngineError::Kind> kind;
  std::optional<LinkPath> path;
  std::optional<asio::ip::udp::endpoint> remote;
};

// Never fails itself: it turns the link Result into a ViewerOutcome, so it can be joined with
// broker under the && operator.
asio::awaitable<ViewerOutcome> viewer_side(LinkContext ctx, PublicKey key, std::string target) {
  ViewerOutcome out;
  auto link = co_await establish_viewer_link(std::move(ctx), key, std::move(target));
  if (!link) {
    out.error = link.error().message();
    if (const auto* e = link.error().as<EngineError>()) out.kind = e->kind;
    co_return out;
  }
  out.path = link->path;
  out.remote = link->connection->remote_endpoint();
  co_return out;
}

// Answers exactly one request with the scripted reply, whatever the request says. It returns the
// request so a test can check what the viewer sent; std::get throws if the viewer sent some other
// message.
asio::awaitable<net::ConnectRequest> broker(ScriptedRendezvous& server, net::RendezvousMsg reply) {
  auto request = co_await server.read();
  co_await server.write(std::move(reply));
  co_return std::get<net::ConnectRequest>(request.body);
}

class ViewerLinkTest : public ::testing::Test {
 protected:
  // Binds the viewer's endpoint on the wildcard address and connects a rendezvous client to the
  // scripted server, running io until both the connect and the server's accept complete.
  ViewerLinkTest() : server(io, testing::quick_transport()), endpoint(testing::loopback_endpoint(io, "0.0.0.0")) {
    client = run_within(io, [this]() -> asio::awaitable<std::shared_ptr<net::RendezvousClient>> {
      auto c = co_await net::connect_rendezvous(endpoint, server.address(), "localhost");
      // Throwing inside run_within makes the fixture's construction fail, so no test runs without
      // a rendezvous connection.
      if (!c) throw std::runtime_error(c.error().message());
      co_await server.accept();
      co_return *c;
    }());
    // Every byte is 0x42, which the first test checks as 32 bytes of 0x42 in viewer_pub_key.
    key.fill(0x42);
  }
  // Drops the client and closes the endpoint, then runs io for 10 ms so the pending close work is
  // handled before io is destroyed.
  ~ViewerLinkTest() override {
    client.reset();
    endpoint->close();
    zelk::testing::settle(io, 10ms);
  }

  // Runs one link attempt against a server that answers with `reply`.
  std::pair<ViewerOutcome, net::ConnectRequest> link(net::RendezvousMsg reply,
                                                     std::map<std::string, std::string> env = {},
                                                     std::vector<const char*> interfaces = {"192.0.2.44"}) {
    // The LAN race budget, punch attempts and delays come from quick_link_timings, keeping each
    // attempt short on loopback.
    LinkContext ctx{.endpoint = endpoint,
                    .rendezvous = client,
                    .timings = testing::quick_link_timings(),
                    .env = env_of(std::move(env)),
                    .interfaces = testing::interfaces_of(std::move(interfaces))};
    std::string target = "123456789";
    // The && operator runs broker and viewer_side concurrently and waits for both; the tuple
    // follows the operand order, request first.
    auto [request, out] = run_within(io, [&]() -> asio::awaitable<std::tuple<net::ConnectRequest, ViewerOutcome>> {
      co_return co_await (broker(server, std::move(reply)) && viewer_side(ctx, key, target));
    }());
    return {out, request};
  }

  asio::io_context io;
  ScriptedRendezvous server;
  std::shared_ptr<net::QuicEndpoint> endpoint;
  std::shared_ptr<net::RendezvousClient> client;
  PublicKey key{};
};

// Builds an accepting ConnectResponse: ok is set, and the caller's endpoints, same-IP flag and
// optional relay hint are filled in.
net::RendezvousMsg response(std::optional<net::Endpoint> pub, std::vector<net::Endpoint> locals, bool same_ip,
                            std::optional<net::RelayHint> relay = std::nullopt) {
  net::ConnectResponse r;
  r.ok = true;
  r.peer_endpoint = std::move(pub);
  r.peer_local_endpoints = std::move(locals);
  r.same_public_ip = same_ip;
  r.relay = std::move(relay);
  return net::RendezvousMsg{std::move(r)};
}

TEST_F(ViewerLinkTest, SendsItsKeyAndEndpointsAndReportsTheServersAnswer) {
  net::ConnectResponse refusal;
  refusal.error = "offline";
  auto [refused, request] = link(net::RendezvousMsg{refusal});
  EXPECT_EQ(request.target_id, "123456789");
  EXPECT_EQ(request.viewer_pub_key, net::Bytes(32, 0x42));
  const auto port = endpoint->local_endpoint().port();
  // The viewer offers the configured interface address and loopback, both with the endpoint's
  // bound port.
  EXPECT_EQ(request.local_endpoints, (std::vector<net::Endpoint>{{"192.0.2.44", port}, {"127.0.0.1", port}}));
  EXPECT_EQ(refused.error, "rendezvous rejected the request: offline");
  EXPECT_EQ(refused.kind, EngineError::Kind::Rendezvous);

  // A RegisterAck is not a ConnectResponse, so the attempt fails with NoPeerLink carrying the
  // variant text.
  auto [odd, ignored] = link(net::RendezvousMsg{net::RegisterAck{}});
  EXPECT_EQ(odd.error, "could not establish a peer link to unexpected rendezvous message variant");
  EXPECT_EQ(odd.kind, EngineError::Kind::NoPeerLink);
}

TEST_F(ViewerLinkTest, TakesTheFirstStageThatWorks) {
  StandInPeer host(io);  // at the host's public endpoint
  StandInPeer lan(io);   // at one of the host's LAN endpoints
  StandInRelay relay(io, false);
  // Bound but never read, this socket gives a candidate that accepts packets and never answers.
  asio::ip::udp::socket silent(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const net::Endpoint host_ep = testing::endpoint_of(*host.endpoint);
  const net::Endpoint lan_ep = testing::endpoint_of(*lan.endpoint);
  const net::Endpoint dead{"127.0.0.1", silent.local_endpoint().port()};
  const std::map<std::string, std::string> relay_path{{"ZELK_PEER_PATH", "Relay"}};
  const std::map<std::string, std::string> break_public{{"ZELK_E2E_BREAK_PUBLIC", "1"}};
  // A relay hint without an address; the "a relay without an address" case shows it counts as no
  // relay at all, even when the relay is forced.
  net::RelayHint no_addr = relay.hint();
  no_addr.relay_addr.clear();
  const std::vector<const char*> ours{"192.0.2.44"};      // 127.0.0.1 is ours too
  const std::vector<const char*> elsewhere{"127.0.0.5"};  // 127.0.0.1 is not ours

  struct Case {
    std::string name;
    net::RendezvousMsg reply;
    std::map<std::string, std::string> env;
    std::vector<const char*> interfaces;
    std::optional<LinkPath> path;
    std::string error;
    std::size_t host_dials;
    std::size_t lan_dials;
  };
  const std::vector<Case> cases{
      {"the host answers on its LAN", response(std::nullopt, {dead, lan_ep}, true), {}, ours, LinkPath::DirectLan, "", 0, 1},
      {"another NAT: no LAN race", response(host_ep, {lan_ep}, false), {}, elsewhere, LinkPath::Direct, "", 1, 0},
      {"its public address is ours: a LAN after all", response(host_ep, {lan_ep}, false), {}, ours, LinkPath::DirectLan, "", 0, 1},
      {"no LAN candidate answers", response(host_ep, {dead}, true), {}, ours, LinkPath::Direct, "", 1, 0},
      {"the relay is forced", response(host_ep, {lan_ep}, true, relay.hint()), relay_path, ours, LinkPath::Relay, "", 0, 0},
      {"forced, but no relay offered", response(host_ep, {}, false), relay_path, ours, LinkPath::Direct, "", 1, 0},
      {"the public endpoint is broken", response(host_ep, {}, false, relay.hint()), break_public, ours, LinkPath::Relay, "", 0, 0},
      {"nothing at all", response(std::nullopt, {}, false), {}, ours, std::nullopt,
       "could not establish a peer link to no reachable endpoint", 0, 0},
      {"a relay without an address", response(std::nullopt, {}, false, no_addr), relay_path, ours, std::nullopt,
       "could not establish a peer link to no reachable endpoint", 0, 0},
      {"the host never answers", response(dead, {}, false), {}, ours, std::nullopt,
       "could not establish a peer link to hole punch failed after 5 attempts", 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto host_before = host.accepted();
    const auto lan_before = lan.accepted();
    const auto admissions_before = relay.admissions().size();
    auto [out, request] = link(c.reply, c.env, c.interfaces);
    // The stand-ins count what they saw on their own time.
    zelk::testing::run_until(io, [&] {
      return host.accepted() - host_before >= c.host_dials && lan.accepted() - lan_before >= c.lan_dials &&
             relay.admissions().size() - admissions_before >= (c.path == LinkPath::Relay ? 1u : 0u);
    });
    // The extra 20 ms lets late dials arrive, so a stage that dialed when it should not have is
    // caught.
    zelk::testing::settle(io, 20ms);
    EXPECT_EQ(out.path, c.path);
    EXPECT_EQ(out.error, c.error);
    // Every failure in the table is expected to be NoPeerLink; every success has no kind.
    EXPECT_EQ(out.kind, c.error.empty() ? std::nullopt : std::optional(EngineError::Kind::NoPeerLink));
    EXPECT_EQ(host.accepted() - host_before, c.host_dials);
    EXPECT_EQ(lan.accepted() - lan_before, c.lan_dials);
    if (c.path == LinkPath::Relay) {
      ASSERT_EQ(relay.admissions().size(), admissions_before + 1);
      // The relay must have admitted exactly the session encoded from the hint the response
      // carried.
      EXPECT_EQ(relay.admissions().back(), net::encode_relay_admission(relay.hint()));
      EXPECT_EQ(out.remote, relay.endpoint->local_endpoint());
    } else if (c.path) {
      EXPECT_EQ(out.remote, (c.path == LinkPath::DirectLan ? lan : host).endpoint->local_endpoint());
    }
  }
}

}  // namespace
}  // namespace zelk::core
