// The rendezvous server under load, on loopback against the real
// zelk-rendezvous process (found beside this program's build, or through
// $ZELK_RENDEZVOUS_BIN):
//
//   BM_RegistrationFlood/N   N clients register again and again for a few
//                            seconds while a probe brokers connections between
//                            other devices: registrations per second and how
//                            long a ConnectRequest waits for its answer.
//   BM_NewDevices/N          N devices the server has never seen register at
//                            once: new devices per second (each a row on disk).
//   BM_IdleDevices/N         N registered clients stay connected and quiet:
//                            the server's memory per connected device.
//   BM_ConnectionFlood/A     2,000 clients from A addresses (2,000 or 1) that
//                            keep connecting and registering for a few
//                            seconds, dropping a connection the server turns
//                            away and dialing again, while a probe brokers
//                            connections between other devices and newcomers
//                            from other addresses connect and register:
//                            registrations per second, the probe's answer
//                            times, the newcomers that failed, and the
//                            server's peak memory.
//   BM_TargetFlood/K         K networks (loopback addresses), 10 devices each,
//                            ask for one PC every 2 s and never dial, while a
//                            viewer on another network asks for it 5, 15 and
//                            25 s in: how many of its tries were refused, and
//                            how the flood's requests were answered.
//   BM_RelayStalledSessions/N  N relayed sessions whose receiver never reads,
//                            the sender pushing on eight streams until nothing
//                            moves: the relay's memory per session and in all.
//
// Clients share a few UDP sockets (one QUIC endpoint dials many connections),
// 100 per loopback address (127.x.y.z, so that no address brings more new
// devices than the server lets one network bring), on three threads.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/use_future.hpp>
#include <benchmark/benchmark.h>

// The server's test fixture and bare rendezvous client (header-only).
#include "proc_status.hpp"
#include "quic_traffic.hpp"
#include "rendezvous_process.hpp"
#include "rendezvous_test_client.hpp"
#include "zelk/net/quic_endpoint.hpp"
#include "zelk/net/relay.hpp"

// g++ 12 mistakes the frame allocator of some inlined coroutines for a
// mismatched new/delete pair (a known false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {

using namespace std::chrono_literals;
using namespace zelk::net;
using asio::ip::udp;
using Clock = std::chrono::steady_clock;
using zelk::bench::Runner;
using zelk::rendezvous::testing::RendezvousOptions;
using zelk::rendezvous::testing::RendezvousProcess;
using zelk::rendezvous::testing::TestClient;
using zelk::rendezvous::testing::TestIdentity;

constexpr int kThreads = 3;
constexpr int kClientsPerAddress = 100;
constexpr auto kFloodTime = 4s;
constexpr int kProbePairs = 40;
constexpr auto kProbePause = 10ms;

// Quiet clients: the server's keep-alives hold their connections, and
// rendezvous messages are small.
TransportProfile client_profile() {
  TransportProfile p;
  p.idle_timeout = 120s;
  p.keep_alive = 0ms;
  p.stream_receive_window = 64 * 1024;
  p.receive_window = 128 * 1024;
  p.send_window = 128 * 1024;
  return p;
}

std::unique_ptr<RendezvousProcess> start_server() {
  RendezvousOptions o;
  o.log_filter = "info";
  o.keepalive_timeout = 600;  // clients here send no rendezvous keepalives
  return std::make_unique<RendezvousProcess>(o);
}

// The resident memory of a process, from /proc.
std::size_t rss_bytes(pid_t pid) {
  return static_cast<std::size_t>(zelk::bench::proc_status_field(pid, "VmRSS")) * 1024;
}

// The `index`-th client address of a range (127.range.x.y).
udp::endpoint address(int range, int index) {
  const auto a = static_cast<unsigned char>(range);
  const auto b = static_cast<unsigned char>(index / 200);
  const auto c = static_cast<unsigned char>(index % 200 + 1);
  return udp::endpoint(asio::ip::address_v4({127, a, b, c}), 0);
}

asio::awaitable<std::shared_ptr<QuicEndpoint>> bind(udp::endpoint at, TransportProfile profile) {
  auto ep = make_quic_endpoint(co_await asio::this_coro::executor, at, profile);
  if (!ep) throw std::runtime_error("cannot bind " + at.address().to_string() + ": " + ep.error().message());
  co_return *ep;
}

