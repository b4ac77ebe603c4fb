// A viewer who is there gets in with the relay and the rendezvous server a
// real round trip away: real engines, everyone through the real server's
// relay, every datagram between them and the server held for a set delay
// (DelayedPath). Loopback answers within a millisecond and hides the races
// between the host's own moves and the network's replies; here a dial takes
// a round trip or more, as for users. The paths stand in for a network of
// 1500-byte frames (ZELK_LINK_MTU), as such a round trip crosses: on
// loopback's own 64 KB MTU every new connection would send a 64 KB path MTU
// probe first, which the pacer spreads over seconds at these round trips,
// holding back all that follows.

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "delayed_path.hpp"
#include "engine_test_support.hpp"
#include "host/host_test_support.hpp"
#include "rendezvous_process.hpp"
#include "zelk/base/testing/env_override.hpp"
#include "zelk/base/testing/log_capture.hpp"
#include "zelk/base/testing/run_within.hpp"
#include "zelk/core/engine.hpp"
#include "zelk/core/hosting_handle.hpp"
#include "zelk/core/viewer.hpp"
#include "zelk/net/rendezvous_client.hpp"

namespace zelk::core::delayed_reach {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using rendezvous::testing::DelayedPath;
using rendezvous::testing::RendezvousOptions;
using rendezvous::testing::RendezvousProcess;
using testing::ScratchDir;
using zelk::testing::run_within;

constexpr std::string_view kPassword = "483920";
// How long a viewer through the relay may take to get in.
constexpr auto kRelayBound = 30s;

struct Delay {
  std::string name;
  std::chrono::milliseconds each_way;
  std::chrono::milliseconds jitter;
};
void PrintTo(const Delay& d, std::ostream* os) {
  *os << d.each_way.count() << " ms each way, jitter " << d.jitter.count() << " ms";
}

// How a connect ended, and when.
struct Outcome {
  bool ok = false;
  std::string error;
  Clock::duration took{};
  std::shared_ptr<ViewerSession> session;
};

class DelayedReach : public ::testing::TestWithParam<Delay> {
 protected:
  DelayedReach()
      : link_mtu_("ZELK_LINK_MTU", "1500"),
        relay_path_({.delay = GetParam().each_way, .jitter = GetParam().jitter}),
        rendezvous_path_({.delay = GetParam().each_way, .jitter = GetParam().jitter}),
        server_([this] {
          RendezvousOptions options;
          options.relay_public = relay_path_.front_text();
          return options;
        }()) {
    relay_path_.forward_to(*server_.relay_address());
    rendezvous_path_.forward_to(server_.rendezvous_address());
  }

  ~DelayedReach() override {
    // Sessions end before the engines do, as people leave them.
    for (auto& s : sessions_) zelk::testing::finish_within(io, s->run(command::Disconnect{}), 10s, "a disconnect");
    sessions_.clear();
    run.stop();
    host.reset();
    devices_.clear();
    zelk::testing::settle(io, 50ms);
  }

  std::shared_ptr<Engine> start(Role role, const std::function<void(EngineConfig&)>& tune = {}) {
    auto& dir = dirs_.emplace_back(std::make_unique<ScratchDir>());
    auto config = testing::test_config(*dir, rendezvous_path_.front(),
                                       {{"HOME", dir->path().string()}, {"ZELK_PEER_PATH", "relay"}}, {});
    config.role = role;
    // A departed device's link ends a few seconds after the host's leg is in.
    config.tuning.link.relay_stream_wait = 3s;
    if (tune) tune(config);
    auto started = run_within(io, start_engine(std::move(config)), 30s);
    if (!started) throw std::runtime_error("engine did not start: " + started.error().message());
    devices_.push_back(*started);
    return *started;
  }

  void start_host(const std::function<void(EngineConfig&)>& tune = {}) {
    host = start(Role::Host, tune);
    mark_hosting(*host, false);
    options.media = media.factory();
    options.timings.close_wait = 1s;
    options.timings.frame_interval = 20ms;
    run = start_hosting_run(host, std::string(kPassword), options);
    asio::co_spawn(io, record_host_events(*run.take_events(), host_events_), asio::detached_t{});
  }

