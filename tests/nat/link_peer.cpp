// zelk-link-peer: one engine, as a host or as a viewer, that registers with
// a rendezvous server, makes one peer link and proves it by an exchange of
// data both ways; or, with --session, runs one whole session over it.
//
//   zelk-link-peer host   --rendezvous IP:PORT --data DIR [--session SECONDS]
//   zelk-link-peer viewer --rendezvous IP:PORT --data DIR --target PC_ID
//                         [--session SECONDS [--quality 1|2|3]]
//
// Lines on stdout, each flushed at once:
//   registered <PC ID>                      once the engine is registered
//   linked path=<path> remote=<IP:PORT> min_rtt_us=<N>
//                                           after the exchange succeeded, with
//                                           the smallest round trip measured
//   failed: <text>                          instead, on any failure (exit 1)
// With --session the host serves one viewer with the synthetic screen and the
// H.264 encoder, and the viewer watches for SECONDS after choosing the quality
// preset (if given), then disconnects. They report instead of "linked":
//   session path=<path> remote=<IP:PORT> frames=<N>   (viewer: frames decoded)
//   session rates=<bps>,<bps>,...                      (host: the bitrate each
//                                                       frame was encoded at)
// Usage errors print to stderr and exit 2. The log goes to stderr (ZELK_LOG).
//
// THREADING: main() waits on futures; the engine and both link sides run on
// the engine's strand of a private runtime. The host's encoders note their
// rates from the blocking pool, under a mutex.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include "zelk/capture/capture_source.hpp"
#include "zelk/core/engine.hpp"
#include "zelk/core/engine_runtime.hpp"
#include "zelk/core/hosting_handle.hpp"
#include "link/host_link.hpp"
#include "host/media_selection.hpp"
#include "zelk/core/viewer.hpp"
#include "link/viewer_link.hpp"
#include "zelk/input/input_sink.hpp"
#include "zelk/net/candidates.hpp"
#include "zelk/wire/control_msg.hpp"
#include "zelk/base/timeout.hpp"
#include "link/link_context.hpp"

namespace {

using namespace std::chrono_literals;
using zelk::core::Engine;

// Large enough to take many packets each way, small enough for the relay.
constexpr std::size_t kPayloadSize = 64 * 1024;
// Registration, the whole link (the slowest path is the relay after every
// direct attempt) and the exchange each finish well within this.
constexpr auto kStageLimit = 90s;

std::vector<std::uint8_t> payload(std::uint8_t seed) {
  std::vector<std::uint8_t> out(kPayloadSize);
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(seed + i * 31 + i / 251);
  return out;
}

struct Outcome {
  std::string error;
  std::string path;
  std::string remote;
  std::uint64_t frames = 0;  // decoded by a viewer in a session
  std::chrono::microseconds min_rtt{0};
};

asio::awaitable<Outcome> host_side(std::shared_ptr<Engine> host) {
  Outcome out;
  auto incoming = co_await host->rendezvous()->next_incoming();
  if (!incoming) {
    out.error = "rendezvous link closed before a viewer asked";
    co_return out;
  }
  auto link = co_await zelk::core::establish_host_link(zelk::core::link_context(*host), std::move(*incoming));
  if (!link) {
    out.error = "link: " + link.error().message();
    co_return out;
  }
  std::vector<std::uint8_t> got(kPayloadSize);
  if (auto r = co_await link->recv->read_exact(got); !r) {
    out.error = "read: " + r.error().message();
    co_return out;
  }
  if (got != payload('v')) {
    out.error = "the viewer's data arrived changed";
    co_return out;
  }
  if (auto w = co_await link->send->write(payload('h')); !w) {
    out.error = "write: " + w.error().message();
    co_return out;
  }
  out.min_rtt = std::chrono::duration_cast<std::chrono::microseconds>(link->connection->stats().min_rtt);
  // The viewer closes once it has the answer; waiting keeps the answer from
  // being cut off by this side going away.
  co_await zelk::with_timeout(link->connection->closed(), 20s);
  out.path = std::string(zelk::core::to_string(link->path));
  out.remote = zelk::net::socket_addr_text(link->connection->remote_endpoint());
  co_return out;
}

asio::awaitable<Outcome> viewer_side(std::shared_ptr<Engine> viewer, std::string target) {
  Outcome out;
  auto link = co_await zelk::core::establish_viewer_link(viewer, std::move(target));
  if (!link) {
    out.error = "link: " + link.error().message();
    co_return out;
  }
  auto stream = co_await link->connection->open_bi();
  if (!stream) {
    out.error = "open stream: " + stream.error().message();
    co_return out;
  }
  if (auto w = co_await stream->send->write(payload('v')); !w) {
    out.error = "write: " + w.error().message();
    co_return out;
  }
  std::vector<std::uint8_t> got(kPayloadSize);
  if (auto r = co_await stream->recv->read_exact(got); !r) {
    out.error = "read: " + r.error().message();
    co_return out;
  }
  if (got != payload('h')) {
    out.error = "the host's answer arrived changed";
    co_return out;
  }
  out.path = std::string(zelk::core::to_string(link->path));
  out.remote = zelk::net::socket_addr_text(link->connection->remote_endpoint());
  out.min_rtt = std::chrono::duration_cast<std::chrono::microseconds>(link->connection->stats().min_rtt);
  link->connection->close(0, "done");
  co_return out;
}

// Both sides of a session know it; the host admits whoever proves it.
constexpr std::string_view kSessionPassword = "nat-lab-461937";

// The bitrate of every frame the host encoded, in order.
struct RateLog {
  std::mutex mu;
  std::vector<std::uint32_t> rates;
};

// The real encoder, noting the rate each frame is encoded at.
class RateNotingEncoder final : public zelk::codec::VideoEncoder {
 public:
  RateNotingEncoder(std::unique_ptr<zelk::codec::VideoEncoder> inner, std::uint32_t bitrate, std::shared_ptr<RateLog> log)
      : inner_(std::move(inner)), bitrate_(bitrate), log_(std::move(log)) {}