// Waits for every future; the first failure is rethrown after all are done.
template <class T>
std::vector<T> wait_all(std::vector<std::future<T>>& futures) {
  std::vector<T> out;
  std::exception_ptr first;
  for (auto& f : futures) {
    try {
      out.push_back(f.get());
    } catch (...) {
      if (!first) first = std::current_exception();
    }
  }
  if (first) std::rethrow_exception(first);
  return out;
}

// N clients on kThreads threads, kClientsPerAddress per address and socket.
class Fleet {
 public:
  Fleet(int clients, int address_range) {
    for (int t = 0; t < kThreads; ++t) runners_.push_back(std::make_unique<Runner>());
    const int groups = (clients + kClientsPerAddress - 1) / kClientsPerAddress;
    for (int g = 0; g < groups; ++g) {
      Group group;
      group.runner = runners_[static_cast<std::size_t>(g % kThreads)].get();
      group.local = address(address_range, g);
      const int size = std::min(kClientsPerAddress, clients - g * kClientsPerAddress);
      for (int i = 0; i < size; ++i) group.ids.push_back(TestIdentity::generate());
      groups_.push_back(std::move(group));
    }
  }

  ~Fleet() {
    for (auto& g : groups_) g.runner->run(close(g));
    groups_.clear();
    runners_.clear();
  }

  // Connects every client, registering them when asked: one handshake at a
  // time per thread, so that the server's queue of connections waiting to be
  // accepted never overflows.
  void connect(udp::endpoint server, bool and_register) {
    std::vector<std::future<int>> running;
    for (auto& runner : runners_) {
      std::vector<Group*> mine;
      for (auto& g : groups_) {
        if (g.runner == runner.get()) mine.push_back(&g);
      }
      running.push_back(asio::co_spawn(runner->io, dial_all(mine, server, and_register), asio::use_future));
    }
    wait_all(running);
  }

  // Runs `work(client, identity)` for every client at once; waits for all.
  template <class Work>
  void each(Work work) {
    std::vector<std::future<int>> running;
    for (auto& g : groups_) {
      for (std::size_t i = 0; i < g.clients.size(); ++i) {
        running.push_back(asio::co_spawn(g.runner->io, work(*g.clients[i], g.ids[i]), asio::use_future));
      }
    }
    wait_all(running);
  }

 private:
  struct Group {
    Runner* runner = nullptr;
    udp::endpoint local;
    std::shared_ptr<QuicEndpoint> endpoint;
    std::vector<TestIdentity> ids;
    std::vector<std::unique_ptr<TestClient>> clients;
  };

  static asio::awaitable<int> dial_all(std::vector<Group*> groups, udp::endpoint server, bool and_register) {
    for (auto* g : groups) co_await dial(*g, server, and_register);
    co_return 0;
  }

  static asio::awaitable<int> dial(Group& g, udp::endpoint server, bool and_register) {
    g.endpoint = co_await bind(g.local, client_profile());
    for (const auto& id : g.ids) {
      auto client = co_await TestClient::connect_via(server, g.endpoint);
      client->set_reply_limit(120s);
      if (and_register) {
        const auto ack = co_await client->register_device(id);
        if (!ack.ok) throw std::runtime_error("registration refused: " + ack.error);
      }
      g.clients.push_back(std::move(client));
    }
    co_return 0;
  }

  static asio::awaitable<int> close(Group& g) {
    g.clients.clear();
    if (g.endpoint) g.endpoint->close();
    g.endpoint.reset();
    co_return 0;
  }

  std::vector<std::unique_ptr<Runner>> runners_;
  std::vector<Group> groups_;
};

// Hosts and viewers that broker connections between them, one request at a
// time, and time each answer. Pairs take turns so that no viewer or host
// asks more often than a person would.
class Probe {
 public:
  Probe(udp::endpoint server, int address_range) {
    runner_.run(setup(server, address(address_range, 0)));
  }
  ~Probe() { runner_.run(teardown()); }

  // Milliseconds each ConnectRequest sent before `until` took to be answered.
  std::vector<double> measure(Clock::time_point until) { return runner_.run(requests(until)); }

 private:
  struct Pair {
    std::unique_ptr<TestClient> host;
    std::unique_ptr<TestClient> viewer;
    TestIdentity viewer_id;
    std::string host_pc_id;
  };