  // The host's events as text, as they come.
  static asio::awaitable<void> record_host_events(EventReceiver events,
                                                  std::shared_ptr<std::vector<std::string>> seen) {
    for (;;) {
      auto e = co_await events.recv();
      if (!e) co_return;
      if (!std::holds_alternative<event::Stats>(*e)) seen->push_back(debug_string(*e));
    }
  }
  int host_events_with(std::string_view text) const {
    return static_cast<int>(std::ranges::count_if(*host_events_, [&](const std::string& e) {
      return e.find(text) != std::string::npos;
    }));
  }

  // A device that asks the server for the host and is gone before it dials.
  void departed_device_asks() {
    auto device = start(Role::Viewer);
    const auto answer = testing::ask_server(io, *device, host->device_id());
    if (!answer || !answer->ok) throw std::runtime_error("the server did not broker the request");
    std::erase(devices_, device);
  }

  // A present viewer's connect, running while the test goes on.
  std::shared_ptr<std::optional<Outcome>> connects(std::shared_ptr<Engine> viewer) {
    auto out = std::make_shared<std::optional<Outcome>>();
    ViewerOptions limited;
    limited.connect_limit = kRelayBound;
    asio::co_spawn(
        io,
        [](std::shared_ptr<Engine> v, std::string id, ViewerOptions o,
           std::shared_ptr<std::optional<Outcome>> out) -> asio::awaitable<void> {
          const auto began = Clock::now();
          auto r = co_await connect(std::move(v), std::move(id), std::string(kPassword), o);
          Outcome got{.ok = r.has_value(), .error = r ? "" : r.error().message(), .took = Clock::now() - began,
                      .session = r ? *r : nullptr};
          *out = std::move(got);
        }(std::move(viewer), host->device_id(), limited, out),
        asio::detached_t{});
    return out;
  }

  // Runs the test's io until `done` or `limit`; false when it ran out.
  bool until(const std::function<bool()>& done, std::chrono::milliseconds limit = 40s) {
    const auto deadline = Clock::now() + limit;
    while (!done()) {
      if (Clock::now() >= deadline) return false;
      io.run_one_for(10ms);
    }
    return true;
  }
  Outcome outcome(const std::shared_ptr<std::optional<Outcome>>& out) {
    if (!until([&] { return out->has_value(); }, kRelayBound + 10s)) {
      return {.ok = false, .error = "no answer", .took = {}, .session = nullptr};
    }
    if ((*out)->session) sessions_.push_back((*out)->session);
    return **out;
  }
  void leave(const Outcome& o) {
    if (!o.session) return;
    std::erase(sessions_, o.session);
    (void)run_within(io, o.session->run(command::Disconnect{}), 10s);
  }
  // A viewer killed in session: nobody ends its session but the host.
  void forget(const Outcome& o) { std::erase(sessions_, o.session); }

  // What the host's engine sends from, as the paths see it.
  asio::ip::udp::endpoint seen(const Engine& engine) const {
    return {asio::ip::make_address("127.0.0.1"), engine.endpoint()->local_endpoint().port()};
  }
  int relay_log_count(std::string_view text) const {
    const std::string log = server_.log();
    int n = 0;
    for (auto at = log.find(text); at != std::string::npos; at = log.find(text, at + text.size())) ++n;
    return n;
  }
  // A present viewer got in within the bound.
  static void expect_in(const Outcome& o) {
    EXPECT_TRUE(o.ok) << o.error;
    EXPECT_LT(o.took, kRelayBound);
  }
  // The relay saw at most one leg of this host per brokered session, and
  // turned none away.
  void expect_one_host_leg_per_session(int sessions) {
    EXPECT_LE(static_cast<int>(relay_path_.dials_from(seen(*host))), sessions);
    EXPECT_EQ(relay_log_count("relay leg refused"), 0) << server_.log();
  }

  // Set before the server and the engines connect: each reads it for every
  // new connection.
  zelk::testing::EnvOverride link_mtu_;
  asio::io_context io;
  DelayedPath relay_path_;
  DelayedPath rendezvous_path_;
  RendezvousProcess server_;
  testing::TestMedia media;
  HostOptions options;
  std::shared_ptr<Engine> host;
  HostingHandle run;

