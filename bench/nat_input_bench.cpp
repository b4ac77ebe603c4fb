// Input through the NAT lab (tests/nat): zelk-rendezvous beside the router,
// the host and the viewer as zelk-link-peer processes on PCs behind two NATs,
// each PC's uplink a bottleneck (tc tbf with a short queue), so the video the
// host sends and the file the viewer sends queue where users' traffic does.
// The host answers every key press with a chat line the moment the press
// reaches its input sink; the viewer presses a key every 100 ms, each once
// the answer to the one before came. All processes share the machine's
// steady clock, so a press, its arrival at the host's sink ("injection") and
// the answer's arrival at the viewer are timed on one clock.
//
//   BM_NatInputRoundTrip6Mbit/source:S/preset:P
//       both uplinks at 6 Mbit/s while the host shows a window dragged
//       across a 1080p desktop on Xvfb at the product's frame pace (source 0:
//       the X11 source) or the synthetic pattern (source 1, every pixel
//       changing every frame), the viewer having picked quality preset P.
//       Counters: rtt_ms and rtt_p99_ms (press → the viewer has the answer),
//       key_ms and key_p99_ms (press → injection), viewer_fps, load1. Goal:
//       the round trip ≤ 50 ms.
//   BM_NatKeyPressBesideFile20Mbit
//       both uplinks at 20 Mbit/s, the synthetic screen; sessions without a
//       file (A) and sessions sending a 1 GiB file to the host (B), in
//       interleaved rounds (A B, B A, ...): B presses only while the file is
//       going, and its session ends long before the file could arrive.
//       Counters: idle_ms and file_ms (the median press → injection of all A
//       and all B presses; _p99_ms their 99th percentiles), diff_ms (the
//       median of the rounds' B − A medians) with its spread
//       diff_ms_p25/_p75/_min/_max, file_mbit_s (the rate the file went at,
//       median of the B sessions), load1. Goal: diff_ms ≤ 10.
//
// Both need root (network namespaces), ip, nft and tc's tbf, and source 0
// Xvfb; each skips with the reason otherwise. Rounds: ZELK_BENCH_NAT_ROUNDS
// (3 for the round trip, 5 pairs beside the file); the peers' logs (and
// their timed lines, in viewer.out and host.out) go to the folder
// ZELK_BENCH_NAT_LOGS when set.
//
//   build/release/bench/zelk_bench --benchmark_filter='BM_NatInputRoundTrip6Mbit|BM_NatKeyPressBesideFile20Mbit'

#include <benchmark/benchmark.h>

#ifdef ZELK_NAT_PEER_BIN

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "interleaved_rounds.hpp"
#include "nat_lab.hpp"
#include "ns_process.hpp"

// Xlib last: its macros clash with the headers above.
#include "x11_desktop.hpp"

namespace {

using namespace std::chrono_literals;
using zelk::nat_testing::Impairment;
using zelk::nat_testing::Mapping;
using zelk::nat_testing::NatLab;
using zelk::nat_testing::NsProcess;

constexpr auto kStartLimit = 30s;
constexpr auto kLinkLimit = 90s;
constexpr int kPressEveryMs = 100;
constexpr std::uint64_t kFileBytes = std::uint64_t{1} << 30;

int rounds_or(int fallback) {
  const char* v = std::getenv("ZELK_BENCH_NAT_ROUNDS");
  return v && std::atoi(v) > 0 ? std::atoi(v) : fallback;
}

// The children log at warn level (debug with ZELK_BENCH_NAT_LOGS) and take
// no path switches from the developer's shell.
std::map<std::string, std::string> child_env() {
  return {{"ZELK_LOG", std::getenv("ZELK_BENCH_NAT_LOGS") ? "debug" : "warn"},
          {"ZELK_PEER_PATH", ""},
          {"ZELK_E2E_BREAK_PUBLIC", ""}};
}

std::string field(const std::string& line, const std::string& key) {
  const auto at = line.find(key + "=");
  if (at == std::string::npos || (at > 0 && line[at - 1] != ' ')) return "";
  const auto start = at + key.size() + 1;
  return line.substr(start, line.find(' ', start) - start);
}

// "<word> <keycode> <ns>" lines of one kind, in order.
struct Stamp {
  unsigned keycode = 0;
  std::int64_t ns = 0;
};
std::vector<Stamp> stamps(const std::string& output, const std::string& word) {
  std::vector<Stamp> out;
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    std::string w;
    Stamp s;
    if (words >> w >> s.keycode >> s.ns && w == word) out.push_back(s);
  }
  return out;
}