  asio::awaitable<int> setup(udp::endpoint server, udp::endpoint local) {
    ep_ = co_await bind(local, client_profile());
    for (int i = 0; i < kProbePairs; ++i) {
      Pair p;
      p.viewer_id = TestIdentity::generate();
      p.host = co_await TestClient::connect_via(server, ep_);
      p.viewer = co_await TestClient::connect_via(server, ep_);
      p.viewer->set_reply_limit(120s);
      const auto host_id = TestIdentity::generate();
      const auto ack = co_await p.host->register_device(host_id);
      if (!ack.ok) throw std::runtime_error("probe host refused: " + ack.error);
      p.host_pc_id = ack.device_id;
      (void)co_await p.viewer->register_device(p.viewer_id);
      pairs_.push_back(std::move(p));
    }
    co_return 0;
  }

  asio::awaitable<std::vector<double>> requests(Clock::time_point until) {
    std::vector<double> ms;
    asio::steady_timer pause(co_await asio::this_coro::executor);
    for (std::size_t i = 0; Clock::now() < until; ++i) {
      auto& p = pairs_[i % pairs_.size()];
      const auto sent = Clock::now();
      const auto resp = co_await p.viewer->connect_to(p.host_pc_id, p.viewer_id);
      ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - sent).count());
      if (!resp.ok) throw std::runtime_error("probe connect refused: " + resp.error);
      pause.expires_after(kProbePause);
      co_await pause.async_wait(asio::use_awaitable);
    }
    co_return ms;
  }

  asio::awaitable<int> teardown() {
    pairs_.clear();
    if (ep_) ep_->close();
    co_return 0;
  }

  Runner runner_;
  std::shared_ptr<QuicEndpoint> ep_;
  std::vector<Pair> pairs_;
};

double percentile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const auto at = static_cast<std::size_t>(std::ceil(q * static_cast<double>(v.size()))) - 1;
  return v[std::min(at, v.size() - 1)];
}

void BM_RegistrationFlood(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  try {
    for (auto _ : state) {
      auto server = start_server();
      Fleet fleet(n, 1);
      fleet.connect(server->rendezvous_address(), true);
      Probe probe(server->rendezvous_address(), 2);

      const auto start = Clock::now();
      const auto until = start + kFloodTime;
      std::atomic<std::uint64_t> in_time{0};
      auto latencies = std::async(std::launch::async, [&] { return probe.measure(until); });
      fleet.each([&](TestClient& client, const TestIdentity& id) -> asio::awaitable<int> {
        while (Clock::now() < until) {
          const auto ack = co_await client.register_device(id);
          if (!ack.ok) throw std::runtime_error("registration refused: " + ack.error);
          if (Clock::now() <= until) ++in_time;
        }
        co_return 0;
      });
      const auto ms = latencies.get();
      const double seconds = std::chrono::duration<double>(kFloodTime).count();
      state.counters["registrations/s"] = static_cast<double>(in_time.load()) / seconds;
      state.counters["connect_p50_ms"] = percentile(ms, 0.5);
      state.counters["connect_p99_ms"] = percentile(ms, 0.99);
      state.counters["connect_max_ms"] = percentile(ms, 1.0);
      state.counters["connect_samples"] = static_cast<double>(ms.size());
    }
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
  }
}

void BM_NewDevices(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  try {
    for (auto _ : state) {
      auto server = start_server();
      Fleet fleet(n, 3);
      fleet.connect(server->rendezvous_address(), false);
      const auto start = Clock::now();
      fleet.each([&](TestClient& client, const TestIdentity& id) -> asio::awaitable<int> {
        const auto ack = co_await client.register_device(id);
        if (!ack.ok) throw std::runtime_error("registration refused: " + ack.error);
        co_return 0;
      });
      const std::chrono::duration<double> took = Clock::now() - start;
      state.counters["new_devices/s"] = n / took.count();
    }
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
  }
}

void BM_IdleDevices(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  try {
    for (auto _ : state) {
      auto server = start_server();
      const auto before = rss_bytes(server->pid());
      Fleet fleet(n, 4);
      fleet.connect(server->rendezvous_address(), true);
      std::this_thread::sleep_for(1s);  // handshakes and registrations settle
      const auto after = rss_bytes(server->pid());
      state.counters["server_MB"] = static_cast<double>(after) / 1e6;
      state.counters["KiB/device"] = (static_cast<double>(after) - static_cast<double>(before)) / 1024.0 / n;
    }
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
  }
}

// ---- connection flood ----

