// Whole sessions between two engines on this machine, through the real
// zelk-rendezvous process (found beside this program's build, or through
// $ZELK_RENDEZVOUS_BIN):
//
//   BM_ConnectToFirstFrame   a viewer's connect call until its first decoded
//                            video frame (synthetic source, passthrough codec,
//                            no-op input sink); the link must be direct-lan.
//                            Counters: median, min and max in milliseconds.
//   BM_SustainedFrames1080p  video events a viewer receives per second from a
//                            1920x1080 passthrough session, over a fixed
//                            window, at the product's frame interval (33 ms)
//                            and with the pacing taken away (1 ms).
//   BM_FileTransfer1GiB      one 1 GiB file sent by the viewer to the host
//                            through the session, beside scp of the same file
//                            to a private sshd on loopback. Counters: both
//                            rates in MB/s (10^6 bytes), their ratio
//                            (ours_over_scp), and the time the engine spent
//                            hashing before the first byte left. With video
//                            (the synthetic source, passthrough) also the
//                            video's MB/s meanwhile and the file's share of
//                            the link: its rate against the rate it had alone
//                            (file_share). The sshd part needs root; without
//                            it the benchmark reports the engine alone.
//
// The host and the viewer engines run on two separate engine runtimes (as a
// viewer application and a hosting agent would); a pump task per event
// stream counts what arrives and wakes the benchmark thread, which only waits.
//
// Large files go to a temporary folder under $ZELK_BENCH_TMP (else $TMPDIR,
// else /tmp) and are deleted when the benchmark ends. For diagnosis:
// $ZELK_BENCH_FILE_MIB sends a smaller file, $ZELK_BENCH_RECV_WINDOW_MIB
// gives both engines a larger connection receive window.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <expected>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/use_future.hpp>
#include <benchmark/benchmark.h>

#include "interleaved_rounds.hpp"
#include "quic_traffic.hpp"
#include "rendezvous_process.hpp"
#include "zelk/base/log.hpp"
#include "zelk/capture/capture_source.hpp"
#include "zelk/core/engine.hpp"
#include "zelk/core/engine_error.hpp"
#include "zelk/core/engine_runtime.hpp"
#include "zelk/core/hosting_handle.hpp"
#include "zelk/core/host_options.hpp"
#include "host/media_selection.hpp"
#include "zelk/core/session_event.hpp"
#include "zelk/core/viewer.hpp"
#include "zelk/files/testing/scratch_dir.hpp"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using namespace zelk::core;
using Clock = std::chrono::steady_clock;
using zelk::rendezvous::testing::RendezvousOptions;
using zelk::rendezvous::testing::RendezvousProcess;

constexpr std::string_view kPassword = "483920";

void quiet_logs() {
  // The engines' INFO lines would drown the figures; ZELK_LOG still wins.
  if (!std::getenv("ZELK_LOG")) zelk::log::set_filter("warn");
}

std::unique_ptr<RendezvousProcess> start_server() {
  RendezvousOptions o;
  o.log_filter = "warn";
  return std::make_unique<RendezvousProcess>(o);
}

std::filesystem::path scratch_base() {
  for (const char* var : {"ZELK_BENCH_TMP", "TMPDIR"}) {
    if (const char* v = std::getenv(var); v && *v) return v;
  }
  return "/tmp";
}

// A private temporary folder under scratch_base(), removed with everything in it.
class TempDir : public zelk::files::testing::ScratchDir {
 public:
  explicit TempDir(std::string_view prefix = "zelk-bench") : ScratchDir(prefix, scratch_base()) {}
};

template <class T>
T await_on(const asio::any_io_executor& ex, asio::awaitable<T> aw, std::chrono::seconds limit = 60s) {
  auto fut = asio::co_spawn(ex, std::move(aw), asio::use_future);
  if (fut.wait_for(limit) != std::future_status::ready) throw std::runtime_error("an engine operation timed out");
  return fut.get();
}

