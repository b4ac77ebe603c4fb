// How soon a host PC takes a viewer again after viewers went away, each way
// they go: the scenarios of zelk-bench-ffi-reach (bench/ffi_reach), a C program
// built from the C test's parts, where a zelk-rendezvous with its relay, a host
// PC and every viewer are processes of their own on loopback. Each benchmark
// runs one scenario once; the program's lines, the host's events among them,
// are shown on standard error as they come (standard output keeps the
// figures, so that --benchmark_format=json stays readable), and its figures
// become counters (seconds).
//
//   BM_FfiReachDeparted/devices:N  N devices ask to connect at once and are
//       killed 4.8 s later, their consent requests declined; right after,
//       another device connects once. present_ok (0: refused, the reply is
//       shown as present_reply), present_seconds (its connect call to the reply).
//   BM_FfiReachKilled              a viewer in session is killed; a fresh device
//       tries every 3 s until one is in or 120 s pass. got_in,
//       first_success_seconds (from the kill), attempts.
//   BM_FfiReachViewerQuits         a viewer in session shuts its library down
//       (zelkapp_shutdown) 0.3 s in. shutdown_seconds (the call), then from the
//       call: host_ended_seconds (the host's Ended), next_in_seconds (another
//       device in, trying again 1 s after each refusal), next_tries.
//   BM_FfiReachHostQuits           the host releases its app and shuts its
//       library down 0.3 s into a session. viewer_ended_seconds (until the
//       viewer's stream tells of the end), host_exit_seconds.
//
// A figure the scenario never reached (nobody got in) is left out. The program
// loads libzelk_ffi.so by name and takes ZELK_RENDEZVOUS_BIN as the server, so
// another build's library and server are measured with
//   B=OTHER/build/release
//   LD_LIBRARY_PATH=$B/core/zelk-ffi ZELK_RENDEZVOUS_BIN=$B/server/zelk-rendezvous scripts/bench Reach
// (or by running build/release/bench/zelk-bench-ffi-reach MODE directly).
#ifdef ZELK_FFI_REACH_BIN

#include <benchmark/benchmark.h>

#include <initializer_list>
#include <iostream>
#include <map>
#include <sstream>
#include <string>

#include "command_lines.hpp"

namespace {

// Runs one scenario; false (the benchmark skipped with an error) when the program failed.
bool run_reach(benchmark::State& state, const std::string& args, std::initializer_list<const char*> counters) {
  std::map<std::string, double> figures;
  const int status = zelk::bench::run_lines(std::string(ZELK_FFI_REACH_BIN) + " " + args + " 2>&1",
                                            [&](const std::string& text) {
                                              std::istringstream in(text);
                                              std::string name;
                                              double value = 0;
                                              if (in >> name >> value) figures[name] = value;
                                              std::cerr << "  " << text << std::endl;
                                            });
  if (status != 0) {
    state.SkipWithError("the scenario did not run (output above)");
    return false;
  }
  for (const char* name : counters) {
    if (figures.count(name)) state.counters[name] = figures[name];
  }
  return true;
}

void BM_FfiReachDeparted(benchmark::State& state) {
  for (auto _ : state) {
    if (!run_reach(state, "departed " + std::to_string(state.range(0)), {"present_ok", "present_seconds"})) return;
  }
}
BENCHMARK(BM_FfiReachDeparted)->ArgName("devices")->Arg(8)->Iterations(1)->Unit(benchmark::kSecond);

void BM_FfiReachKilled(benchmark::State& state) {
  for (auto _ : state) {
    if (!run_reach(state, "killed", {"got_in", "first_success_seconds", "attempts"})) return;
  }
}
BENCHMARK(BM_FfiReachKilled)->Iterations(1)->Unit(benchmark::kSecond);

void BM_FfiReachViewerQuits(benchmark::State& state) {
  for (auto _ : state) {
    if (!run_reach(state, "viewer_quits",
                   {"shutdown_seconds", "host_ended_seconds", "next_in", "next_in_seconds", "next_tries"})) {
      return;
    }
  }
}
BENCHMARK(BM_FfiReachViewerQuits)->Iterations(1)->Unit(benchmark::kSecond);

void BM_FfiReachHostQuits(benchmark::State& state) {
  for (auto _ : state) {
    if (!run_reach(state, "host_quits", {"viewer_ended", "viewer_ended_seconds", "host_exit_seconds"})) return;
  }
}
BENCHMARK(BM_FfiReachHostQuits)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

#endif  // ZELK_FFI_REACH_BIN
