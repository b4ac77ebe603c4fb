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
//   BM_FfiReachDepartedWrongPassword/devices:N/kill_ms:T/relay:R  N devices
//       ask at once with a wrong password and are killed T ms after they
//       started; then another device connects once (relay:1: everyone through
//       the relay). present_ok, present_seconds.
//   BM_FfiReachDepartedDelayed/delay_ms:D/kill_ms:T  everyone through the
//       relay, and every datagram to and from the server and its relay held D
//       ms each way (plus up to D/10 more); one device asks with a wrong
//       password and is killed T ms after it started, which at 50 and 250 ms
//       (on a path of 1500-byte frames) falls after its request went out and
//       before its relay leg is in (at
//       0 ms no kill time does: it is answered within some 50 ms, and T only
//       sets the moment for the next); then another device connects once.
//       present_ok, present_seconds.
//   BM_FfiReachKilledWindow        a viewer in session is killed; fresh devices
//       ask every 3 s for 45 s, each awaited, each that gets in leaving 1 s
//       later. ended_seconds (the dead session's Ended, from the kill),
//       in_count, turned_away (refused), first_in_after_ended_seconds.
//   BM_FfiReachViewerQuitsLoaded/load:K  BM_FfiReachViewerQuits with K
//       busy-looping processes per core.
//   BM_FfiReachInterloper/delay_ms:D  a personal host; a paired viewer
//       connects and a device that is not paired connects D ms later.
//       paired_ok, paired_seconds, unpaired_in.
//   BM_FfiReachWrongPassword3      three devices ask at once with a wrong
//       password. lag_1..lag_3, lag_max: how long after each viewer had its
//       answer the host ended that attempt (its error event).
//   BM_FfiReachRelayBack/rearm:R   everyone through the relay; the host takes
//       viewer A's request and dials its relay hint while A is stopped, then
//       re-arms hosting (rearm:1), which gives the request back to the line;
//       A goes on. ok, seconds (A's connect call to its reply).
//   BM_FfiReachFlood/nets:N/relay:R  N networks of 10 devices ask for the PC
//       every 2 s and never dial; 15 s in, a viewer connects once.
//       present_ok, present_seconds, flood_requests, flood_refused.
//
// A figure the scenario never reached (nobody got in) is left out. The program
// loads libzelk_ffi.so by name and takes ZELK_RENDEZVOUS_BIN as the server, so
// another build's library and server are measured with
//   B=OTHER/build/release
//   LD_LIBRARY_PATH=$B/core/zelk-ffi ZELK_RENDEZVOUS_BIN=$B/server/zelk-rendezvous scripts/bench Reach
// (or by running build/release/bench/zelk-bench-ffi-reach MODE directly;
// bench/reach_rounds.py runs its scenarios in interleaved rounds on several
// builds and reports each round's figures and the medians).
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

void BM_FfiReachDepartedWrongPassword(benchmark::State& state) {
  const std::string args = "departed " + std::to_string(state.range(0)) + " --kill-after " +
                           std::to_string(state.range(1) / 1000.0) + " --wrong-password" +
                           (state.range(2) ? " --relay" : "");
  for (auto _ : state) {
    if (!run_reach(state, args, {"present_ok", "present_seconds"})) return;
  }
}
BENCHMARK(BM_FfiReachDepartedWrongPassword)
    ->ArgNames({"devices", "kill_ms", "relay"})
    ->ArgsProduct({{8}, {600, 4800}, {0, 1}})
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

void BM_FfiReachDepartedDelayed(benchmark::State& state) {
  const std::string args = "departed 1 --kill-after " + std::to_string(state.range(1) / 1000.0) +
                           " --wrong-password --relay --delay-ms " + std::to_string(state.range(0));
  for (auto _ : state) {
    if (!run_reach(state, args, {"present_ok", "present_seconds"})) return;
  }
}
BENCHMARK(BM_FfiReachDepartedDelayed)
    ->ArgNames({"delay_ms", "kill_ms"})
    ->Args({0, 600})
    ->Args({50, 600})
    ->Args({250, 3000})
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

void BM_FfiReachKilledWindow(benchmark::State& state) {
  for (auto _ : state) {
    if (!run_reach(state, "killed --window 45",
                   {"got_in", "in_count", "turned_away", "attempts", "ended_seconds", "first_success_seconds",
                    "first_in_after_ended_seconds"})) {
      return;
    }
  }
}
BENCHMARK(BM_FfiReachKilledWindow)->Iterations(1)->Unit(benchmark::kSecond);

void BM_FfiReachViewerQuitsLoaded(benchmark::State& state) {
  for (auto _ : state) {
    if (!run_reach(state, "viewer_quits --load " + std::to_string(state.range(0)),
                   {"shutdown_seconds", "host_ended_seconds", "next_in", "next_in_seconds", "next_tries"})) {
      return;
    }
  }
}
BENCHMARK(BM_FfiReachViewerQuitsLoaded)->ArgName("load")->Arg(1)->Iterations(1)->Unit(benchmark::kSecond);

void BM_FfiReachInterloper(benchmark::State& state) {
  for (auto _ : state) {
    if (!run_reach(state, "interloper --delay-ms " + std::to_string(state.range(0)),
                   {"paired_ok", "paired_seconds", "unpaired_in"})) {
      return;
    }
  }
}
BENCHMARK(BM_FfiReachInterloper)->ArgName("delay_ms")->Arg(0)->Arg(5)->Arg(20)->Arg(50)->Iterations(1)->Unit(
    benchmark::kSecond);

void BM_FfiReachWrongPassword3(benchmark::State& state) {
  for (auto _ : state) {
    if (!run_reach(state, "wrongpw3", {"lag_1", "lag_2", "lag_3", "lag_max", "answered", "host_ended_attempts"})) {
      return;
    }
  }
}
BENCHMARK(BM_FfiReachWrongPassword3)->Iterations(1)->Unit(benchmark::kSecond);

void BM_FfiReachRelayBack(benchmark::State& state) {
  for (auto _ : state) {
    if (!run_reach(state, state.range(0) ? "relayback" : "relayback --no-rearm",
                   {"ok", "seconds", "resume_to_reply_seconds", "rearm_to_reply_seconds"})) {
      return;
    }
  }
}
BENCHMARK(BM_FfiReachRelayBack)->ArgName("rearm")->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kSecond);

void BM_FfiReachFlood(benchmark::State& state) {
  const std::string args = "flood " + std::to_string(state.range(0)) + (state.range(1) ? " --relay" : "");
  for (auto _ : state) {
    if (!run_reach(state, args,
                   {"present_ok", "present_seconds", "flood_requests", "flood_ok", "flood_refused", "host_knocks"})) {
      return;
    }
  }
}
BENCHMARK(BM_FfiReachFlood)
    ->ArgNames({"nets", "relay"})
    ->ArgsProduct({{1, 2, 4}, {0, 1}})
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

}  // namespace

#endif  // ZELK_FFI_REACH_BIN