EnvLookup env_of(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

// The runtimes of the hosting side and of the viewing side, built on first
// use and never destroyed, like the process-wide runtime: work an engine left
// on the blocking pool may still complete onto them after the engine is gone.
EngineRuntime& runtime_of(Role role) {
  static EngineRuntime* host = new EngineRuntime(2);
  static EngineRuntime* viewer = new EngineRuntime(2);
  return role == Role::Viewer ? *viewer : *host;
}

// The transport settings of the benchmark's engines: the engine's own, with
// $ZELK_BENCH_RECV_WINDOW_MIB as the connection receive window when set. The
// QUIC layer's own rate is measured with the same.
zelk::net::TransportProfile bench_transport() {
  zelk::net::TransportProfile profile;
  if (const char* v = std::getenv("ZELK_BENCH_RECV_WINDOW_MIB"); v && *v) {
    profile.receive_window = std::uint64_t(std::strtoul(v, nullptr, 10)) << 20;
  }
  return profile;
}

// One engine with its own folder and environment, on this machine's real
// interfaces (so that the two engines find each other on the LAN path).
struct Device {
  TempDir dir;
  EngineRuntime& runtime;
  EnvLookup env;
  std::shared_ptr<Engine> engine;

  Device(const RendezvousProcess& server, Role role, std::string name) : runtime(runtime_of(role)) {
    std::filesystem::create_directories(dir / "tmp");
    env = env_of({{"HOME", dir.path().string()},
                  {"TMPDIR", (dir / "tmp").string()},
                  {"ZELK_CAPTURE_SOURCE", "mock"},
                  {"ZELK_VIDEO_CODEC", "passthrough"},
                  {"ZELK_INPUT_SINK", "noop"}});
    EngineConfig c;
    c.rendezvous_host = "localhost";
    c.display_name = std::move(name);
    c.data_dir = dir.path();
    c.rendezvous_socket_addr = server.rendezvous_address();
    c.role = role;
    c.env = env;
    c.tuning.transport = bench_transport();
    auto started = await_on(runtime.executor(), start_engine(std::move(c)));
    if (!started) throw std::runtime_error("engine did not start: " + started.error().message());
    engine = *started;
  }
  ~Device() { engine.reset(); }
};

// What one event stream delivered so far, for the benchmark thread to wait on.
struct Tally {
  std::mutex mu;
  std::condition_variable cv;
  std::uint64_t frames = 0;
  std::uint32_t last_width = 0, last_height = 0;
  std::optional<Clock::time_point> first_frame;
  std::optional<Clock::time_point> first_progress;  // an outgoing transfer's first FileProgress
  std::uint64_t pixel_bytes_at_first_progress = 0;
  std::uint64_t pixel_bytes = 0;  // of every video frame so far
  std::uint64_t progress_events = 0;
  std::uint64_t bytes = 0;  // of the latest FileProgress
  std::optional<Clock::time_point> all_received;  // an incoming transfer's last byte written
  std::vector<event::FileDone> done;
  std::vector<event::FileFailed> failed;
  int ended = 0;
  std::vector<std::string> errors;
  bool closed = false;

  void record(SessionEvent& e) {
    if (auto* v = std::get_if<event::VideoFrame>(&e)) {
      if (!first_frame) first_frame = Clock::now();
      ++frames;
      pixel_bytes += std::uint64_t{v->frame.width} * v->frame.height * 4;
      last_width = v->frame.width;
      last_height = v->frame.height;
    } else if (auto* p = std::get_if<event::FileProgress>(&e)) {
      if (p->direction == TransferDirection::Outgoing && !first_progress) {
        first_progress = Clock::now();
        pixel_bytes_at_first_progress = pixel_bytes;
      }
      if (p->direction == TransferDirection::Incoming && p->bytes == p->total) all_received = Clock::now();
      ++progress_events;
      bytes = p->bytes;
    } else if (auto* d = std::get_if<event::FileDone>(&e)) {
      done.push_back(std::move(*d));
    } else if (auto* f = std::get_if<event::FileFailed>(&e)) {
      failed.push_back(std::move(*f));
    } else if (std::holds_alternative<event::Ended>(e)) {
      ++ended;
    } else if (auto* err = std::get_if<event::Error>(&e)) {
      errors.push_back(err->text);
    }
  }

  // True when `pred` (called under the lock) held within `limit`.
  template <class Pred>
  bool wait(Pred pred, std::chrono::milliseconds limit) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, limit, [&] { return pred(); });
  }
};

asio::awaitable<void> pump(EventReceiver events, std::shared_ptr<Tally> tally) {
  for (;;) {
    std::optional<SessionEvent> e = co_await events.recv();
    {
      std::lock_guard lock(tally->mu);
      if (e) tally->record(*e);
      else tally->closed = true;
    }
    tally->cv.notify_all();
    if (!e) co_return;
  }
}

std::shared_ptr<Tally> start_pump(const asio::any_io_executor& ex, EventReceiver events) {
  auto tally = std::make_shared<Tally>();
  asio::co_spawn(ex, pump(std::move(events), tally), asio::detached);
  return tally;
}