constexpr int kFlooders = 2000;
constexpr auto kConnectionFloodTime = 8s;
constexpr auto kNewcomerPause = 50ms;

// Flooders give up on a handshake the server ignores after a few seconds,
// and dial again; keep-alives hold a connection that waits for its answer.
TransportProfile flooder_profile() {
  TransportProfile p = client_profile();
  p.idle_timeout = 5s;
  p.keep_alive = 1s;
  return p;
}

struct FloodTally {
  std::atomic<std::uint64_t> registrations{0};  // accepted, before the end
  std::atomic<std::uint64_t> refused{0};        // registrations answered ok=false
  std::atomic<std::uint64_t> connects{0};
  std::atomic<std::uint64_t> failed_connects{0};
};

// One flooder: dials, registers again and again on its connection, and when
// the connection fails or is refused dials anew, until `until`.
asio::awaitable<int> flood_one(std::shared_ptr<QuicEndpoint> ep, udp::endpoint server, TestIdentity id,
                               Clock::time_point until, FloodTally& tally) {
  while (Clock::now() < until) {
    std::unique_ptr<TestClient> client;
    try {
      client = co_await TestClient::connect_via(server, ep);
      ++tally.connects;
    } catch (const std::exception&) {
      ++tally.failed_connects;
      continue;
    }
    client->set_reply_limit(5s);
    try {
      while (Clock::now() < until) {
        const auto ack = co_await client->register_device(id);
        if (!ack.ok) {
          ++tally.refused;
          break;
        }
        if (Clock::now() <= until) ++tally.registrations;
      }
    } catch (const std::exception&) {
      // The connection went away: dial again.
    }
  }
  co_return 0;
}

// Clients from fresh addresses that each connect and register once, one
// after another: how many of them failed, and how long the slowest took.
asio::awaitable<std::pair<int, double>> newcomers(udp::endpoint server, Clock::time_point until) {
  int failed = 0;
  double slowest_ms = 0;
  asio::steady_timer pause(co_await asio::this_coro::executor);
  for (int i = 0; Clock::now() < until; ++i) {
    const auto started = Clock::now();
    try {
      auto ep = co_await bind(address(5, i), flooder_profile());
      auto client = co_await TestClient::connect_via(server, ep);
      client->set_reply_limit(5s);
      const auto ack = co_await client->register_device(TestIdentity::generate());
      if (!ack.ok) ++failed;
      client.reset();
      ep->close();
    } catch (const std::exception&) {
      ++failed;
    }
    slowest_ms = std::max(slowest_ms, std::chrono::duration<double, std::milli>(Clock::now() - started).count());
    pause.expires_after(kNewcomerPause);
    co_await pause.async_wait(asio::use_awaitable);
  }
  co_return std::make_pair(failed, slowest_ms);
}

