// QUIC on loopback: throughput on one bidirectional stream and on many
// 200 KB unidirectional streams (each beside a plain TCP loopback transfer
// measured by this program, as the counter `vs_tcp`), the heap a connection
// keeps per finished unidirectional stream, and the handshake time.
//
// Each endpoint runs on its own io_context thread, as two engines would.

#include <malloc.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>
#include <asio/write.hpp>
#include <benchmark/benchmark.h>

#include "quic_bare_loop.hpp"
#include "quic_traffic.hpp"
#include "zelk/net/quic_endpoint.hpp"

namespace {

using namespace zelk::net;
using namespace zelk::bench;
using asio::ip::udp;


// Process CPU time (all threads), to compare efficiency when the machine is busy.
double cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Two rates for the same transfer: one per wall second and one per second of CPU across the whole
// process.
struct Rate {
  double wall = 0;  // bytes per second
  double cpu = 0;   // bytes per CPU second
};

// Plain TCP over loopback with the same 64 KB writes, for comparison.
Rate tcp_rate(std::size_t bytes) {
  // The receiver runs b on a thread started by std::async, and the sender runs a on the calling
  // thread. The timer starts after the receiver thread is launched, so the connect is inside the
  // measured span.
  Runner a, b;
  // Port 0 lets the kernel pick a free port, which local_endpoint reads back for the sender.
  asio::ip::tcp::acceptor acceptor(b.io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const auto addr = acceptor.local_endpoint();
  auto receiver = std::async(std::launch::async, [&] {
    return b.run([&]() -> asio::awaitable<std::size_t> {
      auto sock = co_await acceptor.async_accept(asio::use_awaitable);
      std::vector<std::uint8_t> buf(kChunk);
      std::size_t total = 0;
      for (;;) {
        auto [ec, n] = co_await sock.async_read_some(asio::buffer(buf), asio::experimental::as_tuple(asio::use_awaitable));
        total += n;
        // The count ends at the first read error, which is the end of stream after the sender's
        // shutdown; that read's n is added before the check.
        if (ec) co_return total;
      }
    }());
  });
  const auto start = std::chrono::steady_clock::now();
  const double cpu_start = cpu_seconds();
  a.run([&]() -> asio::awaitable<int> {
    asio::ip::tcp::socket sock(a.io);
    co_await sock.async_connect(addr, asio::use_awaitable);
    std::vector<std::uint8_t> chunk(kChunk, 0x5a);
    // Whole chunks are written while sent < bytes, so the amount written is the first multiple of
    // kChunk at or above bytes.
    for (std::size_t sent = 0; sent < bytes; sent += kChunk) {
      co_await asio::async_write(sock, asio::buffer(chunk), asio::use_awaitable);
    }
    // Shutting down the send side gives the receiver its end of stream, which ends its loop.
    sock.shutdown(asio::ip::tcp::socket::shutdown_send);
    co_return 0;
  }());
  receiver.get();
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  const double cpu = cpu_seconds() - cpu_start;
  return Rate{static_cast<double>(bytes) / took.count(), static_cast<double>(bytes) / cpu};
}

// Measured once per process, on the first call, over 1 GiB. The QUIC benchmarks call it before
// their timed loop so that this TCP run is not inside their measurement.
Rate tcp_reference() {
  static const Rate rate = tcp_rate(std::size_t{1} << 30);
  return rate;
}

// Wraps stats() in a coroutine so it can be passed to a side's run().
asio::awaitable<QuicEndpointStats> stats_of(std::shared_ptr<QuicEndpoint> ep) { co_return ep->stats(); }

// The rates are over the totals of every iteration, and the ratios divide by the cached TCP
// reference. GSO is taken from the client endpoint and GRO from the server, the sending and the
// receiving side.
void report(benchmark::State& state, LoopbackLink& link, std::size_t bytes, std::chrono::duration<double> took, double cpu) {
  const double rate = static_cast<double>(bytes) / took.count();
  const double per_cpu = static_cast<double>(bytes) / cpu;
  state.counters["gso"] = link.client_side.run(stats_of(link.client)).gso ? 1 : 0;
  state.counters["gro"] = link.server_side.run(stats_of(link.server)).gro ? 1 : 0;
  state.counters["MB/s"] = rate / 1e6;
  state.counters["tcp_MB/s"] = tcp_reference().wall / 1e6;
  state.counters["vs_tcp"] = rate / tcp_reference().wall;
  state.counters["MB/cpu_s"] = per_cpu / 1e6;
  state.counters["cpu_vs_tcp"] = per_cpu / tcp_reference().cpu;
}

void BM_TcpLoopback(benchmark::State& state) {
  for (auto _ : state) {
    const Rate rate = tcp_rate(std::size_t{1} << 30);
    state.counters["MB/s"] = rate.wall / 1e6;
    state.counters["MB/cpu_s"] = rate.cpu / 1e6;
  }
}
BENCHMARK(BM_TcpLoopback)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_QuicOneBidiStream(benchmark::State& state) {
  LoopbackLink link;
  link.connect();
  // 512 MiB per iteration, all on the link's one bidirectional stream.
  constexpr std::size_t kBytes = std::size_t{512} << 20;
  std::size_t moved = 0;
  std::chrono::duration<double> took{0};
  double cpu = 0;
  tcp_reference();
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    const double cpu_start = cpu_seconds();
    // The receiver is started on another thread before the sender runs, so both sides make
    // progress at once.
    auto received = std::async(std::launch::async, [&] { return link.server_side.run(receive_bidi(link.server_conn)); });
    link.client_side.run(send_on_bidi(link.client_conn, kBytes));
    moved += received.get();
    took += std::chrono::steady_clock::now() - start;
    cpu += cpu_seconds() - cpu_start;
  }
  report(state, link, moved, took, cpu);
}
BENCHMARK(BM_QuicOneBidiStream)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_QuicUniStreams200KB(benchmark::State& state) {
  LoopbackLink link;
  link.connect();
  constexpr int kFrames = 2560;  // 500 MiB
  std::size_t moved = 0;
  std::chrono::duration<double> took{0};
  double cpu = 0;
  tcp_reference();
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    const double cpu_start = cpu_seconds();
    auto received =
        std::async(std::launch::async, [&] { return link.server_side.run(receive_frames(link.server_conn, kFrames)); });
    // Each frame goes on its own unidirectional stream.
    link.client_side.run(send_frames(link.client_conn, kFrames, kFrame));
    moved += received.get();
    took += std::chrono::steady_clock::now() - start;
    cpu += cpu_seconds() - cpu_start;
  }
  report(state, link, moved, took, cpu);
}
BENCHMARK(BM_QuicUniStreams200KB)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// The bare ngtcp2 loop alone (for profiling the reference).
void BM_QuicBareLoop(benchmark::State& state) {
  constexpr std::size_t kBytes = std::size_t{512} << 20;
  double bytes = 0, wall = 0, cpu = 0;
  for (auto _ : state) {
    const BareResult r = bare_quic_transfer(kBytes);
    bytes += static_cast<double>(r.bytes);
    wall += r.seconds;
    cpu += r.cpu_seconds;
  }
  // Total bytes over total seconds, so a slow round weighs by its time rather than averaging the
  // per-round rates.
  state.counters["MB/s"] = bytes / wall / 1e6;
  state.counters["MB/cpu_s"] = bytes / cpu / 1e6;
}
BENCHMARK(BM_QuicBareLoop)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