// A host hosting (no consent, a session password) and a viewer, both
// registered with the server.
struct Pair {
  std::unique_ptr<RendezvousProcess> server = start_server();
  Device host{*server, Role::Host, "bench host"};
  Device viewer{*server, Role::Viewer, "bench viewer"};
  HostingHandle run;
  std::shared_ptr<Tally> host_tally;

  explicit Pair(const std::function<void(HostOptions&, const EnvLookup&)>& adjust = {}) {
    mark_hosting(*host.engine, false);
    HostOptions options;
    options.media = media_from_env(host.env);
    if (adjust) adjust(options, host.env);
    run = start_hosting_run(host.engine, std::string(kPassword), std::move(options));
    host_tally = start_pump(host.runtime.executor(), std::move(*run.take_events()));
  }
  ~Pair() { run.stop(); }
};

asio::awaitable<zelk::Result<std::shared_ptr<ViewerSession>>> connecting(std::shared_ptr<Engine> viewer,
                                                                          std::string host_id) {
  co_return co_await zelk::core::connect(std::move(viewer), std::move(host_id), std::string(kPassword));
}

asio::awaitable<std::string> command_text(std::shared_ptr<ViewerSession> s, SessionCommand c) {
  auto r = co_await s->run(std::move(c));
  co_return r ? std::string() : r.error().message();
}

// A viewer session with its events pumped.
struct Session {
  std::shared_ptr<ViewerSession> session;
  std::shared_ptr<Tally> tally;
  LinkPath path = LinkPath::Direct;
};

Session open_session(Pair& p) {
  auto r = await_on(p.viewer.engine->executor(), connecting(p.viewer.engine, p.host.engine->device_id()), 120s);
  if (!r) throw std::runtime_error("connect failed: " + r.error().message());
  Session s;
  s.session = *r;
  s.path = s.session->link_path();
  s.tally = start_pump(p.viewer.runtime.executor(), std::move(*s.session->take_events()));
  return s;
}

void close_session(Pair& p, Session& s) {
  int ended_before;
  {
    std::lock_guard lock(p.host_tally->mu);
    ended_before = p.host_tally->ended;
  }
  await_on(p.viewer.engine->executor(), command_text(s.session, command::Disconnect{}), 20s);
  s.session.reset();
  // The host takes the next connection only once this session is over.
  if (!p.host_tally->wait([&] { return p.host_tally->ended > ended_before; }, 20s)) {
    throw std::runtime_error("the host never ended the session");
  }
}

void require_lan(const Session& s) {
  if (s.path != LinkPath::DirectLan) {
    throw std::runtime_error("the link took the path " + std::string(to_string(s.path)) +
                             ", not direct-lan (this machine needs an address besides loopback)");
  }
}