void BM_ConnectionFlood(benchmark::State& state) {
  const int addresses = static_cast<int>(state.range(0));
  try {
    for (auto _ : state) {
      auto server = start_server();
      const auto at = server->rendezvous_address();
      Probe probe(at, 2);
      std::vector<std::unique_ptr<Runner>> runners;
      for (int t = 0; t < kThreads; ++t) runners.push_back(std::make_unique<Runner>());
      // One socket per address; from one address, 100 flooders per socket.
      const int sockets = addresses == 1 ? kFlooders / kClientsPerAddress : addresses;
      std::vector<std::shared_ptr<QuicEndpoint>> endpoints;
      for (int i = 0; i < sockets; ++i) {
        const auto local = addresses == 1 ? address(6, 0) : address(7, i);
        endpoints.push_back(runners[static_cast<std::size_t>(i % kThreads)]->run(bind(local, flooder_profile())));
      }
      std::vector<TestIdentity> ids;
      for (int i = 0; i < kFlooders; ++i) ids.push_back(TestIdentity::generate());

      FloodTally tally;
      const auto start = Clock::now();
      const auto until = start + kConnectionFloodTime;
      std::atomic<std::size_t> peak_rss{0};
      // Stopped and joined on every way out, also when a probe fails.
      std::jthread sampler([&](std::stop_token stop) {
        while (!stop.stop_requested()) {
          peak_rss = std::max(peak_rss.load(), rss_bytes(server->pid()));
          std::this_thread::sleep_for(50ms);
        }
      });
      auto latencies = std::async(std::launch::async, [&] { return probe.measure(until); });
      Runner newcomer_runner;
      auto newcomer_result = asio::co_spawn(newcomer_runner.io, newcomers(at, until), asio::use_future);
      std::vector<std::future<int>> running;
      for (int i = 0; i < kFlooders; ++i) {
        const auto s = static_cast<std::size_t>(i % sockets);
        auto& runner = *runners[s % kThreads];
        running.push_back(asio::co_spawn(runner.io, flood_one(endpoints[s], at, ids[static_cast<std::size_t>(i)], until, tally),
                                         asio::use_future));
      }
      wait_all(running);
      const auto ms = latencies.get();
      const auto [newcomers_failed, newcomer_max_ms] = newcomer_result.get();
      sampler.request_stop();
      sampler.join();
      for (std::size_t i = 0; i < endpoints.size(); ++i) {
        runners[i % kThreads]->run([](std::shared_ptr<QuicEndpoint> ep) -> asio::awaitable<int> {
          ep->close();
          co_return 0;
        }(endpoints[i]));
      }
      const double seconds = std::chrono::duration<double>(kConnectionFloodTime).count();
      state.counters["registrations/s"] = static_cast<double>(tally.registrations.load()) / seconds;
      state.counters["refused_registrations"] = static_cast<double>(tally.refused.load());
      state.counters["flood_connects"] = static_cast<double>(tally.connects.load());
      state.counters["flood_failed_connects"] = static_cast<double>(tally.failed_connects.load());
      state.counters["connect_p50_ms"] = percentile(ms, 0.5);
      state.counters["connect_p99_ms"] = percentile(ms, 0.99);
      state.counters["connect_max_ms"] = percentile(ms, 1.0);
      state.counters["connect_samples"] = static_cast<double>(ms.size());
      state.counters["newcomers_failed"] = newcomers_failed;
      state.counters["newcomer_max_ms"] = newcomer_max_ms;
      state.counters["server_peak_MB"] = static_cast<double>(peak_rss.load()) / 1e6;
    }
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
  }
}

// ---- a PC flooded with connect requests ----

constexpr int kDevicesPerFloodingNetwork = 10;
constexpr auto kTargetFloodTime = 30s;
constexpr auto kTargetFloodInterval = 2s;
constexpr std::string_view kRefusedForThePc = "too many connect requests for this PC; try again in a few seconds";

struct TargetFloodTally {
  std::atomic<int> brokered{0};
  std::atomic<int> refused{0};  // with the text for a PC asked too often
  std::atomic<int> other{0};    // any other answer
};

// One device of a flooding network: asks for `pc_id` every 2 s from `first` until `until`.
asio::awaitable<int> ask_for_pc(TestClient& client, TestIdentity id, std::string pc_id, Clock::time_point first,
                                Clock::time_point until, TargetFloodTally& tally) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (auto at = first; at < until; at += kTargetFloodInterval) {
    timer.expires_at(at);
    co_await timer.async_wait(asio::use_awaitable);
    const auto resp = co_await client.connect_to(pc_id, id);
    if (resp.ok) {
      ++tally.brokered;
    } else if (resp.error == kRefusedForThePc) {
      ++tally.refused;
    } else {
      ++tally.other;
    }
  }
  co_return 0;
}

// Registered clients of one network, on one socket bound to its address.
struct FloodingNetwork {
  Runner* runner = nullptr;
  std::shared_ptr<QuicEndpoint> endpoint;
  std::vector<TestIdentity> ids;
  std::vector<std::unique_ptr<TestClient>> clients;
};

asio::awaitable<int> join_network(FloodingNetwork& n, udp::endpoint local, udp::endpoint server, int devices) {
  n.endpoint = co_await bind(local, client_profile());
  for (int i = 0; i < devices; ++i) {
    n.ids.push_back(TestIdentity::generate());
    n.clients.push_back(co_await TestClient::connect_via(server, n.endpoint));
    n.clients.back()->set_reply_limit(30s);
    const auto ack = co_await n.clients.back()->register_device(n.ids.back());
    if (!ack.ok) throw std::runtime_error("registration refused: " + ack.error);
  }
  co_return 0;
}

asio::awaitable<int> leave_network(FloodingNetwork& n) {
  n.clients.clear();
  if (n.endpoint) n.endpoint->close();
  n.endpoint.reset();
  co_return 0;
}

