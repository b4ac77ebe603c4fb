// Relay throughput beside a direct QUIC link, both on loopback and measured
// by this program: one bidirectional stream (a control stream or a file
// transfer), and 200 KB unidirectional streams one after another (the shape
// of the video). The relay is the real zelk-rendezvous process, found beside
// this program's build (or through $ZELK_RENDEZVOUS_BIN); its legs are dialed
// with the engine's connect_relay after a real brokering. The counter
// `vs_direct` is the relayed rate over the direct rate of the same shape.
//
// Viewer and host each run on their own io_context thread, as two engines
// would; the relay runs on its own thread in its own process.

#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <benchmark/benchmark.h>

// The server's test fixture and bare rendezvous client (header-only).
#include "rendezvous_process.hpp"
#include "rendezvous_test_client.hpp"
#include "quic_traffic.hpp"
#include "zelk/net/quic_endpoint.hpp"
#include "zelk/net/relay.hpp"

namespace {

using namespace zelk::net;
using namespace zelk::bench;
using asio::ip::udp;
using zelk::rendezvous::testing::RendezvousOptions;
using zelk::rendezvous::testing::RendezvousProcess;
using zelk::rendezvous::testing::TestClient;
using zelk::rendezvous::testing::TestIdentity;

constexpr std::size_t kBidiBytes = std::size_t{256} << 20;
constexpr int kFrames = 640;  // 128 MB

RendezvousProcess& server() {
  static RendezvousProcess process([] {
    RendezvousOptions o;
    o.log_filter = "info";
    return o;
  }());
  return process;
}

asio::awaitable<std::shared_ptr<QuicEndpoint>> make_endpoint() {
  auto ep = make_quic_endpoint(co_await asio::this_coro::executor, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  if (!ep) throw std::runtime_error(ep.error().message());
  co_return *ep;
}

asio::awaitable<int> drop(std::shared_ptr<QuicConnection> conn, std::shared_ptr<QuicEndpoint> ep) {
  conn.reset();
  ep->close();
  co_return 0;
}

// A host and a viewer brokered by the server; both got the same hint.
asio::awaitable<RelayHint> broker() {
  const auto host_id = TestIdentity::generate();
  const auto viewer_id = TestIdentity::generate();
  auto host = co_await TestClient::connect(server().rendezvous_address());
  auto viewer = co_await TestClient::connect(server().rendezvous_address());
  const auto ack = co_await host->register_device(host_id);
  (void)co_await viewer->register_device(viewer_id);
  auto resp = co_await viewer->connect_to(ack.device_id, viewer_id);
  if (!resp.ok || !resp.relay) throw std::runtime_error("no relay offered: " + resp.error);
  co_return *resp.relay;
}

asio::awaitable<std::shared_ptr<QuicConnection>> dial_relay(std::shared_ptr<QuicEndpoint> ep, RelayHint hint) {
  auto conn = co_await connect_relay(std::move(ep), std::move(hint));
  if (!conn) throw std::runtime_error(conn.error().message());
  co_return *conn;
}

asio::awaitable<std::shared_ptr<QuicConnection>> dial(std::shared_ptr<QuicEndpoint> ep, udp::endpoint to) {
  std::string name = "zelkapp";
  auto c = co_await ep->connect(to, std::move(name));
  if (!c) throw std::runtime_error(c.error().message());
  co_return *c;
}

asio::awaitable<std::shared_ptr<QuicConnection>> accept(std::shared_ptr<QuicEndpoint> ep) {
  auto c = co_await ep->accept();
  if (!c) throw std::runtime_error(c.error().message());
  auto hs = co_await (*c)->handshake();
  if (!hs) throw std::runtime_error(hs.error().message());
  co_return *c;
}

// A viewer and a host with one QUIC connection each: to each other, or to the relay.
struct Link {
  Runner viewer_side;
  Runner host_side;
  std::shared_ptr<QuicEndpoint> viewer_ep;
  std::shared_ptr<QuicEndpoint> host_ep;
  std::shared_ptr<QuicConnection> viewer;
  std::shared_ptr<QuicConnection> host;

  explicit Link(bool relayed) {
    viewer_ep = viewer_side.run(make_endpoint());
    host_ep = host_side.run(make_endpoint());
    if (relayed) {
      const auto hint = viewer_side.run(broker());
      viewer = viewer_side.run(dial_relay(viewer_ep, hint));
      host = host_side.run(dial_relay(host_ep, hint));
    } else {
      auto accepted = std::async(std::launch::async, [&] { return host_side.run(accept(host_ep)); });
      viewer = viewer_side.run(dial(viewer_ep, host_ep->local_endpoint()));
      host = accepted.get();
    }
  }
  ~Link() {
    viewer_side.run(drop(std::move(viewer), std::move(viewer_ep)));
    host_side.run(drop(std::move(host), std::move(host_ep)));
  }
};


enum class Shape { Bidi, Frames };

// Bytes per second of one transfer of `shape` from viewer to host (bidi) or
// host to viewer (frames, as the video flows).
double transfer_rate(Link& link, Shape shape) {
  const auto start = std::chrono::steady_clock::now();
  std::size_t got = 0;
  if (shape == Shape::Bidi) {
    auto receiver = std::async(std::launch::async, [&] { return link.host_side.run(receive_bidi(link.host)); });
    link.viewer_side.run(send_on_bidi(link.viewer, kBidiBytes));
    got = receiver.get();
  } else {
    auto receiver = std::async(std::launch::async, [&] { return link.viewer_side.run(receive_frames(link.viewer, kFrames)); });
    link.host_side.run(send_frames(link.host, kFrames));
    got = receiver.get();
  }
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  return static_cast<double>(got) / took.count();
}

// The direct rate of each shape, measured once for the comparison counter.
double direct_reference(Shape shape) {
  static std::map<Shape, double> rates;
  if (!rates.contains(shape)) {
    Link link(false);
    rates[shape] = transfer_rate(link, shape);
  }
  return rates[shape];
}

void run_transfers(benchmark::State& state, bool relayed, Shape shape) {
  try {
    Link link(relayed);
    double total_rate = 0;
    for (auto _ : state) total_rate += transfer_rate(link, shape);
    const double rate = total_rate / static_cast<double>(state.iterations());
    const std::size_t per = shape == Shape::Bidi ? kBidiBytes : kFrames * kFrame;
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * per));
    state.counters["MB/s"] = rate / 1e6;
    if (relayed) state.counters["vs_direct"] = rate / direct_reference(shape);
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
  }
}

void BM_DirectBidiStream(benchmark::State& state) { run_transfers(state, false, Shape::Bidi); }
void BM_RelayBidiStream(benchmark::State& state) { run_transfers(state, true, Shape::Bidi); }
void BM_DirectUniFrames(benchmark::State& state) { run_transfers(state, false, Shape::Frames); }
void BM_RelayUniFrames(benchmark::State& state) { run_transfers(state, true, Shape::Frames); }

BENCHMARK(BM_DirectBidiStream)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_RelayBidiStream)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_DirectUniFrames)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_RelayUniFrames)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