// The Error events either side raised, for a failure's message.
std::string errors_of(Pair& p, const Session& s) {
  std::string out;
  for (Tally* t : {p.host_tally.get(), s.tally.get()}) {
    std::lock_guard lock(t->mu);
    for (const auto& e : t->errors) out += (out.empty() ? "; errors: " : ", ") + e;
  }
  return out;
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// ---------------------------------------------------------------------------

void BM_ConnectToFirstFrame(benchmark::State& state) {
  quiet_logs();
  try {
    Pair p;
    std::vector<double> samples;
    for (auto _ : state) {
      const auto start = Clock::now();
      Session s = open_session(p);
      require_lan(s);
      if (!s.tally->wait([&] { return s.tally->first_frame.has_value(); }, 20s)) {
        throw std::runtime_error("no video frame within 20 s" + errors_of(p, s));
      }
      const auto took = *s.tally->first_frame - start;
      state.SetIterationTime(std::chrono::duration<double>(took).count());
      samples.push_back(ms(took));
      close_session(p, s);
    }
    std::sort(samples.begin(), samples.end());
    const std::size_t n = samples.size();
    state.counters["median_ms"] = n % 2 ? samples[n / 2] : (samples[n / 2 - 1] + samples[n / 2]) / 2;
    state.counters["min_ms"] = samples.front();
    state.counters["max_ms"] = samples.back();
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
  }
}
BENCHMARK(BM_ConnectToFirstFrame)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(15);

// ---------------------------------------------------------------------------

// One 1920x1080 monitor whose picture changes with every capture; counts
// its captures (the host's own frame rate).
class FullHdSource final : public zelk::capture::CaptureSource {
 public:
  static constexpr std::uint32_t kWidth = 1920, kHeight = 1080;

  explicit FullHdSource(std::shared_ptr<std::atomic<std::uint64_t>> captures) : captures_(std::move(captures)) {}

  asio::awaitable<zelk::Result<std::vector<zelk::capture::Monitor>>> monitors() override {
    co_return std::vector<zelk::capture::Monitor>{{0, kWidth, kHeight, true, 0, 0}};
  }

  asio::awaitable<zelk::Result<zelk::capture::CapturedFrame>> capture(std::uint32_t monitor) override {
    if (monitor != 0) co_return zelk::fail(zelk::capture::CaptureError::no_such_monitor(monitor));
    zelk::capture::CapturedFrame f;
    f.width = kWidth;
    f.height = kHeight;
    f.stride = kWidth * 4;
    f.data.assign(std::size_t{f.stride} * kHeight, static_cast<std::uint8_t>(count_));
    // A moving bar, so that no two pictures are alike.
    const std::uint32_t row = (count_ * 8) % kHeight;
    std::fill_n(f.data.begin() + std::size_t{row} * f.stride, f.stride, std::uint8_t{0xff});
    ++count_;
    captures_->fetch_add(1);
    co_return f;
  }

 private:
  std::shared_ptr<std::atomic<std::uint64_t>> captures_;
  std::uint32_t count_ = 0;
};

void BM_SustainedFrames1080p(benchmark::State& state) {
  quiet_logs();
  const std::chrono::milliseconds interval(state.range(0));
  const auto window = 5s;
  try {
    auto captures = std::make_shared<std::atomic<std::uint64_t>>(0);
    Pair p([&](HostOptions& o, const EnvLookup&) {
      o.timings.frame_interval = interval;
      o.media->capture_source = [captures] {
        return std::unique_ptr<zelk::capture::CaptureSource>(new FullHdSource(captures));
      };
    });
    std::vector<double> rates, host_rates;
    for (auto _ : state) {
      Session s = open_session(p);
      require_lan(s);
      if (!s.tally->wait([&] { return s.tally->first_frame.has_value(); }, 20s)) {
        throw std::runtime_error("no video frame within 20 s" + errors_of(p, s));
      }
      // A second to settle (the first frames ride a fresh congestion window).
      std::this_thread::sleep_for(1s);
      std::uint64_t before;
      {
        std::lock_guard lock(s.tally->mu);
        before = s.tally->frames;
      }
      const std::uint64_t captured_before = captures->load();
      const auto start = Clock::now();
      std::this_thread::sleep_for(window);
      std::uint64_t after;
      std::uint32_t w, h;
      {
        std::lock_guard lock(s.tally->mu);
        after = s.tally->frames;
        w = s.tally->last_width;
        h = s.tally->last_height;
      }
      const double secs = std::chrono::duration<double>(Clock::now() - start).count();
      if (w != FullHdSource::kWidth || h != FullHdSource::kHeight) {
        throw std::runtime_error("frames of " + std::to_string(w) + "x" + std::to_string(h) + " arrived");
      }
      state.SetIterationTime(secs);
      rates.push_back(static_cast<double>(after - before) / secs);
      host_rates.push_back(static_cast<double>(captures->load() - captured_before) / secs);
      close_session(p, s);
    }
    auto mean = [](const std::vector<double>& v) {
      double sum = 0;
      for (double r : v) sum += r;
      return sum / static_cast<double>(v.size());
    };
    const double fps = mean(rates);
    state.counters["fps"] = fps;
    state.counters["host_captures/s"] = mean(host_rates);
    state.counters["MB/s"] = fps * FullHdSource::kWidth * FullHdSource::kHeight * 4 / 1e6;
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
  }
}
BENCHMARK(BM_SustainedFrames1080p)
    ->ArgName("frame_interval_ms")
    ->Arg(33)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(2);

// ---------------------------------------------------------------------------

// 1 GiB; $ZELK_BENCH_FILE_MIB makes it smaller for profiling runs.
std::uint64_t file_bytes() {
  if (const char* v = std::getenv("ZELK_BENCH_FILE_MIB"); v && *v) {
    if (const long mib = std::strtol(v, nullptr, 10); mib > 0) return static_cast<std::uint64_t>(mib) << 20;
  }
  return std::uint64_t{1} << 30;
}

// Incompressible content, quickly: a splitmix64 stream.
void write_test_file(const std::filesystem::path& path, std::uint64_t bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  std::vector<std::uint64_t> block(std::size_t{2} << 20);  // 16 MiB
  std::uint64_t x = 0x9e3779b97f4a7c15ull;
  for (std::uint64_t written = 0; written < bytes;) {
    for (auto& w : block) {
      std::uint64_t z = (x += 0x9e3779b97f4a7c15ull);
      z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
      z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
      w = z ^ (z >> 31);
    }
    const std::uint64_t n = std::min<std::uint64_t>(bytes - written, block.size() * sizeof(std::uint64_t));
    out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
    written += n;
  }
  if (!out.flush()) throw std::runtime_error("cannot write " + path.string());
}

// A child process; argv[0] is a path or a name looked up in PATH.
pid_t spawn(const std::vector<std::string>& args, const std::filesystem::path& output = "/dev/null") {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = 0;
  const int rc = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("cannot start " + args[0] + ": " + std::strerror(rc));
  return pid;
}

int wait_exit(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

void run_ok(const std::vector<std::string>& args, const std::filesystem::path& log) {
  if (int rc = wait_exit(spawn(args, log)); rc != 0) {
    throw std::runtime_error(args[0] + " exited with " + std::to_string(rc) + " (see " + log.string() + ")");
  }
}

std::uint16_t free_tcp_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    if (fd >= 0) ::close(fd);
    throw std::runtime_error("no free TCP port on loopback");
  }
  ::close(fd);
  return ntohs(a.sin_port);
}