 private:
  std::vector<std::unique_ptr<ScratchDir>> dirs_;
  std::vector<std::shared_ptr<Engine>> devices_;
  std::vector<std::shared_ptr<ViewerSession>> sessions_;
  std::shared_ptr<std::vector<std::string>> host_events_ = std::make_shared<std::vector<std::string>>();
};

// The moment a viewer was lost at: the host glances at the relay for a
// viewer in line, and while that dial is on its way the link it made for
// another record ends, so the viewer's record has its turn. Its relay stage
// takes the glance's leg rather than dialing a second one the relay would
// refuse (which used to fail the record while its viewer stood at the door).
TEST_P(DelayedReach, AGlanceOnItsWayWhenAnotherLinkEndsIsTheLegTheViewerGetsIn) {
  // The glance's dial is lost on the way for as long as the departed
  // device's link lasts, and must not give up meanwhile (the idle timeout
  // bounds a handshake): once the path is back, its next retransmission,
  // some seconds later, carries it. A stream wait of some seconds leaves the
  // glance time to go out first on a busy machine.
  start_host([](EngineConfig& c) {
    c.tuning.link.relay_dial_limit = 20s;
    c.tuning.transport.idle_timeout = 20s;
    c.tuning.link.relay_stream_wait = 5s;
  });
  auto viewer = start(Role::Viewer);
  zelk::log::testing::LogCapture log;
  departed_device_asks();
  // The departed device's record is linked: the host's leg waits at the relay.
  ASSERT_TRUE(until([&] { return relay_log_count("relay leg waits for its partner") >= 1; })) << server_.log();
  relay_path_.block_dials_from(seen(*host));
  auto present = connects(viewer);
  // The host glances at the relay for the present viewer; the dial is lost.
  ASSERT_TRUE(until([&] { return relay_path_.blocked() > 0; })) << "the host never glanced at the relay";
  ASSERT_EQ(log.count("host connecting via relay"), 1)
      << "the departed device's link ended before the glance went out: the case did not happen";
  // The departed device's link ends, and the present viewer's record has its
  // relay stage while the glance is still on its way.
  ASSERT_TRUE(until([&] { return log.count("host connecting via relay") >= 2; })) << log.text();
  ASSERT_GE(host_events_with("viewer never opened a control stream via the relay"), 1);
  until([] { return false; }, 300ms);  // the stage's first steps
  relay_path_.unblock();

  expect_in(outcome(present));
  expect_one_host_leg_per_session(2);
}

TEST_P(DelayedReach, AViewerWhoIsThereGetsInPastADepartedDeviceAhead) {
  start_host();
  departed_device_asks();
  expect_in(outcome(connects(start(Role::Viewer))));
  expect_one_host_leg_per_session(2);
}

TEST_P(DelayedReach, AViewerGetsInAfterOneKilledInSession) {
  start_host();
  auto killed = start(Role::Viewer);
  const Outcome first = outcome(connects(killed));
  ASSERT_TRUE(first.ok) << first.error;
  // Killed: not a word more from it, to anyone.
  forget(first);
  relay_path_.cut(seen(*killed));
  rendezvous_path_.cut(seen(*killed));
  expect_in(outcome(connects(start(Role::Viewer))));
  expect_one_host_leg_per_session(2);
}

TEST_P(DelayedReach, ACrowdOfViewersWhoAreThereAllGetIn) {
  start_host();
  constexpr int kViewers = 4;
  std::vector<std::shared_ptr<std::optional<Outcome>>> pending;
  for (int i = 0; i < kViewers; ++i) pending.push_back(connects(start(Role::Viewer)));
  std::vector<std::string> outcomes(kViewers);
  int answered = 0;
  until([&] {
    for (int i = 0; i < kViewers; ++i) {
      if (!outcomes[i].empty() || !pending[i]->has_value()) continue;
      const Outcome o = outcome(pending[i]);
      outcomes[i] = o.ok && o.took < kRelayBound
                        ? "in"
                        : fmt::format("{} after {:.1f} s", o.ok ? "in" : o.error,
                                      std::chrono::duration<double>(o.took).count());
      ++answered;
      leave(o);  // at once, so the host can take the next
    }
    return answered == kViewers;
  }, kViewers * kRelayBound);
  EXPECT_EQ(std::ranges::count(outcomes, std::string("in")), kViewers) << fmt::format("{}", outcomes);
  expect_one_host_leg_per_session(kViewers);
}

INSTANTIATE_TEST_SUITE_P(Delays, DelayedReach,
                         ::testing::Values(Delay{"Ms50", 50ms, 10ms}, Delay{"Ms250", 250ms, 30ms}),
                         [](const ::testing::TestParamInfo<Delay>& info) { return info.param.name; });

}  // namespace
}  // namespace zelk::core::delayed_reach