void BM_TargetFlood(benchmark::State& state) {
  const int networks = static_cast<int>(state.range(0));
  try {
    for (auto _ : state) {
      auto server = start_server();
      const auto at = server->rendezvous_address();
      std::vector<std::unique_ptr<Runner>> runners;
      for (int t = 0; t < kThreads; ++t) runners.push_back(std::make_unique<Runner>());
      // The host and the viewer, each on a network of its own.
      FloodingNetwork host, viewer;
      host.runner = viewer.runner = runners[0].get();
      host.runner->run(join_network(host, address(20, 0), at, 1));
      viewer.runner->run(join_network(viewer, address(22, 0), at, 1));
      const auto pc_id = host.runner->run([](TestClient& c, TestIdentity id) -> asio::awaitable<std::string> {
        co_return (co_await c.register_device(id)).device_id;
      }(*host.clients[0], host.ids[0]));
      std::vector<FloodingNetwork> flood(static_cast<std::size_t>(networks));
      for (int k = 0; k < networks; ++k) {
        auto& n = flood[static_cast<std::size_t>(k)];
        n.runner = runners[static_cast<std::size_t>(k % kThreads)].get();
        n.runner->run(join_network(n, address(21, k), at, kDevicesPerFloodingNetwork));
      }

      TargetFloodTally tally;
      const auto start = Clock::now() + 100ms;
      const auto until = start + kTargetFloodTime;
      std::vector<std::future<int>> running;
      for (auto& n : flood) {
        for (std::size_t d = 0; d < n.clients.size(); ++d) {
          // Spread over the 2 s, as devices that started on their own would be.
          const auto first = start + kTargetFloodInterval * static_cast<int>(d) / kDevicesPerFloodingNetwork;
          running.push_back(asio::co_spawn(n.runner->io, ask_for_pc(*n.clients[d], n.ids[d], pc_id, first, until, tally),
                                           asio::use_future));
        }
      }
      // The viewer's tries, timed from the flood's start.
      const auto tries = viewer.runner->run(
          [](TestClient& c, TestIdentity id, std::string pc, Clock::time_point start)
              -> asio::awaitable<std::vector<std::pair<double, std::string>>> {
            std::vector<std::pair<double, std::string>> out;
            asio::steady_timer timer(co_await asio::this_coro::executor);
            for (const auto offset : {5s, 15s, 25s}) {
              timer.expires_at(start + offset);
              co_await timer.async_wait(asio::use_awaitable);
              const auto resp = co_await c.connect_to(pc, id);
              out.emplace_back(std::chrono::duration<double>(offset).count(), resp.ok ? "" : resp.error);
            }
            co_return out;
          }(*viewer.clients[0], viewer.ids[0], pc_id, start));
      wait_all(running);

      int refused_tries = 0;
      double first_refused_s = 0;
      for (const auto& [offset, error] : tries) {
        if (error.empty()) continue;
        if (error != kRefusedForThePc) throw std::runtime_error("viewer refused: " + error);
        if (refused_tries++ == 0) first_refused_s = offset;
      }
      for (auto& n : flood) n.runner->run(leave_network(n));
      host.runner->run(leave_network(host));
      viewer.runner->run(leave_network(viewer));
      const double seconds = std::chrono::duration<double>(kTargetFloodTime).count();
      state.counters["viewer_tries_refused"] = refused_tries;
      state.counters["viewer_first_refused_s"] = first_refused_s;
      state.counters["flood_brokered/s"] = static_cast<double>(tally.brokered.load()) / seconds;
      state.counters["flood_refused"] = tally.refused.load();
      state.counters["flood_other_answers"] = tally.other.load();
    }
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
  }
}

// ---- relay ----

constexpr int kStalledSessions = 4;
constexpr int kStreamsPerSession = 8;
constexpr auto kStall = 500ms;

// Brokers one relayed session between two new devices, dialing from `local`.
asio::awaitable<RelayHint> broker(udp::endpoint server, std::string local) {
  const auto host_id = TestIdentity::generate();
  const auto viewer_id = TestIdentity::generate();
  auto host = co_await TestClient::connect(server, local);
  auto viewer = co_await TestClient::connect(server, local);
  const auto ack = co_await host->register_device(host_id);
  (void)co_await viewer->register_device(viewer_id);
  auto resp = co_await viewer->connect_to(ack.device_id, viewer_id);
  if (!resp.ok || !resp.relay) throw std::runtime_error("no relay offered: " + resp.error);
  co_return *resp.relay;
}

