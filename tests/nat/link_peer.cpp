// zelk-link-peer: one engine, as a host or as a viewer, that registers with
// a rendezvous server, makes one peer link and proves it by an exchange of
// data both ways; or, with --session, runs one whole session over it; or,
// with --serve, hosts sessions one after another for input timing.
//
//   zelk-link-peer host   --rendezvous IP:PORT --data DIR [--session SECONDS]
//   zelk-link-peer host   --rendezvous IP:PORT --data DIR --serve SESSIONS
//                         [--display X_DISPLAY]
//   zelk-link-peer viewer --rendezvous IP:PORT --data DIR --target PC_ID
//                         [--session SECONDS [--quality 1|2|3]
//                          [--presses-every MS] [--send-file PATH]]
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
//   session rates=<bps>,<bps>,... at_ms=<ms>,<ms>,... samples=<S>,<S>,...
//                         (host: the bitrate each frame was encoded at, and
//                         when, from the first; then each sample of the
//                         bitrate controller as <bps>:<ceiling bps>:<loss in
//                         parts per million>:<1 if its round trip counted as
//                         delay, else 0>:<round trip in us>)
//
// With --serve the host shows the synthetic screen, or with --display that X
// server's screen through the X11 source, and hands the viewer's input to a
// sink that injects nothing but notes each key press as it arrives and
// answers it with a chat line "injected <keycode>". It ends after SESSIONS
// sessions (or when stopped). Its lines:
//   injected <keycode> <ns>     a key press reached the sink; <ns> on the
//                               steady clock (CLOCK_MONOTONIC, which every
//                               process on the machine shares)
//   served <N>                  the Nth session ended
// A viewer with --presses-every presses a key (down and up; keycodes a, b, c
// ...) every MS milliseconds from a second after the first decoded picture,
// each only once the answer to the one before came (or two seconds passed);
// with --send-file it first starts sending that file and presses only while
// it is going. Its lines, before "session":
//   pressed <keycode> <ns>      just before the key went to the session
//   echoed <keycode> <ns>       when the host's answer arrived
//   file going                  once the host took the first bytes
//   file finished               the file arrived whole (too early to time)
//   file sent <bytes> <ms>      at the end: how much of it went, in how
//                               long since it was going
// Usage errors print to stderr and exit 2. The log goes to stderr (ZELK_LOG).
//
// THREADING: main() waits on futures; the engine and both link sides run on
// the engine's strand of a private runtime. The host's encoders note their
// rates from the blocking pool, and the controller's samples arrive on the
// strand, both under a mutex.

#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/use_future.hpp>
#include <fmt/format.h>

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

