// Engines against the real zelk-rendezvous program on loopback: registration,
// keepalive, brokering by PC ID, and a peer link on each path kind, with both
// engines on a private engine runtime.
//
// Loopback makes every engine share one public address, so the tests steer
// the path through what each engine believes its interfaces are, and through
// the path switches of its own environment.

#include <algorithm>
#include <future>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <gtest/gtest.h>

#include "engine_test_support.hpp"
#include "rendezvous_process.hpp"
#include "zelk/core/engine.hpp"
#include "zelk/core/engine_runtime.hpp"
#include "link/host_link.hpp"
#include "link/viewer_link.hpp"
#include "zelk/base/timeout.hpp"
#include "link/link_context.hpp"

namespace zelk::core {
namespace {

using namespace std::chrono_literals;
using rendezvous::testing::RendezvousOptions;
using rendezvous::testing::RendezvousProcess;
using testing::ScratchDir;

template <class T>
T await_on(const asio::any_io_executor& ex, asio::awaitable<T> aw, std::chrono::seconds limit = 20s) {
  auto fut = asio::co_spawn(ex, std::move(aw), asio::use_future);
  if (fut.wait_for(limit) != std::future_status::ready) throw std::runtime_error("timed out");
  return fut.get();
}

struct Device {
  ScratchDir dir;
  std::shared_ptr<Engine> engine;
};

// `interfaces` empty: this machine's real interfaces.
std::unique_ptr<Device> start_device(EngineRuntime& runtime, const RendezvousProcess& server, Role role,
                                     std::map<std::string, std::string> env = {},
                                     std::vector<const char*> interfaces = {"192.0.2.44"}) {
  auto d = std::make_unique<Device>();
  const bool real = interfaces.empty();
  auto config = testing::test_config(d->dir, server.rendezvous_address(), std::move(env), std::move(interfaces));
  if (real) config.tuning.interfaces = net::list_interface_addresses;
  config.role = role;
  config.tuning.keepalive_period = 200ms;
  auto started = await_on(runtime.executor(), start_engine(std::move(config)));
  if (!started) throw std::runtime_error("engine start failed: " + started.error().message());
  d->engine = *started;
  return d;
}

struct HostSideResult {
  std::string error;
  std::optional<LinkPath> path;
  std::string received;
};

// Takes the next IncomingConnect, links, reads the viewer's byte and answers.
asio::awaitable<HostSideResult> host_side(std::shared_ptr<Engine> host) {
  HostSideResult out;
  auto incoming = co_await host->rendezvous()->next_incoming();
  if (!incoming) {
    out.error = "rendezvous link closed";
    co_return out;
  }
  auto ctx = link_context(*host);
  auto link = co_await establish_host_link(std::move(ctx), std::move(*incoming));
  if (!link) {
    out.error = link.error().message();
    co_return out;
  }
  out.path = link->path;
  std::array<std::uint8_t, 8> buf;
  if (auto n = co_await link->recv->read_some(buf); n) out.received.assign(buf.begin(), buf.begin() + *n);
  std::vector<std::uint8_t> answer{'y'};
  co_await link->send->write(std::move(answer));
  co_await zelk::with_timeout(link->connection->closed(), 5s);  // the viewer closes when it has the answer
  co_return out;
}

struct EngineViewerOutcome {
  std::string error;
  std::optional<EngineError::Kind> kind;
  std::optional<LinkPath> path;
  std::string received;
  std::uint64_t punches_seen = 0;
};

asio::awaitable<EngineViewerOutcome> viewer_side(std::shared_ptr<Engine> viewer, std::string target) {
  EngineViewerOutcome out;
  auto link = co_await establish_viewer_link(viewer, target);
  if (!link) {
    out.error = link.error().message();
    if (const auto* e = link.error().as<EngineError>()) out.kind = e->kind;
    co_return out;
  }
  out.path = link->path;
  auto stream = co_await link->connection->open_bi();
  if (!stream) {
    out.error = stream.error().message();
    co_return out;
  }
  std::vector<std::uint8_t> hello{'x'};
  co_await stream->send->write(std::move(hello));
  std::array<std::uint8_t, 8> buf;
  if (auto n = co_await stream->recv->read_some(buf); n) out.received.assign(buf.begin(), buf.begin() + *n);
  link->connection->close(0, "done");
  out.punches_seen = viewer->endpoint()->stats().non_quic_dropped;
  co_return out;
}

TEST(EngineLink, RegistersStaysRegisteredAndIsRefusedForAnUnknownId) {
  RendezvousOptions options;
  options.keepalive_timeout = 1.0;  // the server forgets devices silent for a second
  RendezvousProcess server(options);
  EngineRuntime runtime(2);
  auto host = start_device(runtime, server, Role::Host);
  auto viewer = start_device(runtime, server, Role::Viewer);

  auto is_pc_id = [](const std::string& id) {
    return id.size() == 9 && std::all_of(id.begin(), id.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  EXPECT_TRUE(is_pc_id(host->engine->device_id())) << host->engine->device_id();
  EXPECT_TRUE(is_pc_id(viewer->engine->device_id())) << viewer->engine->device_id();
  EXPECT_NE(host->engine->device_id(), viewer->engine->device_id());

  auto unknown = await_on(viewer->engine->executor(), viewer_side(viewer->engine, "000000000"));
  EXPECT_EQ(unknown.kind, EngineError::Kind::Rendezvous);
  EXPECT_NE(unknown.error.find("offline"), std::string::npos) << unknown.error;

  // Longer than the server's patience: only the keepalives keep the host known.
  std::this_thread::sleep_for(1500ms);
  auto host_done = asio::co_spawn(host->engine->executor(), host_side(host->engine), asio::use_future);
  auto linked = await_on(viewer->engine->executor(), viewer_side(viewer->engine, host->engine->device_id()));
  EXPECT_EQ(linked.error, "");
  EXPECT_EQ(linked.received, "y");
  ASSERT_EQ(host_done.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(host_done.get().received, "x");
}

TEST(EngineLink, LinksOnEveryPathKind) {
  struct Case {
    std::string name;
    std::vector<const char*> host_interfaces;
    std::vector<const char*> viewer_interfaces;
    std::map<std::string, std::string> host_env;
    std::map<std::string, std::string> viewer_env;
    LinkPath viewer_path;
    LinkPath host_path;
    bool host_punches;  // the viewer's endpoint sees the host's punch datagrams
  };
  const std::map<std::string, std::string> relay{{"ZELK_PEER_PATH", "relay"}};
  const std::map<std::string, std::string> broken{{"ZELK_E2E_BREAK_PUBLIC", "1"}};
  const std::vector<const char*> real{};  // this machine's interfaces
  const std::vector<const char*> viewer_away{"127.0.0.9"};
  // A LAN path needs an address of this machine other than loopback (a host
  // bound to the wildcard answers from 127.0.0.1 whatever 127.x was dialed).
  const auto own = net::local_ip_addrs();
  const bool has_lan = std::any_of(own.begin(), own.end(), [](const auto& a) { return !a.is_loopback(); });
  std::vector<Case> cases{
      // The host's LAN endpoint 10.255.255.1 cannot be reached: the race fails, the punch to the public endpoint works.
      {"direct", {"10.255.255.1"}, viewer_away, {}, {}, LinkPath::Direct, LinkPath::Direct, true},
      {"relay, forced on both sides", real, real, relay, relay, LinkPath::Relay, LinkPath::Relay, false},
      // The switch breaks only the public endpoint: the LAN race still runs
      // first (loopback gives both the same public IP), so the host's LAN
      // endpoint must be one nobody answers at. 127.0.0.2 is: the host answers
      // from 127.0.0.1, which the dialing side does not take for 127.0.0.2.
      {"relay, public endpoint broken", {"127.0.0.2"}, viewer_away, {}, broken, LinkPath::Relay, LinkPath::Relay, true},
      // The same switch with a LAN endpoint that answers: the viewer reaches
      // it on the LAN (the host, seeing 127.0.0.1 rather than the viewer's
      // 127.0.0.9, calls it direct).
      {"direct-lan, public endpoint broken", {"127.0.0.1"}, viewer_away, {}, broken, LinkPath::DirectLan,
       LinkPath::Direct, true},
  };
  if (has_lan) {
    // The host's LAN endpoint differs from its public one (127.0.0.1): raced and reached.
    cases.push_back({"direct-lan", real, real, {}, {}, LinkPath::DirectLan, LinkPath::DirectLan, true});
  } else {
    std::fprintf(stderr, "direct-lan case skipped: this machine has no address besides loopback\n");
  }
  RendezvousProcess server;
  EngineRuntime runtime(2);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto host = start_device(runtime, server, Role::Host, c.host_env, c.host_interfaces);
    auto viewer = start_device(runtime, server, Role::Viewer, c.viewer_env, c.viewer_interfaces);
    auto host_done = asio::co_spawn(host->engine->executor(), host_side(host->engine), asio::use_future);
    auto v = await_on(viewer->engine->executor(), viewer_side(viewer->engine, host->engine->device_id()));
    ASSERT_EQ(host_done.wait_for(20s), std::future_status::ready);
    auto h = host_done.get();
    EXPECT_EQ(v.error, "");
    EXPECT_EQ(h.error, "");
    EXPECT_EQ(v.path, c.viewer_path);
    EXPECT_EQ(h.path, c.host_path);
    EXPECT_EQ(v.received, "y");
    EXPECT_EQ(h.received, "x");
    if (c.host_punches) EXPECT_GE(v.punches_seen, 1u) << "the host punched toward the viewer's public endpoint";
    else EXPECT_EQ(v.punches_seen, 0u);
  }
}

}  // namespace
}  // namespace zelk::core