double percentile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(q * static_cast<double>(v.size() - 1) + 0.5)];
}

// What one viewer session measured, in milliseconds.
struct SessionTimes {
  std::vector<double> round_trips;  // press → the answer at the viewer
  std::vector<double> injections;   // press → the host's sink
  double fps = 0;
  double file_mbit = 0;  // how fast the file went, when one was sent
};

// The lab with the server and a serving host up; viewers come one session
// at a time. Any failure leaves `error` set.
class InputLab {
 public:
  InputLab(const Impairment& impairment, int sessions, const std::string& display) {
    if (auto why = NatLab::unavailable()) {
      error = *why;
      return;
    }
    if (auto why = NatLab::cannot_apply(impairment)) {
      error = *why;
      return;
    }
    char dir_template[] = "/tmp/zelk-natbench-XXXXXX";
    if (!::mkdtemp(dir_template)) {
      error = "no temporary folder";
      return;
    }
    dir_ = dir_template;
    logs_ = std::getenv("ZELK_BENCH_NAT_LOGS") ? std::filesystem::path(std::getenv("ZELK_BENCH_NAT_LOGS")) : dir_;
    std::filesystem::create_directories(logs_);
    for (const char* sub : {"server", "host/tmp", "viewer/tmp"}) std::filesystem::create_directories(dir_ / sub);
    try {
      lab_.emplace();
      const auto host_site = lab_->add_site(1, Mapping::Preserving);
      const auto viewer_site = lab_->add_site(2, Mapping::Preserving);
      host_ns_ = lab_->add_pc(host_site, 2);
      viewer_ns_ = lab_->add_pc(viewer_site, 3);
      for (const auto& pc : {host_ns_, viewer_ns_}) lab_->impair(pc, impairment);
    } catch (const std::exception& e) {
      error = std::string("the lab could not be built: ") + e.what();
      return;
    }
    const std::string ip = NatLab::kServerIp;
    server_.emplace(lab_->server(),
                    std::vector<std::string>{ZELK_NAT_RENDEZVOUS_BIN, "--listen", ip + ":0", "--relay-listen",
                                             ip + ":0", "--data", (dir_ / "server").string()},
                    logs_ / "server.log", child_env());
    const auto listening = server_->line_starting("zelk-rendezvous listening ", kStartLimit);
    if (!listening) {
      error = "the server did not start";
      return;
    }
    rendezvous_ = field(*listening, "rendezvous");
    std::vector<std::string> argv = {ZELK_NAT_PEER_BIN, "host", "--rendezvous", rendezvous_, "--data",
                                     (dir_ / "host").string(), "--serve", std::to_string(sessions)};
    if (!display.empty()) argv.insert(argv.end(), {"--display", display});
    host_.emplace(host_ns_, std::move(argv), logs_ / "host.log", child_env());
    const auto registered = host_->line_starting("registered ", kStartLimit);
    if (!registered) {
      error = "the host did not register: " + host_->output();
      return;
    }
    host_id_ = registered->substr(std::string("registered ").size());
  }

  ~InputLab() {
    viewer_.reset();
    host_.reset();
    server_.reset();
    lab_.reset();
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }

  const std::filesystem::path& dir() const { return dir_; }