// A relay leg with small windows of its own, so that hundreds of stalled
// sessions do not fill this process: what the relay holds depends on the
// relay's windows, not the legs'.
struct Leg {
  std::shared_ptr<QuicEndpoint> endpoint;
  std::shared_ptr<QuicConnection> conn;
};

TransportProfile leg_profile() {
  TransportProfile p;
  p.stream_receive_window = 1024 * 1024;
  p.receive_window = 2 * 1024 * 1024;
  p.send_window = 2 * 1024 * 1024;
  return p;
}

asio::awaitable<Leg> dial_leg(RelayHint hint) {
  auto ep = co_await bind(udp::endpoint(asio::ip::make_address("127.0.0.1"), 0), leg_profile());
  auto conn = co_await connect_relay(ep, std::move(hint));
  if (!conn) throw std::runtime_error("relay dial failed: " + conn.error().message());
  co_return Leg{ep, *conn};
}

// Writes on `streams` streams in turn until no write has gone through for
// kStall; returns the bytes written.
asio::awaitable<std::size_t> push_until_stalled(std::shared_ptr<QuicConnection> conn, int streams) {
  std::vector<QuicBiStream> open;
  for (int i = 0; i < streams; ++i) {
    auto bi = co_await conn->open_bi();
    if (!bi) throw std::runtime_error("no stream: " + bi.error().message());
    open.push_back(std::move(*bi));
  }
  std::size_t total = 0;
  asio::steady_timer stall(co_await asio::this_coro::executor);
  using namespace asio::experimental::awaitable_operators;
  for (std::size_t i = 0; total < (std::size_t{1} << 30); ++i) {
    stall.expires_after(kStall);
    std::vector<std::uint8_t> chunk(zelk::bench::kChunk, 0x5a);
    auto step = co_await (open[i % open.size()].send->write(std::move(chunk)) || stall.async_wait(asio::use_awaitable));
    if (step.index() == 1) break;
    if (!std::get<0>(step)) throw std::runtime_error("write failed: " + std::get<0>(step).error().message());
    total += zelk::bench::kChunk;
  }
  co_return total;
}

asio::awaitable<int> close_legs(std::vector<Leg> legs) {
  for (auto& l : legs) {
    l.conn->close(0, "done");
    l.endpoint->close();
  }
  co_return 0;
}

void BM_RelayStalledSessions(benchmark::State& state) {
  const int sessions = static_cast<int>(state.range(0));
  try {
    for (auto _ : state) {
      auto server = start_server();
      Runner viewers, hosts;
      std::vector<RelayHint> hints;
      // A few sessions' devices per address, as users behind many networks.
      for (int i = 0; i < sessions; ++i) {
        hints.push_back(viewers.run(broker(server->rendezvous_address(), address(8, i / 8).address().to_string())));
      }
      const auto before = rss_bytes(server->pid());
      std::vector<Leg> viewer_legs, host_legs;
      for (const auto& hint : hints) {
        viewer_legs.push_back(viewers.run(dial_leg(hint)));
        host_legs.push_back(hosts.run(dial_leg(hint)));
      }
      std::vector<std::future<std::size_t>> pushing;
      for (auto& leg : viewer_legs) {
        pushing.push_back(asio::co_spawn(viewers.io, push_until_stalled(leg.conn, kStreamsPerSession), asio::use_future));
      }
      std::size_t absorbed = 0;
      for (auto n : wait_all(pushing)) absorbed += n;
      const auto after = rss_bytes(server->pid());
      state.counters["relay_MiB/session"] =
          (static_cast<double>(after) - static_cast<double>(before)) / 1048576.0 / sessions;
      state.counters["relay_MiB"] = (static_cast<double>(after) - static_cast<double>(before)) / 1048576.0;
      state.counters["absorbed_MB/session"] = static_cast<double>(absorbed) / 1e6 / sessions;
      viewers.run(close_legs(std::move(viewer_legs)));
      hosts.run(close_legs(std::move(host_legs)));
    }
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
  }
}

BENCHMARK(BM_RegistrationFlood)->Arg(20)->Arg(200)->Arg(2000)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_ConnectionFlood)->Arg(2000)->Arg(1)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_NewDevices)->Arg(2000)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_IdleDevices)->Arg(10000)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_TargetFlood)->Arg(1)->Arg(4)->Arg(8)->Arg(9)->Arg(12)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_RelayStalledSessions)->Arg(kStalledSessions)->Arg(256)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);

}  // namespace