bool tcp_accepts(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// A private OpenSSH server on a free loopback port with its own host key,
// configuration and authorized client key; stopped when destroyed.
class PrivateSshd {
 public:
  explicit PrivateSshd(const std::filesystem::path& dir) : dir_(dir) {
    run_ok({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", (dir / "host_key").string()}, dir / "keygen.log");
    run_ok({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", (dir / "client_key").string()}, dir / "keygen.log");
    std::filesystem::copy_file(dir / "client_key.pub", dir / "authorized_keys");
    ::chmod((dir / "authorized_keys").c_str(), 0600);
    {
      std::ofstream cfg(dir / "sshd_config");
      cfg << "ListenAddress 127.0.0.1\n"
          << "HostKey " << (dir / "host_key").string() << "\n"
          << "AuthorizedKeysFile " << (dir / "authorized_keys").string() << "\n"
          << "PidFile " << (dir / "sshd.pid").string() << "\n"
          << "StrictModes no\nUsePAM no\nPasswordAuthentication no\nKbdInteractiveAuthentication no\n"
          << "PubkeyAuthentication yes\nPermitRootLogin prohibit-password\n"
          << "Subsystem sftp internal-sftp\n";
    }
    // sshd refuses to start without its privilege separation folder.
    std::error_code ec;
    std::filesystem::create_directories("/run/sshd", ec);
    port_ = free_tcp_port();
    pid_ = spawn({"/usr/sbin/sshd", "-D", "-f", (dir / "sshd_config").string(), "-p", std::to_string(port_), "-E",
                  (dir / "sshd.log").string()});
    for (auto until = Clock::now() + 10s; !tcp_accepts(port_);) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        throw std::runtime_error("sshd stopped at once (see " + (dir / "sshd.log").string() + ")");
      }
      if (Clock::now() > until) throw std::runtime_error("sshd did not listen within 10 s");
      std::this_thread::sleep_for(20ms);
    }
  }
  PrivateSshd(const PrivateSshd&) = delete;
  PrivateSshd& operator=(const PrivateSshd&) = delete;
  ~PrivateSshd() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      wait_exit(pid_);
    }
  }

  // Copies `from` to `to` on this machine through the server; the seconds it took.
  double copy(const std::filesystem::path& from, const std::filesystem::path& to) const {
    const passwd* pw = ::getpwuid(::geteuid());
    const std::string user = pw ? pw->pw_name : "root";
    const auto start = Clock::now();
    run_ok({"scp", "-q", "-P", std::to_string(port_), "-i", (dir_ / "client_key").string(), "-o",
            "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null", "-o", "BatchMode=yes", from.string(),
            user + "@127.0.0.1:" + to.string()},
           dir_ / "scp.log");
    return std::chrono::duration<double>(Clock::now() - start).count();
  }

 private:
  std::filesystem::path dir_;
  std::uint16_t port_ = 0;
  pid_t pid_ = -1;
};

// The scp rate of `file` in bytes per second, or why there is none.
std::expected<double, std::string> scp_rate(const std::filesystem::path& file, const std::filesystem::path& scratch) {
  if (::geteuid() != 0) return std::unexpected("scp comparison skipped: a private sshd needs root");
  if (!std::filesystem::exists("/usr/sbin/sshd")) return std::unexpected("scp comparison skipped: no /usr/sbin/sshd");
  try {
    const auto dir = scratch / "ssh";
    std::filesystem::create_directories(dir);
    PrivateSshd sshd(dir);
    const auto copy = scratch / "scp-copy.bin";
    const double secs = sshd.copy(file, copy);
    const auto size = std::filesystem::file_size(copy);
    std::filesystem::remove(copy);
    if (size != std::filesystem::file_size(file)) return std::unexpected("scp copied " + std::to_string(size) + " bytes");
    return static_cast<double>(size) / secs;
  } catch (const std::exception& e) {
    // No sshd here is no fault of the engine's.
    return std::unexpected(std::string("scp comparison skipped: ") + e.what());
  }
}

// Argument `video`: 1 while the session also carries the host's video (as a
// real session does), 0 with view not granted (the file alone).
void BM_FileTransfer1GiB(benchmark::State& state) {
  quiet_logs();
  const bool video = state.range(0) != 0;
  try {
    TempDir scratch("zelk-bench-files");
    const auto file = scratch / "payload.bin";
    const std::uint64_t bytes = file_bytes();
    write_test_file(file, bytes);

    Pair p([video](HostOptions& o, const EnvLookup&) { o.permissions.view = video; });
    Session s = open_session(p);
    require_lan(s);
    // The three phases: the sender hashes, the bytes travel, the receiver
    // checks the stored file.
    double engine_secs = 0, hash_secs = 0, wire_secs = 0, verify_secs = 0;
    double video_bytes = 0, video_secs = 0;  // what the viewer got while the file was on the wire
    for (auto _ : state) {
      std::size_t done_before;
      {
        std::lock_guard lock(p.host_tally->mu);
        done_before = p.host_tally->done.size() + p.host_tally->failed.size();
        p.host_tally->all_received.reset();
      }
      {
        std::lock_guard lock(s.tally->mu);
        s.tally->first_progress.reset();
      }
      const auto start = Clock::now();
      const std::string started =
          await_on(p.viewer.engine->executor(), command_text(s.session, command::SendFile{file.string()}), 60s);
      if (!started.empty()) throw std::runtime_error("send refused: " + started);
      // Waits as long as the transfer moves; a stall is an error.
      for (std::uint64_t seen = ~std::uint64_t{0};;) {
        const bool over = p.host_tally->wait(
            [&] { return p.host_tally->done.size() + p.host_tally->failed.size() > done_before; }, 30s);
        if (over) break;
        std::uint64_t sent_bytes, received_bytes, events;
        {
          std::lock_guard lock(s.tally->mu);
          sent_bytes = s.tally->bytes;
        }
        {
          std::lock_guard lock(p.host_tally->mu);
          received_bytes = p.host_tally->bytes;
          events = p.host_tally->progress_events;
        }
        if (events == seen) {
          throw std::runtime_error("the transfer stalled for 30 s: " + std::to_string(sent_bytes) + " bytes sent, " +
                                   std::to_string(received_bytes) + " received" + errors_of(p, s));
        }
        seen = events;
      }
      const auto took = Clock::now() - start;
      std::filesystem::path received;
      {
        std::lock_guard lock(p.host_tally->mu);
        if (!p.host_tally->failed.empty()) throw std::runtime_error("transfer failed: " + p.host_tally->failed.back().error);
        received = p.host_tally->done.back().path;
      }
      std::optional<Clock::time_point> first_sent, last_written;
      {
        std::lock_guard lock(s.tally->mu);
        first_sent = s.tally->first_progress;
        video_bytes += static_cast<double>(s.tally->pixel_bytes - s.tally->pixel_bytes_at_first_progress);
      }
      if (first_sent) video_secs += std::chrono::duration<double>(Clock::now() - *first_sent).count();
      {
        std::lock_guard lock(p.host_tally->mu);
        last_written = p.host_tally->all_received;
      }
      if (!first_sent || !last_written) throw std::runtime_error("the transfer's progress events were missing");
      hash_secs += std::chrono::duration<double>(*first_sent - start).count();
      wire_secs += std::chrono::duration<double>(*last_written - *first_sent).count();
      verify_secs += std::chrono::duration<double>(start + took - *last_written).count();
      const auto size = std::filesystem::file_size(received);
      std::filesystem::remove(received);
      if (size != bytes) throw std::runtime_error("the host stored " + std::to_string(size) + " bytes");
      const double secs = std::chrono::duration<double>(took).count();
      state.SetIterationTime(secs);
      engine_secs += secs;
    }
    close_session(p, s);

    const double iterations = static_cast<double>(state.iterations());
    const double engine_rate = static_cast<double>(bytes) * iterations / engine_secs;
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes * state.iterations()));
    state.counters["engine_MB/s"] = engine_rate / 1e6;
    state.counters["hash_s"] = hash_secs / iterations;
    state.counters["wire_s"] = wire_secs / iterations;
    state.counters["verify_s"] = verify_secs / iterations;
    state.counters["wire_MB/s"] = static_cast<double>(bytes) * iterations / wire_secs / 1e6;
    state.counters["file_MiB"] = static_cast<double>(bytes >> 20);
    // The file alone runs first; with video, its rate is measured against that.
    static std::optional<double> alone_rate;
    if (!video) {
      alone_rate = engine_rate;
    } else {
      state.counters["video_MB/s"] = video_secs > 0 ? video_bytes / video_secs / 1e6 : 0;
      if (alone_rate) state.counters["file_share"] = engine_rate / *alone_rate;
    }

    // Once per process: the same file every time.
    static const auto scp = scp_rate(file, scratch.path());
    if (scp) {
      state.counters["scp_MB/s"] = *scp / 1e6;
      state.counters["ours_over_scp"] = engine_rate / *scp;
    } else {
      state.SetLabel(scp.error());
    }
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
  }
}
BENCHMARK(BM_FileTransfer1GiB)->ArgName("video")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);