  // One viewer session of `seconds` with quality `preset` (0: none), sending
  // `file` when given; nullopt with `error` set when it failed.
  std::optional<SessionTimes> session(int seconds, int preset, const std::string& file) {
    std::vector<std::string> argv = {ZELK_NAT_PEER_BIN,   "viewer",     "--rendezvous", rendezvous_,
                                     "--data",            (dir_ / "viewer").string(), "--target", host_id_,
                                     "--session",         std::to_string(seconds),    "--presses-every",
                                     std::to_string(kPressEveryMs)};
    if (preset != 0) argv.insert(argv.end(), {"--quality", std::to_string(preset)});
    if (!file.empty()) argv.insert(argv.end(), {"--send-file", file});
    viewer_.emplace(viewer_ns_, std::move(argv), logs_ / "viewer.log", child_env());
    const auto limit = kLinkLimit + std::chrono::seconds(seconds);
    std::optional<std::string> done;
    for (auto until = std::chrono::steady_clock::now() + limit; !done;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      auto line = viewer_->next_line(std::max(left, 0ms));
      if (!line) break;
      if (line->starts_with("session ") || line->starts_with("failed:")) done = line;
    }
    const std::string viewer_out = viewer_->output();
    viewer_->wait(10s);
    viewer_.reset();
    ++served_;
    // The host has noted every injection by the time it counts the session.
    if (!host_->line_starting("served " + std::to_string(served_), 30s)) {
      error = "the host did not end session " + std::to_string(served_) + ": " + host_->output();
      return std::nullopt;
    }
    if (!done || !done->starts_with("session ")) {
      error = "the viewer's session failed: " + done.value_or("(no outcome)");
      return std::nullopt;
    }
    if (!file.empty() && viewer_out.find("file finished") != std::string::npos) {
      error = "the file arrived whole while keys were pressed: the session is too long to time it going";
      return std::nullopt;
    }
    const std::string host_out = host_->output().substr(host_seen_);
    host_seen_ = host_->output().size();
    if (std::getenv("ZELK_BENCH_NAT_LOGS")) {
      std::ofstream(logs_ / "viewer.out", std::ios::app) << viewer_out;
      std::ofstream(logs_ / "host.out", std::ios::app) << host_out;
    }

    SessionTimes times;
    const auto pressed = stamps(viewer_out, "pressed");
    const auto echoed = stamps(viewer_out, "echoed");
    const auto injected = stamps(host_out, "injected");
    // Presses go one at a time on one stream: the nth injection is the nth
    // press, and an answer belongs to the latest press before it.
    for (std::size_t i = 0; i < std::min(pressed.size(), injected.size()); ++i) {
      if (pressed[i].keycode != injected[i].keycode) {
        error = "the host's injections do not follow the presses";
        return std::nullopt;
      }
      times.injections.push_back(static_cast<double>(injected[i].ns - pressed[i].ns) / 1e6);
    }
    for (const Stamp& answer : echoed) {
      auto press = std::find_if(pressed.rbegin(), pressed.rend(), [&](const Stamp& p) { return p.ns <= answer.ns; });
      if (press != pressed.rend() && press->keycode == answer.keycode) {
        times.round_trips.push_back(static_cast<double>(answer.ns - press->ns) / 1e6);
      }
    }
    times.fps = static_cast<double>(std::stoull("0" + field(*done, "frames"))) / seconds;
    if (const auto at = viewer_out.find("file sent "); at != std::string::npos) {
      std::istringstream words(viewer_out.substr(at + 10));
      double bytes = 0, ms = 0;
      if (words >> bytes >> ms && ms > 0) times.file_mbit = bytes * 8 / ms / 1000;
    }
    if (times.injections.size() < 10) {
      error = "only " + std::to_string(times.injections.size()) + " key presses reached the host";
      return std::nullopt;
    }
    return times;
  }

  std::string error;

 private:
  std::filesystem::path dir_, logs_;
  std::optional<NatLab> lab_;
  std::string host_ns_, viewer_ns_;
  std::optional<NsProcess> server_, host_, viewer_;
  std::string rendezvous_, host_id_;
  int served_ = 0;
  std::size_t host_seen_ = 0;
};