// The bitrate of every frame the host encoded, and when, in order; and every
// sample of its bitrate controller.
struct RateLog {
  std::mutex mu;
  std::vector<std::uint32_t> rates;
  std::vector<std::chrono::steady_clock::time_point> times;
  std::vector<zelk::core::RateSample> samples;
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
      log_->times.push_back(std::chrono::steady_clock::now());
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
  media.rate_observer = [log](const zelk::core::RateSample& sample) {
    std::lock_guard lock(log->mu);
    log->samples.push_back(sample);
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

// Far more than any session here needs.
constexpr auto kServeLimit = std::chrono::hours(2);
// How long a press waits for its answer before the next one goes anyway.
constexpr auto kAnswerWait = 2s;
// After the first picture (and the file going), before the first press.
constexpr auto kPressWarmup = 1s;
// The keyboard page's usage of "a"; presses run through a to z.
constexpr std::uint32_t kKeyA = 0x04;

std::int64_t steady_ns(std::chrono::steady_clock::time_point t = std::chrono::steady_clock::now()) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

void say(const std::string& line);
[[noreturn]] void fail_now(const std::string& text);

// Injects nothing: notes each key press as it arrives and has it answered.
class KeyTimingSink final : public zelk::input::InputSink {
 public:
  using Answer = std::function<void(std::uint32_t keycode)>;
  explicit KeyTimingSink(std::shared_ptr<Answer> answer) : answer_(std::move(answer)) {}

  zelk::Result<void> inject(const zelk::net::InputEvent& event, const zelk::input::ScreenArea&) override {
    const auto* key = std::get_if<zelk::net::KeyEvent>(&event.kind);
    if (!key || !key->down) return {};
    say("injected " + std::to_string(key->keycode) + " " + std::to_string(steady_ns()));
    if (*answer_) (*answer_)(key->keycode);
    return {};
  }

 private:
  std::shared_ptr<Answer> answer_;
};

asio::awaitable<void> answer_key(zelk::core::HostingHandle* run, std::uint32_t keycode) {
  // A session already gone has nobody to answer.
  co_await run->host_send_chat("injected " + std::to_string(keycode));
}

// Hosts `sessions` sessions one after another, answering every key press.
asio::awaitable<Outcome> host_serve(std::shared_ptr<Engine> host, int sessions, std::string display) {
  Outcome out;
  zelk::core::mark_hosting(*host, false);
  auto answer = std::make_shared<KeyTimingSink::Answer>();
  zelk::core::MediaFactory media;
  if (display.empty()) {
    media.capture_source = [] { return zelk::capture::new_mock_source(); };
  } else {
    media.capture_source = [display] {
      auto source = zelk::capture::new_platform_source(display);
      if (!source) fail_now("X11 capture of " + display + ": " + source.error().message());
      return std::move(*source);
    };
  }
  media.codec_choice = [] { return zelk::codec::Codec::H264; };
  media.encoder = [](zelk::codec::Codec codec, std::uint32_t width, std::uint32_t height, std::uint32_t bitrate) {
    return zelk::core::make_encoder(codec, width, height, bitrate);
  };
  media.input_sink = [answer] {
    return zelk::Result<std::unique_ptr<zelk::input::InputSink>>(std::make_unique<KeyTimingSink>(answer));
  };
  zelk::core::HostOptions options;
  options.media = std::move(media);
  zelk::core::HostingHandle run =
      zelk::core::start_hosting_run(host, std::string(kSessionPassword), std::move(options));
  const auto ex = host->executor();
  *answer = [&run, ex](std::uint32_t keycode) { asio::co_spawn(ex, answer_key(&run, keycode), asio::detached); };
  zelk::core::EventReceiver events = *run.take_events();
  for (int served = 0; served < sessions;) {
    auto event = co_await events.recv();
    if (!event) {
      out.error = "the hosting run ended";
      break;
    }
    if (const auto* error = std::get_if<zelk::core::event::Error>(&*event)) {
      out.error = error->text;
      break;
    }
    if (std::holds_alternative<zelk::core::event::Ended>(*event)) say("served " + std::to_string(++served));
  }
  *answer = nullptr;
  run.stop();
  co_return out;
}

// What a viewer does during its session besides watching.
struct Pressing {
  std::chrono::milliseconds every{0};  // 0: no key presses
  std::string file;                    // sent first when not empty
};

asio::awaitable<Outcome> viewer_session(std::shared_ptr<Engine> viewer, std::string target,
                                        std::chrono::seconds length, int quality, Pressing pressing) {
  using Clock = std::chrono::steady_clock;
  Outcome out;
  auto session = co_await zelk::core::connect(viewer, std::move(target), std::string(kSessionPassword));
  if (!session) {
    out.error = "connect: " + session.error().message();
    co_return out;
  }
  auto events = (*session)->take_events();
  if (quality != 0) (*session)->submit(zelk::core::command::Control{zelk::net::Quality{quality}});
  if (!pressing.file.empty()) (*session)->submit(zelk::core::command::SendFile{pressing.file});
  bool file_going = pressing.file.empty();
  std::optional<Clock::time_point> next_press;  // once the first picture came and the file is going
  std::optional<std::uint32_t> unanswered;
  Clock::time_point pressed_at;
  std::uint32_t presses = 0;
  std::uint64_t file_bytes = 0;  // taken by the host so far
  Clock::time_point file_since;
  auto may_press = [&] {
    if (pressing.every.count() > 0 && out.frames > 0 && file_going && !next_press) next_press = Clock::now() + kPressWarmup;
  };
  const auto until = Clock::now() + length;
  while (out.error.empty()) {
    auto now = Clock::now();
    if (next_press && now >= *next_press && (!unanswered || now >= pressed_at + kAnswerWait)) {
      unanswered = kKeyA + presses++ % 26;
      pressed_at = now;
      next_press = now + pressing.every;
      say("pressed " + std::to_string(*unanswered) + " " + std::to_string(steady_ns(now)));
      for (bool down : {true, false}) {
        (*session)->submit(zelk::core::command::Control{zelk::net::InputEvent{zelk::net::KeyEvent{*unanswered, down, 0}}});
      }
    }
    auto wake = until;
    if (next_press) wake = std::min(wake, std::max(*next_press, unanswered ? pressed_at + kAnswerWait : *next_press));
    const auto left = wake - Clock::now();
    if (until <= Clock::now()) break;
    auto event = co_await zelk::with_timeout(events->recv(), std::max<Clock::duration>(left, Clock::duration::zero()));
    if (!event) continue;
    if (!*event) {
      out.error = "the session's events ended";
    } else if (std::holds_alternative<zelk::core::event::VideoFrame>(**event)) {
      ++out.frames;
      may_press();
    } else if (const auto* chat = std::get_if<zelk::core::event::Chat>(&**event)) {
      if (unanswered && chat->message.text == "injected " + std::to_string(*unanswered)) {
        say("echoed " + std::to_string(*unanswered) + " " + std::to_string(steady_ns()));
        unanswered.reset();
      }
    } else if (const auto* progress = std::get_if<zelk::core::event::FileProgress>(&**event)) {
      if (progress->direction == zelk::core::TransferDirection::Outgoing) file_bytes = progress->bytes;
      if (!file_going && progress->direction == zelk::core::TransferDirection::Outgoing && progress->bytes > 0) {
        file_going = true;
        file_since = Clock::now();
        say("file going");
        may_press();
      }
    } else if (std::holds_alternative<zelk::core::event::FileDone>(**event)) {
      say("file finished");
    } else if (const auto* failed = std::get_if<zelk::core::event::FileFailed>(&**event)) {
      out.error = "the file failed: " + failed->error;
    } else if (const auto* ended = std::get_if<zelk::core::event::Ended>(&**event)) {
      out.error = "the session ended early: " + ended->reason;
    } else if (const auto* error = std::get_if<zelk::core::event::Error>(&**event)) {
      out.error = error->text;
    }
  }
  if (!pressing.file.empty() && file_going) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - file_since).count();
    say("file sent " + std::to_string(file_bytes) + " " + std::to_string(ms));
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
               "[--target PC_ID] [--session SECONDS [--quality 1|2|3] [--presses-every MS] [--send-file PATH]] "
               "[--serve SESSIONS [--display X_DISPLAY]]\n",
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
  Pressing pressing;
  int serve = 0;  // sessions a host serves; 0: not serving
  std::string display;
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
    else if (name == "--send-file") a.pressing.file = value;
    else if (name == "--display") a.display = value;
    else if (name == "--presses-every" || name == "--serve") {
      const auto n = number_in(value, 1, 10'000);
      if (!n) {
        error = name + ": expected 1 to 10000, got \"" + value + "\"";
        return std::nullopt;
      }
      if (name == "--serve") a.serve = *n;
      else a.pressing.every = std::chrono::milliseconds(*n);
    } else if (name == "--session" || name == "--quality") {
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
  const bool viewer_session = a.role == "viewer" && a.session.count() > 0;
  if ((a.quality != 0 || a.pressing.every.count() > 0 || !a.pressing.file.empty()) && !viewer_session) {
    error = "--quality, --presses-every and --send-file belong to a viewer's --session";
    return std::nullopt;
  }
  if ((a.serve > 0 || !a.display.empty()) && (a.role != "host" || a.session.count() > 0)) {
    error = "--serve belongs to a host without --session";
    return std::nullopt;
  }
  if (!a.display.empty() && a.serve == 0) {
    error = "--display belongs to --serve";
    return std::nullopt;
  }
  return a;
}

int run_serve(const Args& args, std::shared_ptr<Engine> engine) {
  const auto outcome = await_on(engine->executor(), host_serve(engine, args.serve, args.display), kServeLimit);
  if (!outcome) fail_now("the sessions did not end in time");
  engine.reset();
  if (!outcome->error.empty()) return fail(outcome->error);
  return 0;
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
    line += " at_ms=";
    for (std::size_t i = 0; i < rates->times.size(); ++i) {
      const auto since = std::chrono::duration_cast<std::chrono::milliseconds>(rates->times[i] - rates->times[0]);
      line += (i ? "," : "") + std::to_string(since.count());
    }
    line += " samples=";
    for (std::size_t i = 0; i < rates->samples.size(); ++i) {
      const auto& s = rates->samples[i];
      line += fmt::format("{}{}:{}:{}:{}:{}", i ? "," : "", s.bitrate, s.ceiling, std::lround(s.loss * 1e6),
                          s.delayed ? 1 : 0, s.rtt.count());
    }
    say(line);
    return 0;
  }
  const auto outcome =
      await_on(engine->executor(), viewer_session(engine, args.target, args.session, args.quality, args.pressing), limit);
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

  if (args->serve > 0) leave(run_serve(*args, std::move(engine)));
  leave(args->session.count() > 0 ? run_session(*args, std::move(engine)) : run_link(*args, std::move(engine)));
}
