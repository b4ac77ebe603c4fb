// The memory a process keeps once its sessions have ended: resident sizes
// (VmRSS of /proc/<pid>/status) before the first session and after the last,
// each program measured as a process of its own, so that nothing of this
// benchmark's own allocations counts.
//
//   BM_FfiSessionMemory/cycles:N   a C program that loads libzelk_ffi.so
//       (zelk-bench-ffi-sessions, built from the C test's parts) runs N
//       sessions on one application handle against a host PC in another
//       process, through a real zelk-rendezvous on loopback: connect, the
//       first frame, disconnect. Counters: rss_start_mb, rss_end_mb (the
//       caller), arenas_start/arenas_end (glibc's malloc heaps), threads_*,
//       fds_*, host_rss_*_mb (the host process), s_per_session.
//   BM_AppHostSessionMemory        zelkapp, the desktop application, hosts on
//       an Xvfb display of 1920x1080 where a window is dragged about; a
//       personal viewer (the same C program) in another process pairs, then
//       holds 12 sessions of 8 s each, one after the other. Counters:
//       rss_start_mb (the host idle before), rss_peak_mb (highest after a
//       session), rss_idle_mb (10 s after the last session ended), and
//       threads_* and arenas_* (glibc's malloc heaps, from its memory map)
//       before and after.
//
// The allocator runs as the programs ship: zelkapp bounds its arenas in main,
// the C program leaves glibc's defaults. For comparison, a run under
//   MALLOC_ARENA_MAX=1 scripts/bench FfiSessionMemory
// bounds the C program's arenas too (it inherits the variable). Before and
// after a change, build the other tree's benchmarks too and run
//   build/release/bench/zelk_bench --benchmark_filter=SessionMemory
// in each (one process at a time: the application's displays are :91 and :92).
#ifdef ZELK_FFI_SESSIONS_BIN

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include <sys/types.h>

#include "command_lines.hpp"
#include "proc_status.hpp"

namespace {

using namespace std::chrono_literals;
using zelk::bench::run_lines;

double rss_mb(pid_t pid) { return zelk::bench::proc_status_field(pid, "VmRSS") / 1024.0; }

// glibc's malloc arenas of a process: the main one, and one heap of 64 MiB
// reserved at a 64 MiB boundary for each other (anonymous, read-write at its start).
int malloc_arenas(pid_t pid) {
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  int heaps = 0;
  for (std::string line; std::getline(maps, line);) {
    std::istringstream in(line);
    std::string range, perms, offset, device, path;
    unsigned long inode = 1;
    in >> range >> perms >> offset >> device >> inode >> path;
    const unsigned long long start = std::stoull(range.substr(0, range.find('-')), nullptr, 16);
    heaps += inode == 0 && path.empty() && perms == "rw-p" && start % (64ull << 20) == 0;
  }
  return 1 + heaps;
}

void BM_FfiSessionMemory(benchmark::State& state) {
  const long cycles = state.range(0);
  std::map<std::string, double> figures;
  for (auto _ : state) {
    const int status = run_lines(std::string(ZELK_FFI_SESSIONS_BIN) + " cycles " + std::to_string(cycles) + " 2>&1",
                                 [&](const std::string& text) {
                                   std::istringstream in(text);
                                   std::string name;
                                   double value = 0;
                                   if (in >> name >> value && name != "rss_kb_at") figures[name] = value;
                                   std::cerr << "  " << text << std::endl;
                                 });
    if (status != 0 || !figures.count("rss_end_kb")) return state.SkipWithError("the C caller failed (output above)");
  }
  for (const char* kb : {"rss_start_kb", "rss_end_kb", "host_rss_start_kb", "host_rss_end_kb"}) {
    std::string name(kb);
    state.counters[name.substr(0, name.size() - 3) + "_mb"] = figures[kb] / 1024.0;
  }
  for (const char* count : {"arenas_start", "arenas_end", "threads_start", "threads_end", "fds_start", "fds_end"}) {
    state.counters[count] = figures[count];
  }
  state.counters["s_per_session"] = figures["seconds"] / static_cast<double>(cycles);
}
BENCHMARK(BM_FfiSessionMemory)->ArgName("cycles")->Arg(1000)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

#ifdef ZELKAPP_BIN

#include <regex>

#include "app_driver.hpp"
#include "x11_desktop.hpp"  // last: Xlib's macros

namespace {

void BM_AppHostSessionMemory(benchmark::State& state) {
  constexpr int kSessions = 12, kSeconds = 8;
  for (auto _ : state) {
    auto started = zelk::e2e::AppDriver::start(ZELK_APP_BENCH_ARTIFACTS, zelk::bench::kW, zelk::bench::kH);
    if (!started) return state.SkipWithError(started.error().c_str());
    zelk::e2e::AppDriver& app = **started;
    if (auto error = app.hostShowsPairingCode(); !error.empty()) return state.SkipWithError(error.c_str());
    const pid_t host = app.host().app->pid();
    std::this_thread::sleep_for(5s);  // registered, showing its code: the host before any session
    const double start = rss_mb(host);
    const double threads_start = zelk::bench::proc_status_field(host, "Threads");
    const int arenas_start = malloc_arenas(host);

    zelk::bench::Desktop desktop(app.host().screen->name());
    if (!desktop.ok()) return state.SkipWithError("cannot open the host's display");
    auto animator = std::make_unique<zelk::bench::Animator>(app.host().screen->name(), desktop.dragged(), 16ms);
    const auto digits = [](const std::string& s) { return std::regex_replace(s, std::regex("\\D"), ""); };
    const std::string command = std::string(ZELK_FFI_SESSIONS_BIN) + " view " + app.rendezvous() + " " +
                                digits(app.hostId()) + " " + digits(app.code()) + " " + app.password() + " " +
                                std::to_string(kSessions) + " " + std::to_string(kSeconds) + " 2>&1";
    double peak = 0;
    int sessions = 0;
    const int status = run_lines(command, [&](const std::string& text) {
      if (text.rfind("session ", 0) == 0) ++sessions;
      const double now = rss_mb(host);
      peak = std::max(peak, now);
      std::cerr << "  " << text << " (host " << now << " MB)" << std::endl;
    });
    animator.reset();
    if (status != 0 || sessions != kSessions) return state.SkipWithError("the viewer failed (output above)");
    std::this_thread::sleep_for(10s);
    state.counters["rss_start_mb"] = start;
    state.counters["rss_peak_mb"] = peak;
    state.counters["rss_idle_mb"] = rss_mb(host);
    state.counters["threads_start"] = threads_start;
    state.counters["threads_idle"] = zelk::bench::proc_status_field(host, "Threads");
    state.counters["arenas_start"] = arenas_start;
    state.counters["arenas_idle"] = malloc_arenas(host);
  }
}
BENCHMARK(BM_AppHostSessionMemory)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

#endif  // ZELKAPP_BIN

#endif  // ZELK_FFI_SESSIONS_BIN