void BM_NatInputRoundTrip6Mbit(benchmark::State& state) {
  const bool x11 = state.range(0) == 0;
  const int preset = static_cast<int>(state.range(1));
  const int rounds = rounds_or(3);
  constexpr int kSeconds = 15;
  std::optional<zelk::bench::Screen> screen;
  std::optional<zelk::bench::Animator> animator;
  if (x11) {
    screen = zelk::bench::start_screen(state);
    if (!screen) return;
    // The product's frame pace.
    animator.emplace(screen->server->display(), screen->desktop->dragged(), 33ms);
  }
  InputLab lab({.rate_kbit = 6000}, rounds, x11 ? screen->server->display() : "");
  if (!lab.error.empty()) {
    state.SkipWithError(lab.error.c_str());
    return;
  }
  std::vector<double> rtt, key, fps;
  for (auto _ : state) {
    for (int r = 0; r < rounds; ++r) {
      auto times = lab.session(kSeconds, preset, "");
      if (!times) {
        state.SkipWithError(lab.error.c_str());
        return;
      }
      rtt.insert(rtt.end(), times->round_trips.begin(), times->round_trips.end());
      key.insert(key.end(), times->injections.begin(), times->injections.end());
      fps.push_back(times->fps);
    }
    state.SetIterationTime(percentile(rtt, 0.5) / 1000);
  }
  state.counters["rtt_ms"] = percentile(rtt, 0.5);
  state.counters["rtt_p99_ms"] = percentile(rtt, 0.99);
  state.counters["rtt_max_ms"] = percentile(rtt, 1);
  state.counters["key_ms"] = percentile(key, 0.5);
  state.counters["key_p99_ms"] = percentile(key, 0.99);
  state.counters["presses"] = static_cast<double>(key.size());
  state.counters["answered"] = static_cast<double>(rtt.size());
  state.counters["viewer_fps"] = percentile(fps, 0.5);
  double load[1] = {0};
  if (getloadavg(load, 1) == 1) state.counters["load1"] = load[0];
}
BENCHMARK(BM_NatInputRoundTrip6Mbit)
    ->Args({0, 3})
    ->Args({1, 3})
    ->ArgNames({"source", "preset"})
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(1);

void BM_NatKeyPressBesideFile20Mbit(benchmark::State& state) {
  const int rounds = rounds_or(5);
  constexpr int kSeconds = 10;
  InputLab lab({.rate_kbit = 20000}, 2 * rounds, "");
  if (!lab.error.empty()) {
    state.SkipWithError(lab.error.c_str());
    return;
  }
  // The file's bytes hardly matter to the link (nothing is compressed); a
  // sparse file costs no disk.
  const std::string file = (lab.dir() / "one-gib.bin").string();
  {
    std::ofstream make(file, std::ios::binary);
    make.seekp(static_cast<std::streamoff>(kFileBytes - 1));
    make.put('\1');
  }
  std::vector<double> idle, with_file, diffs, file_mbit;
  for (auto _ : state) {
    for (int r = 0; r < rounds; ++r) {
      double median[2] = {0, 0};
      for (int k = 0; k < 2; ++k) {
        const bool file_round = (k == 1) != (r % 2 == 1);
        auto times = lab.session(kSeconds, 0, file_round ? file : "");
        if (!times) {
          state.SkipWithError(lab.error.c_str());
          return;
        }
        auto& all = file_round ? with_file : idle;
        all.insert(all.end(), times->injections.begin(), times->injections.end());
        median[file_round] = percentile(times->injections, 0.5);
        if (file_round) file_mbit.push_back(times->file_mbit);
      }
      diffs.push_back(median[1] - median[0]);
    }
    state.SetIterationTime(percentile(with_file, 0.5) / 1000);
  }
  state.counters["idle_ms"] = percentile(idle, 0.5);
  state.counters["idle_p99_ms"] = percentile(idle, 0.99);
  state.counters["file_ms"] = percentile(with_file, 0.5);
  state.counters["file_p99_ms"] = percentile(with_file, 0.99);
  state.counters["file_mbit_s"] = percentile(file_mbit, 0.5);
  zelk::bench::report_ratio(state, "diff_ms", diffs);
}
BENCHMARK(BM_NatKeyPressBesideFile20Mbit)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);

}  // namespace

#endif  // ZELK_NAT_PEER_BIN