  zelk::codec::Codec codec() const override { return inner_->codec(); }
  zelk::Result<zelk::codec::EncodedFrame> encode(const zelk::capture::CapturedFrame& frame, bool force_keyframe) override {
    {
      std::lock_guard lock(log_->mu);
      log_->rates.push_back(bitrate_.load());
    }
    return inner_->encode(frame, force_keyframe);
  }
  void set_bitrate(std::uint32_t bits_per_second) override {
    bitrate_.store(bits_per_second);
    inner_->set_bitrate(bits_per_second);
  }

 private:
  std::unique_ptr<zelk::codec::VideoEncoder> inner_;
  std::atomic<std::uint32_t> bitrate_;
  std::shared_ptr<RateLog> log_;
};

// The synthetic screen through the real encoder; input is dropped.
zelk::core::MediaFactory session_media(std::shared_ptr<RateLog> log) {
  using EncoderResult = zelk::Result<std::unique_ptr<zelk::codec::VideoEncoder>>;
  zelk::core::MediaFactory media;
  media.capture_source = [] { return zelk::capture::new_mock_source(); };
  media.codec_choice = [] { return zelk::codec::Codec::H264; };
  media.encoder = [log](zelk::codec::Codec codec, std::uint32_t width, std::uint32_t height,
                        std::uint32_t bitrate) -> EncoderResult {
    auto made = zelk::core::make_encoder(codec, width, height, bitrate);
    if (!made) return std::unexpected(made.error());
    return std::make_unique<RateNotingEncoder>(std::move(*made), bitrate, log);
  };
  media.input_sink = [] {
    return zelk::Result<std::unique_ptr<zelk::input::InputSink>>(zelk::input::new_noop_sink());
  };
  return media;
}

asio::awaitable<Outcome> host_session(std::shared_ptr<Engine> host, std::shared_ptr<RateLog> rates) {
  Outcome out;
  // A host that is not marked as hosting admits a proved viewer without asking.
  zelk::core::mark_hosting(*host, false);
  zelk::core::HostOptions options;
  options.media = session_media(std::move(rates));
  zelk::core::HostingHandle run =
      zelk::core::start_hosting_run(host, std::string(kSessionPassword), std::move(options));
  zelk::core::EventReceiver events = *run.take_events();
  bool authenticated = false;
  for (;;) {
    auto event = co_await events.recv();
    if (!event) {
      out.error = "the hosting run ended before the session";
      break;
    }
    if (std::holds_alternative<zelk::core::event::Authenticated>(*event)) {
      authenticated = true;
    } else if (const auto* error = std::get_if<zelk::core::event::Error>(&*event)) {
      out.error = error->text;
      break;
    } else if (const auto* ended = std::get_if<zelk::core::event::Ended>(&*event)) {
      if (!authenticated) out.error = "ended before a session: " + ended->reason;
      break;
    }
  }
  run.stop();
  co_return out;
}

asio::awaitable<Outcome> viewer_session(std::shared_ptr<Engine> viewer, std::string target,
                                        std::chrono::seconds length, int quality) {
  Outcome out;
  auto session = co_await zelk::core::connect(viewer, std::move(target), std::string(kSessionPassword));
  if (!session) {
    out.error = "connect: " + session.error().message();
    co_return out;
  }
  auto events = (*session)->take_events();
  if (quality != 0) (*session)->submit(zelk::core::command::Control{zelk::net::Quality{quality}});
  const auto until = std::chrono::steady_clock::now() + length;
  while (out.error.empty()) {
    const auto left = until - std::chrono::steady_clock::now();
    if (left <= left.zero()) break;
    auto event = co_await zelk::with_timeout(events->recv(), left);
    if (!event) break;
    if (!*event) {
      out.error = "the session's events ended";
    } else if (std::holds_alternative<zelk::core::event::VideoFrame>(**event)) {
      ++out.frames;
    } else if (const auto* ended = std::get_if<zelk::core::event::Ended>(&**event)) {
      out.error = "the session ended early: " + ended->reason;
    } else if (const auto* error = std::get_if<zelk::core::event::Error>(&**event)) {
      out.error = error->text;
    }
  }
  if (auto bye = co_await (*session)->run(zelk::core::command::Disconnect{}); !bye && out.error.empty()) {
    out.error = "disconnect: " + bye.error().message();
  }
  out.path = std::string(zelk::core::to_string((*session)->link_path()));
  out.remote = zelk::net::socket_addr_text((*session)->peer_address());
  co_return out;
}

template <class T>
std::optional<T> await_on(const asio::any_io_executor& ex, asio::awaitable<T> aw,
                          std::chrono::seconds limit = kStageLimit) {
  auto fut = asio::co_spawn(ex, std::move(aw), asio::use_future);
  if (fut.wait_for(limit) != std::future_status::ready) return std::nullopt;
  return fut.get();
}

void say(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

int fail(const std::string& text) {
  say("failed: " + text);
  return 1;
}

// Ends the process without tearing anything down. The engine's process-wide
// blocking pool outlives a session and may still be finishing an encode that
// then resumes on this program's runtime: destroying the runtime first makes
// that a crash at exit. Everything to report is out by now.
[[noreturn]] void leave(int code) {
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(code);
}

// A stage that overran leaves work behind on the runtime that would keep its
// threads from joining: leave at once.
[[noreturn]] void fail_now(const std::string& text) {
  say("failed: " + text);
  leave(1);
}

int usage(const std::string& text) {
  std::fprintf(stderr,
               "zelk-link-peer: %s\nusage: zelk-link-peer host|viewer --rendezvous IP:PORT --data DIR "
               "[--target PC_ID] [--session SECONDS [--quality 1|2|3]]\n",
               text.c_str());
  return 2;
}

struct Args {
  std::string role;
  asio::ip::udp::endpoint rendezvous;
  std::string rendezvous_host;
  std::string data;
  std::string target;
  std::chrono::seconds session{0};  // 0: prove the link only
  int quality = 0;                  // 0: none chosen
};

// A whole number in [low, high] from `text`, or nullopt.
std::optional<int> number_in(const std::string& text, int low, int high) {
  char* end = nullptr;
  const long n = std::strtol(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0' || n < low || n > high) return std::nullopt;
  return static_cast<int>(n);
}

std::optional<Args> parse(int argc, char** argv, std::string& error) {
  Args a;
  if (argc < 2) {
    error = "missing role";
    return std::nullopt;
  }
  a.role = argv[1];
  if (a.role != "host" && a.role != "viewer") {
    error = "unknown role \"" + a.role + "\"";
    return std::nullopt;
  }
  std::string rendezvous;
  for (int i = 2; i < argc; i += 2) {
    const std::string name = argv[i];
    if (i + 1 >= argc) {
      error = name + " needs a value";
      return std::nullopt;
    }
    const std::string value = argv[i + 1];
    if (name == "--rendezvous") rendezvous = value;
    else if (name == "--data") a.data = value;
    else if (name == "--target") a.target = value;
    else if (name == "--session" || name == "--quality") {
      const auto n = name == "--session" ? number_in(value, 1, 600) : number_in(value, 1, 3);
      if (!n) {
        error = name + (name == "--session" ? ": expected 1 to 600 seconds" : ": expected 1, 2 or 3") + ", got \"" +
                value + "\"";
        return std::nullopt;
      }
      if (name == "--session") a.session = std::chrono::seconds(*n);
      else a.quality = *n;
    } else {
      error = "unknown option " + name;
      return std::nullopt;
    }
  }
  const auto colon = rendezvous.rfind(':');
  asio::error_code ec;
  const auto addr = asio::ip::make_address(rendezvous.substr(0, colon == std::string::npos ? 0 : colon), ec);
  unsigned long port = 0;
  if (colon != std::string::npos) port = std::strtoul(rendezvous.c_str() + colon + 1, nullptr, 10);
  if (ec || port == 0 || port > 65535) {
    error = "--rendezvous: expected IPv4:PORT, got \"" + rendezvous + "\"";
    return std::nullopt;
  }
  a.rendezvous = asio::ip::udp::endpoint(addr, static_cast<unsigned short>(port));
  a.rendezvous_host = addr.to_string();
  if (a.data.empty()) {
    error = "--data is required";
    return std::nullopt;
  }
  if ((a.role == "viewer") == a.target.empty()) {
    error = a.role == "viewer" ? "a viewer needs --target" : "a host takes no --target";
    return std::nullopt;
  }
  if (a.quality != 0 && (a.role != "viewer" || a.session.count() == 0)) {
    error = "--quality belongs to a viewer's --session";
    return std::nullopt;
  }
  return a;
}

int run_session(const Args& args, std::shared_ptr<Engine> engine) {
  // The host waits for the viewer's link as well as for the session.
  const auto limit = kStageLimit + args.session;
  if (args.role == "host") {
    auto rates = std::make_shared<RateLog>();
    const auto outcome = await_on(engine->executor(), host_session(engine, rates), limit);
    if (!outcome) fail_now("the session did not end in time");
    engine.reset();
    if (!outcome->error.empty()) return fail(outcome->error);
    std::string line = "session rates=";
    std::lock_guard lock(rates->mu);
    for (std::size_t i = 0; i < rates->rates.size(); ++i) line += (i ? "," : "") + std::to_string(rates->rates[i]);
    say(line);
    return 0;
  }
  const auto outcome =
      await_on(engine->executor(), viewer_session(engine, args.target, args.session, args.quality), limit);
  if (!outcome) fail_now("the session did not end in time");
  engine.reset();
  if (!outcome->error.empty()) return fail(outcome->error);
  say("session path=" + outcome->path + " remote=" + outcome->remote + " frames=" + std::to_string(outcome->frames));
  return 0;
}

int run_link(const Args& args, std::shared_ptr<Engine> engine) {
  const auto outcome = args.role == "host" ? await_on(engine->executor(), host_side(engine))
                                           : await_on(engine->executor(), viewer_side(engine, args.target));
  if (!outcome) fail_now("the link did not finish in time");
  engine.reset();
  if (!outcome->error.empty()) return fail(outcome->error);
  say("linked path=" + outcome->path + " remote=" + outcome->remote +
      " min_rtt_us=" + std::to_string(outcome->min_rtt.count()));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string error;
  const auto args = parse(argc, argv, error);
  if (!args) return usage(error);

  zelk::core::EngineConfig config;
  config.rendezvous_host = args->rendezvous_host;
  config.display_name = "link peer " + args->role;
  config.data_dir = args->data;
  config.rendezvous_socket_addr = args->rendezvous;
  config.role = args->role == "host" ? zelk::core::Role::Host : zelk::core::Role::Viewer;
  // Temporary files stay in the peer's own directory.
  const std::string tmp = args->data + "/tmp";
  config.env = [tmp](std::string_view name) -> std::optional<std::string> {
    if (name == "TMPDIR") return tmp;
    return zelk::core::process_env(name);
  };

  zelk::core::EngineRuntime runtime(2);
  auto started = await_on(runtime.executor(), zelk::core::start_engine(std::move(config)));
  if (!started) fail_now("registration did not finish in time");
  if (!*started) return fail("registration: " + started->error().message());
  std::shared_ptr<Engine> engine = **started;
  say("registered " + engine->device_id());

  leave(args->session.count() > 0 ? run_session(*args, std::move(engine)) : run_link(*args, std::move(engine)));
}