#ifdef ZELK_BENCH_FILE_HOST_BIN
// A child process with a pipe to its stdin and one from its stdout; its
// stderr goes to `log`. Closing stdin asks it to end.
class PipedChild {
 public:
  PipedChild(const std::vector<std::string>& args, const std::filesystem::path& log) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("no pipes");
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    const int rc = ::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    to_ = in[1];
    from_ = out[0];
    if (rc != 0) throw std::runtime_error("cannot start " + args[0] + ": " + std::strerror(rc));
  }
  PipedChild(const PipedChild&) = delete;
  PipedChild& operator=(const PipedChild&) = delete;
  ~PipedChild() {
    ::close(to_);
    wait_exit(pid_);
    ::close(from_);
  }

  // The next line of its stdout; throws after `limit` or at its end.
  std::string line(std::chrono::milliseconds limit) {
    const auto until = Clock::now() + limit;
    for (;;) {
      if (auto nl = buf_.find('\n'); nl != std::string::npos) {
        std::string l = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return l;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
      pollfd p{from_, POLLIN, 0};
      if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) throw std::runtime_error("the host process said nothing");
      char chunk[4096];
      const ssize_t n = ::read(from_, chunk, sizeof chunk);
      if (n <= 0) throw std::runtime_error("the host process ended");
      buf_.append(chunk, static_cast<std::size_t>(n));
    }
  }

 private:
  pid_t pid_ = -1;
  int to_ = -1;
  int from_ = -1;
  std::string buf_;
};

// The QUIC layer's own rate over loopback (bytes per second) moving `bytes` on
// one stream, as the file does, with the engines' transport settings.
double quic_layer_rate(std::size_t bytes) {
  zelk::bench::LoopbackLink link(bench_transport());
  link.connect();
  const auto start = Clock::now();
  auto received = std::async(std::launch::async,
                             [&] { return link.server_side.run(zelk::bench::receive_bidi(link.server_conn)); });
  link.client_side.run(zelk::bench::send_on_bidi(link.client_conn, bytes));
  const std::size_t got = received.get();
  return static_cast<double>(got) / std::chrono::duration<double>(Clock::now() - start).count();
}

// The goal figures of the file path, with the host in a process of its own
// (zelk-bench-file-host, as the hosting agent runs) and the viewer here, in
// interleaved rounds: the viewer sends the 1 GiB file to the host, scp copies
// it through a private sshd on loopback, and the QUIC layer moves 512 MiB on
// one stream between two endpoints of this process; the order of the first
// two alternates from round to round. Counters (median and spread over the
// rounds): `ours_over_scp` (end to end: the send command until the host has
// stored the checked file, hashing included) and `wire_over_quic` (from the
// first chunk sent until the last byte written, against the QUIC layer's own
// rate), with the medians of the rates in MB/s beside them. Without root (no
// sshd) only the second is reported. $ZELK_BENCH_FILE_ROUNDS: rounds (5).
void BM_FileTransferOwnProcesses(benchmark::State& state) {
  quiet_logs();
  int rounds = 5;
  if (const char* v = std::getenv("ZELK_BENCH_FILE_ROUNDS"); v && std::atoi(v) > 0) rounds = std::atoi(v);
  try {
    TempDir scratch("zelk-bench-files");
    const auto file = scratch / "payload.bin";
    const std::uint64_t bytes = file_bytes();
    write_test_file(file, bytes);
    auto server = start_server();
    const auto host_dir = scratch / "host";
    std::filesystem::create_directories(host_dir);
    const auto rv = server->rendezvous_address();
    PipedChild host({ZELK_BENCH_FILE_HOST_BIN, "--rendezvous", rv.address().to_string() + ":" + std::to_string(rv.port()),
                     "--data", host_dir.string(), "--password", std::string(kPassword)},
                    scratch / "host.log");
    const std::string registered = host.line(60s);
    if (registered.rfind("registered ", 0) != 0) throw std::runtime_error("host: " + registered);
    Device viewer(*server, Role::Viewer, "bench viewer");
    auto connected = await_on(viewer.engine->executor(), connecting(viewer.engine, registered.substr(11)), 120s);
    if (!connected) throw std::runtime_error("connect failed: " + connected.error().message());
    Session s{*connected, start_pump(viewer.runtime.executor(), std::move(*(*connected)->take_events())),
              (*connected)->link_path()};
    require_lan(s);
    std::optional<PrivateSshd> sshd;
    std::string no_scp;
    if (::geteuid() != 0 || !std::filesystem::exists("/usr/sbin/sshd")) {
      no_scp = "scp comparison skipped: a private sshd needs root and /usr/sbin/sshd";
    } else {
      std::filesystem::create_directories(scratch / "ssh");
      sshd.emplace(scratch / "ssh");
    }

    auto ours = [&] {  // end-to-end seconds, wire seconds
      {
        std::lock_guard lock(s.tally->mu);
        s.tally->first_progress.reset();
      }
      const auto start = Clock::now();
      const std::string started =
          await_on(viewer.engine->executor(), command_text(s.session, command::SendFile{file.string()}), 60s);
      if (!started.empty()) throw std::runtime_error("send refused: " + started);
      const std::string stored = host.line(600s);
      const auto end = Clock::now();
      if (stored.rfind("stored ", 0) != 0) throw std::runtime_error("host: " + stored);
      const auto space = stored.find(' ', 7);
      const Clock::time_point last_byte{std::chrono::nanoseconds(std::stoll(stored.substr(7, space - 7)))};
      const std::filesystem::path received = stored.substr(space + 1);
      if (std::filesystem::file_size(received) != bytes) throw std::runtime_error("the host stored a short file");
      std::filesystem::remove(received);
      std::optional<Clock::time_point> first_sent;
      {
        std::lock_guard lock(s.tally->mu);
        first_sent = s.tally->first_progress;
      }
      if (!first_sent) throw std::runtime_error("no progress event");
      return std::pair{std::chrono::duration<double>(end - start).count(),
                       std::chrono::duration<double>(last_byte - *first_sent).count()};
    };
    auto scp = [&] {
      const auto copy = scratch / "scp-copy.bin";
      const double secs = sshd->copy(file, copy);
      if (std::filesystem::file_size(copy) != bytes) throw std::runtime_error("scp copied a short file");
      std::filesystem::remove(copy);
      return secs;
    };

    std::vector<double> over_scp, over_quic, ours_rate, wire_rate, scp_rate_, quic_rate;
    const double b = static_cast<double>(bytes);
    for (auto _ : state) {
      for (int r = 0; r < rounds; ++r) {
        double scp_secs = 0;
        std::pair<double, double> mine;
        if (r % 2 == 0) {
          mine = ours();
          if (sshd) scp_secs = scp();
        } else {
          if (sshd) scp_secs = scp();
          mine = ours();
        }
        const double quic = quic_layer_rate(std::size_t{512} << 20);
        ours_rate.push_back(b / mine.first);
        wire_rate.push_back(b / mine.second);
        quic_rate.push_back(quic);
        over_quic.push_back(b / mine.second / quic);
        if (sshd) {
          scp_rate_.push_back(b / scp_secs);
          over_scp.push_back(scp_secs / mine.first);
        }
      }
    }
    await_on(viewer.engine->executor(), command_text(s.session, command::Disconnect{}), 20s);
    s.session.reset();
    zelk::bench::report_ratio(state, "wire_over_quic", over_quic);
    if (sshd) {
      zelk::bench::report_ratio(state, "ours_over_scp", over_scp);
      state.counters["scp_MB/s"] = zelk::bench::spread_of(scp_rate_).median / 1e6;
    } else {
      state.SetLabel(no_scp);
    }
    state.counters["engine_MB/s"] = zelk::bench::spread_of(ours_rate).median / 1e6;
    state.counters["wire_MB/s"] = zelk::bench::spread_of(wire_rate).median / 1e6;
    state.counters["quic_MB/s"] = zelk::bench::spread_of(quic_rate).median / 1e6;
    state.counters["file_MiB"] = static_cast<double>(bytes >> 20);
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
  }
}
BENCHMARK(BM_FileTransferOwnProcesses)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();
#endif

}  // namespace