asio::awaitable<QuicConnectionStats> conn_stats(std::shared_ptr<QuicConnection> conn) { co_return conn->stats(); }

// TCP, a bare ngtcp2 loop (the reference for what the library allows) and the
// QUIC layer moving bulk bytes over loopback in one run, their rounds
// interleaved so that a busy machine slows all three alike. Counters: rates in
// MB per wall second and per CPU second, and their ratios.
void BM_QuicBulkVsBare(benchmark::State& state) {
  constexpr std::size_t kTcpBytes = std::size_t{1} << 30;
  constexpr std::size_t kQuicBytes = std::size_t{512} << 20;
  // Each Total sums bytes, wall seconds and CPU seconds, and its rates are derived only from those
  // sums.
  struct Total {
    double bytes = 0, wall = 0, cpu = 0;
    double rate() const { return bytes / wall; }
    double per_cpu() const { return bytes / cpu; }
  } tcp, bare, ours;
  LoopbackLink link;
  link.connect();
  BareResult last_bare;
  for (auto _ : state) {
    const Rate t = tcp_rate(kTcpBytes);
    tcp.bytes += kTcpBytes;
    // Seconds are rebuilt from the rate: 1 GiB at 2e9 B/s adds about 0.537 s.
    tcp.wall += kTcpBytes / t.wall;
    tcp.cpu += kTcpBytes / t.cpu;

    last_bare = bare_quic_transfer(kQuicBytes);
    bare.bytes += static_cast<double>(last_bare.bytes);
    bare.wall += last_bare.seconds;
    bare.cpu += last_bare.cpu_seconds;

    const auto start = std::chrono::steady_clock::now();
    const double cpu_start = cpu_seconds();
    auto received = std::async(std::launch::async, [&] { return link.server_side.run(receive_bidi(link.server_conn)); });
    link.client_side.run(send_on_bidi(link.client_conn, kQuicBytes));
    ours.bytes += static_cast<double>(received.get());
    ours.wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ours.cpu += cpu_seconds() - cpu_start;
  }
  state.counters["tcp_MB/s"] = tcp.rate() / 1e6;
  state.counters["bare_MB/s"] = bare.rate() / 1e6;
  state.counters["ours_MB/s"] = ours.rate() / 1e6;
  state.counters["ours_over_bare"] = ours.rate() / bare.rate();
  state.counters["ours_over_tcp"] = ours.rate() / tcp.rate();
  state.counters["bare_over_tcp"] = bare.rate() / tcp.rate();
  state.counters["cpu_ours_over_bare"] = ours.per_cpu() / bare.per_cpu();
  state.counters["cpu_ours_over_tcp"] = ours.per_cpu() / tcp.per_cpu();
  // Only the last round's datagram size and GSO/GRO flags are reported.
  state.counters["bare_datagram"] = static_cast<double>(last_bare.datagram);
  state.counters["ours_datagram"] = static_cast<double>(link.client_side.run(conn_stats(link.client_conn)).datagram_size);
  state.counters["bare_gso_gro"] = last_bare.gso && last_bare.gro ? 1 : 0;
  const auto ep = link.client_side.run(stats_of(link.client));
  state.counters["ours_gso_gro"] = ep.gso && link.server_side.run(stats_of(link.server)).gro ? 1 : 0;
}
BENCHMARK(BM_QuicBulkVsBare)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// The pointer is taken by value and reset inside the coroutine, so the release happens within the
// side's run.
asio::awaitable<int> release(std::shared_ptr<QuicConnection> conn) {
  conn.reset();
  co_return 0;
}

void BM_QuicHandshake(benchmark::State& state) {
  LoopbackLink link;
  for (auto _ : state) {
    link.connect();
    // Only connect() is timed; dropping both connections happens with the clock paused.
    state.PauseTiming();
    link.client_side.run(release(std::move(link.client_conn)));
    link.server_side.run(release(std::move(link.server_conn)));
    state.ResumeTiming();
  }
}
BENCHMARK(BM_QuicHandshake)->Unit(benchmark::kMicrosecond)->Iterations(300)->UseRealTime();

// The heap one connection keeps after many finished unidirectional streams
// (one per video frame): it must not grow with the stream count.
void BM_QuicHeapPerFinishedUniStream(benchmark::State& state) {
  constexpr int kStreams = 100'000;
  for (auto _ : state) {
    LoopbackLink link;
    link.connect();
    // Trimming first lets the before figure start from a heap with its free memory given back.
    malloc_trim(0);
    // uordblks is the number of bytes in allocated heap blocks, so the difference is the heap the
    // connection kept.
    const auto before = mallinfo2().uordblks;
    auto received =
        std::async(std::launch::async, [&] { return link.server_side.run(receive_frames(link.server_conn, kStreams)); });
    link.client_side.run(send_frames(link.client_conn, kStreams, 16));
    received.get();
    const auto after = mallinfo2().uordblks;
    // The difference is taken as signed because the heap may shrink, which gives a negative value
    // per stream.
    state.counters["bytes_per_stream"] =
        static_cast<double>(static_cast<long long>(after) - static_cast<long long>(before)) / kStreams;
  }
}
BENCHMARK(BM_QuicHeapPerFinishedUniStream)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace
