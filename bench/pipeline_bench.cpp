// The host's video pipeline on a real X server: an Xvfb screen of 1920x1080
// showing a desktop (text windows and a window being dragged across) is
// captured with the X11 source, converted and encoded with H.264, sealed and
// sent by the host video task over a real QUIC connection on loopback to the
// viewer's video reader, which opens, decodes and converts each frame.
//
//   BM_X11EncodeOnly1080p     H.264 encode alone of pictures captured from
//                             that screen (up to four encoder threads)
//   BM_X11HostPipeline1080p   frames per second of the host's pipeline (and
//                             of the whole one), run as fast as it goes,
//                             beside the encoder alone on the very pictures
//                             the pipeline encodes (counter "fraction")
//   BM_X11FrameLatency        from the capture that first holds a change on
//                             the screen to the viewer's decoded pixels
//                             (iteration time), at the product's frame pace,
//                             less the encode and decode of that very picture
//                             in the same run ("over_encode_decode_ms")
//   BM_X11EncodeDecode1080p   encode, decode and pixel conversion of one such
//                             picture alone
//   BM_X11Passthrough1080p    raw passthrough frames per second through the
//                             same pipeline, and the copies each side makes
//   BM_X11SessionCpu          the CPU a host and a viewer process each use
//                             at the product's frame pace, for a still
//                             desktop (scene 0) and a window being dragged
//                             (scene 1), and the rate the host sends beside
//                             the quality preset's (preset 1 speed, 2
//                             balanced, 3 quality; 0 none chosen)
//
// Each benchmark starts its own Xvfb and skips when that cannot start.

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <sstream>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>

#include "interleaved_rounds.hpp"
#include "zelk/capture/capture_source.hpp"
#include "zelk/capture/testing/run.hpp"
#include "zelk/capture/testing/xvfb.hpp"
#include "zelk/codec/video_decoder.hpp"
#include "zelk/codec/video_encoder.hpp"
#include "host/host_video.hpp"
#include "host/media_selection.hpp"
#include "link/secure.hpp"
#include "zelk/core/pixel_buffer_pool.hpp"
#include "zelk/core/session_event.hpp"
#include "viewer/video_pixels.hpp"
#include "viewer/viewer_counters.hpp"
#include "viewer/viewer_video.hpp"
#include "zelk/net/quic_endpoint.hpp"
#include "zelk/base/log.hpp"
#include "zelk/base/timeout.hpp"

// Xlib last: its macros (None, Bool, True) clash with the headers above.
#include "x11_desktop.hpp"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using zelk::capture::testing::Xvfb;
using zelk::capture::CapturedFrame;

using zelk::bench::kW;
using zelk::bench::kH;
using zelk::bench::kMarkX;
using zelk::bench::kMarkY;
using zelk::bench::kMarkSize;
using zelk::bench::Animator;
using zelk::bench::Desktop;
using zelk::bench::Screen;
using zelk::bench::start_screen;
constexpr std::uint32_t kBitrate = 4'000'000;
constexpr std::uint32_t kMarkCx = kMarkX + kMarkSize / 2, kMarkCy = kMarkY + kMarkSize / 2;

std::string env_or(const char* name, std::string fallback) {
  const char* v = std::getenv(name);
  return v && *v ? v : fallback;
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Pictures of the desktop as the dragged window moves (and, with `marks`, as
// the marker changes colour every picture).
std::optional<std::vector<CapturedFrame>> capture_sequence(benchmark::State& state, Screen& screen, unsigned n,
                                                           bool marks) {
  auto source = zelk::capture::new_platform_source(screen.server->display());
  if (!source) {
    state.SkipWithError(("X11 capture did not start: " + source.error().message()).c_str());
    return std::nullopt;
  }
  std::vector<CapturedFrame> frames;
  for (unsigned t = 0; t < n; ++t) {
    screen.desktop->step(t);
    if (marks) screen.desktop->mark(t % 2 ? 0xff0000 : 0x00ff00);
    auto frame = zelk::capture::testing::run((*source)->capture(0));
    if (!frame) {
      state.SkipWithError("capture failed");
      return std::nullopt;
    }
    frames.push_back(std::move(*frame));
  }
  return frames;
}

// Frames per second of encoding `frames` in turn, as the pipeline encodes:
// on an encoder warmed by a key frame of the first picture (not timed), then
// a key frame every kKeyFrameInterval-th. Each picture counts as changed
// where it changed from the one before it; going round to the first again,
// wherever any picture of the sequence changed.
std::optional<double> encode_only_fps(benchmark::State& state, const std::vector<CapturedFrame>& frames,
                                      unsigned count) {
  auto encoder = zelk::codec::new_encoder(zelk::codec::Codec::H264, kW, kH, kBitrate);
  if (!encoder) {
    state.SkipWithError(encoder.error().message().c_str());
    return std::nullopt;
  }
  CapturedFrame round_again = frames.front();
  round_again.changed = zelk::capture::kNoRows;
  for (const auto& f : frames) round_again.changed = zelk::capture::unite(round_again.changed, f.changed.within(f.height));
  if (!(*encoder)->encode(frames.front(), true)) {
    state.SkipWithError("the key frame does not encode");
    return std::nullopt;
  }
  const auto start = Clock::now();
  for (unsigned i = 1; i <= count; ++i) {
    const CapturedFrame& picture = i % frames.size() == 0 ? round_again : frames[i % frames.size()];
    auto out = (*encoder)->encode(picture, i % zelk::core::kKeyFrameInterval == 0);
    if (!out) {
      state.SkipWithError(out.error().message().c_str());
      return std::nullopt;
    }
  }
  return count / std::chrono::duration<double>(Clock::now() - start).count();
}

// When the first capture that holds each new marker colour began and ended.
struct CaptureTimes {
  struct First {
    std::uint32_t rgb = 0;
    Clock::time_point start, end;
  };
  std::mutex mu;
  std::uint32_t last_rgb = 0xffffffff;
  std::vector<First> firsts;

  // The capture that first showed the latest change to `rgb`. It may have
  // begun before the change: the X server serves it later.
  std::optional<First> latest_first_with(std::uint32_t rgb) {
    std::lock_guard lock(mu);
    for (auto it = firsts.rbegin(); it != firsts.rend(); ++it) {
      if (it->rgb == rgb) return *it;
    }
    return std::nullopt;
  }
};

std::uint32_t rgb_at(const std::uint8_t* p, bool bgra) {
  const std::uint32_t r = bgra ? p[2] : p[0], g = p[1], b = bgra ? p[0] : p[2];
  // Rounded to the colours the marker takes, so that codec loss does not count.
  auto level = [](std::uint32_t v) { return v >= 128 ? 0xffu : 0u; };
  return level(r) << 16 | level(g) << 8 | level(b);
}

// The X11 source, noting when each capture that first shows a new marker
// colour began.
class TimedSource final : public zelk::capture::CaptureSource {
 public:
  TimedSource(std::unique_ptr<zelk::capture::CaptureSource> inner, std::shared_ptr<CaptureTimes> times)
      : inner_(std::move(inner)), times_(std::move(times)) {}
  asio::awaitable<zelk::Result<std::vector<zelk::capture::Monitor>>> monitors() override {
    co_return co_await inner_->monitors();
  }
  asio::awaitable<zelk::Result<CapturedFrame>> capture(std::uint32_t monitor) override {
    const auto start = Clock::now();
    auto frame = co_await inner_->capture(monitor);
    note(frame, start);
    co_return frame;
  }
  asio::awaitable<zelk::Result<CapturedFrame>> capture_changes(std::uint32_t monitor) override {
    const auto start = Clock::now();
    auto frame = co_await inner_->capture_changes(monitor);
    note(frame, start);
    co_return frame;
  }
  void recycle(CapturedFrame frame) override { inner_->recycle(std::move(frame)); }

 private:
  void note(const zelk::Result<CapturedFrame>& frame, Clock::time_point start) {
    if (!frame || frame->width <= kMarkCx || frame->height <= kMarkCy || frame->data.empty()) return;
    const std::uint32_t rgb = rgb_at(&frame->data[std::size_t{kMarkCy} * frame->stride + kMarkCx * 4], true);
    std::lock_guard lock(times_->mu);
    if (rgb != times_->last_rgb) {
      times_->last_rgb = rgb;
      times_->firsts.push_back({rgb, start, Clock::now()});
    }
  }

  std::unique_ptr<zelk::capture::CaptureSource> inner_;
  std::shared_ptr<CaptureTimes> times_;
};

// Every encode the pipeline's encoder made: when it ran, the marker colour of
// its picture and, when asked, the payload (for a decoder beside the viewer's)
// and copies of some pictures (for the encoder alone to encode the same ones).
struct EncodeLog {
  struct Entry {
    Clock::time_point start, end;
    std::uint32_t rgb = 0;
    std::vector<std::uint8_t> payload;
  };
  std::mutex mu;
  std::vector<Entry> entries;
  bool keep_payloads = false;
  std::size_t encodes = 0;

  // Pictures [from, from + count) of the encoder's are recorded. So that
  // recording barely slows the pipeline (a slower pipeline sees more motion
  // between its pictures), the memory is made ready beforehand and only the
  // rows each picture changed are copied; the rest is filled in afterwards.
  void record(std::size_t from, std::size_t count) {
    record_from_ = from;
    recorded_.resize(count);
    for (auto& f : recorded_) f.data.resize(std::size_t{kW} * kH * 4);
  }
  void note_picture(std::size_t n, const CapturedFrame& frame) {
    if (n < record_from_ || n >= record_from_ + recorded_.size() || frame.data.size() != recorded_[0].data.size()) {
      return;
    }
    const std::size_t k = n - record_from_;
    CapturedFrame& to = recorded_[k];
    std::vector<std::uint8_t> bytes = std::move(to.data);
    to = CapturedFrame{{}, frame.width, frame.height, frame.stride, frame.monitor, frame.format,
                       frame.origin_x, frame.origin_y, frame.changed};
    to.data = std::move(bytes);
    const auto rows = k == 0 ? zelk::capture::RowSpan{0, frame.height} : frame.changed.within(frame.height);
    if (!rows.empty()) {
      std::memcpy(to.data.data() + std::size_t{rows.top} * frame.stride,
                  frame.data.data() + std::size_t{rows.top} * frame.stride,
                  std::size_t{rows.bottom - rows.top} * frame.stride);
    }
    ++recorded_count_;
  }
  // The recorded pictures once all were taken, whole.
  std::optional<std::vector<CapturedFrame>> recorded() {
    std::lock_guard lock(mu);
    if (recorded_.empty() || recorded_count_ < recorded_.size()) return std::nullopt;
    for (std::size_t k = 1; k < recorded_.size(); ++k) {
      const auto rows = recorded_[k].changed.within(recorded_[k].height);
      const std::size_t stride = recorded_[k].stride, height = recorded_[k].height;
      auto keep = [&](std::size_t top, std::size_t bottom) {
        if (bottom > top) {
          std::memcpy(recorded_[k].data.data() + top * stride, recorded_[k - 1].data.data() + top * stride,
                      (bottom - top) * stride);
        }
      };
      keep(0, rows.empty() ? height : rows.top);
      if (!rows.empty()) keep(rows.bottom, height);
    }
    return std::move(recorded_);
  }

  // Mean encode time in milliseconds of the entries from `first` on.
  double mean_ms(std::size_t first) {
    std::lock_guard lock(mu);
    double sum = 0;
    for (std::size_t i = first; i < entries.size(); ++i) sum += ms(entries[i].end - entries[i].start);
    return entries.size() > first ? sum / static_cast<double>(entries.size() - first) : 0.0;
  }
  std::size_t size() {
    std::lock_guard lock(mu);
    return entries.size();
  }

 private:
  std::size_t record_from_ = 0, recorded_count_ = 0;
  std::vector<CapturedFrame> recorded_;
};

// The pipeline's encoder, timing each encode for the log. The copies it makes
// for the log are taken outside the timed call.
class TimedEncoder final : public zelk::codec::VideoEncoder {
 public:
  TimedEncoder(std::unique_ptr<zelk::codec::VideoEncoder> inner, std::shared_ptr<EncodeLog> log)
      : inner_(std::move(inner)), log_(std::move(log)) {}
  zelk::codec::Codec codec() const override { return inner_->codec(); }
  void set_bitrate(std::uint32_t bps) override { inner_->set_bitrate(bps); }
  std::optional<std::vector<std::uint8_t>> raw_payload_header(const CapturedFrame& frame) const override {
    return inner_->raw_payload_header(frame);
  }
  zelk::Result<zelk::codec::EncodedFrame> encode(const CapturedFrame& frame, bool force_keyframe) override {
    const auto start = Clock::now();
    auto out = inner_->encode(frame, force_keyframe);
    const auto end = Clock::now();
    std::lock_guard lock(log_->mu);
    log_->note_picture(log_->encodes++, frame);
    if (!out) return out;
    EncodeLog::Entry entry{start, end, 0, {}};
    if (frame.width > kMarkCx && frame.height > kMarkCy) {
      entry.rgb = rgb_at(&frame.data[std::size_t{kMarkCy} * frame.stride + kMarkCx * 4], true);
    }
    if (log_->keep_payloads) entry.payload = out->data;
    log_->entries.push_back(std::move(entry));
    return out;
  }

 private:
  std::unique_ptr<zelk::codec::VideoEncoder> inner_;
  std::shared_ptr<EncodeLog> log_;
};

// What the viewer's decoded frames showed: how many, and when the marker
// first took each colour.
struct ViewerSeen {
  std::atomic<std::uint64_t> frames{0};
  std::mutex mu;
  std::uint32_t last_rgb = 0xffffffff;
  std::vector<std::pair<std::uint32_t, Clock::time_point>> firsts;

  void frame(const zelk::core::DecodedFrame& f) {
    ++frames;
    if (f.width <= kMarkCx || f.height <= kMarkCy) return;
    const std::uint32_t rgb = rgb_at(&f.rgba[(std::size_t{kMarkCy} * f.width + kMarkCx) * 4], false);
    std::lock_guard lock(mu);
    if (rgb != last_rgb) {
      last_rgb = rgb;
      firsts.emplace_back(rgb, Clock::now());
    }
  }
  std::optional<Clock::time_point> first_with(std::uint32_t rgb, Clock::time_point after) {
    std::lock_guard lock(mu);
    for (const auto& [c, t] : firsts) {
      if (c == rgb && t >= after) return t;
    }
    return std::nullopt;
  }
};

asio::awaitable<void> consume_viewer(zelk::core::EventReceiver events, std::shared_ptr<ViewerSeen> seen) {
  for (;;) {
    auto e = co_await events.recv();
    if (!e) co_return;
    if (auto* video = std::get_if<zelk::core::event::VideoFrame>(&*e)) {
      seen->frame(video->frame);
      // Back to the viewer's pool, as the application does with a shown picture.
      zelk::core::PixelBufferPool::shared().give_back(std::move(video->frame.rgba));
    }
  }
}

asio::awaitable<void> consume_host(zelk::core::EventReceiver events) {
  for (;;) {
    auto e = co_await events.recv();
    if (!e) co_return;
    std::fprintf(stderr, "host event: %s\n", zelk::core::debug_string(*e).c_str());
  }
}

struct Link {
  std::shared_ptr<zelk::net::QuicEndpoint> host_endpoint, viewer_endpoint;
  std::shared_ptr<zelk::net::QuicConnection> host, viewer;
};

asio::awaitable<zelk::Result<Link>> open_link(asio::any_io_executor ex) {
  Link link;
  const asio::ip::udp::endpoint any(asio::ip::make_address("127.0.0.1"), 0);
  auto he = zelk::net::make_quic_endpoint(ex, any);
  if (!he) co_return std::unexpected(he.error());
  auto ve = zelk::net::make_quic_endpoint(ex, any);
  if (!ve) co_return std::unexpected(ve.error());
  link.host_endpoint = *he;
  link.viewer_endpoint = *ve;
  auto dialed = co_await link.viewer_endpoint->connect(link.host_endpoint->local_endpoint(), "zelkapp");
  if (!dialed) co_return std::unexpected(dialed.error());
  link.viewer = *dialed;
  auto accepted = co_await link.host_endpoint->accept();
  if (!accepted) co_return std::unexpected(accepted.error());
  link.host = *accepted;
  if (auto h = co_await link.host->handshake(); !h) co_return std::unexpected(h.error());
  co_return link;
}

// A viewer that takes each frame off its stream and drops it, as far as the
// host can tell a viewer on a machine of its own: its decoding then takes no
// cores from the host.
asio::awaitable<void> drain_video(std::shared_ptr<zelk::net::QuicConnection> conn, std::shared_ptr<ViewerSeen> seen) {
  std::vector<std::uint8_t> spare;
  for (;;) {
    auto stream = co_await conn->accept_uni();
    if (!stream) co_return;
    auto frame = co_await zelk::core::read_uni_frame(**stream, std::move(spare));
    if (!frame) co_return;
    spare = std::move(*frame);
    ++seen->frames;
  }
}

// The host video task and the viewer video reader over one QUIC connection
// on loopback. The network runs on one thread (the engine's strand), the
// viewer decodes on a pool of its own, the host encodes on the blocking pool.
class Pipeline {
 public:
  Pipeline() : work_guard_(io_.get_executor()), thread_([this] { io_.run(); }) {}
  ~Pipeline() { stop(); }

  // With `decode` false the viewer only drains the frames (drain_video).
  std::string start(zelk::core::MediaFactory media, std::chrono::milliseconds frame_interval, bool decode = true) {
    auto link = asio::co_spawn(io_, open_link(io_.get_executor()), asio::use_future).get();
    if (!link) return link.error().message();
    link_ = std::move(*link);
    const zelk::crypto::Key key{7, 7, 7};
    auto [host_tx, host_rx] = zelk::core::make_event_channel();
    auto [viewer_tx, viewer_rx] = zelk::core::make_event_channel();
    zelk::core::HostTimings timings;
    timings.frame_interval = frame_interval;
    zelk::core::VideoTask task{
        .connection = link_.host,
        .send_cipher = zelk::core::new_cipher_state(key),
        .cells = cells,
        .granted = zelk::net::Permissions{.view = true},
        .media = std::move(media),
        .timings = timings,
        .events = host_tx,
    };
    asio::co_spawn(io_, zelk::core::run_host_video(std::move(task)), [this](std::exception_ptr) { host_done_ = true; });
    if (decode) {
      asio::co_spawn(io_,
                     zelk::core::run_viewer_video_reader(link_.viewer, zelk::core::new_cipher_state(key), viewer_tx,
                                                         counters, decode_pool_.get_executor()),
                     [this](std::exception_ptr) { viewer_done_ = true; });
    } else {
      asio::co_spawn(io_, drain_video(link_.viewer, seen), [this](std::exception_ptr) { viewer_done_ = true; });
    }
    asio::co_spawn(io_, consume_viewer(std::move(viewer_rx), seen), asio::detached);
    asio::co_spawn(io_, consume_host(std::move(host_rx)), asio::detached);
    return {};
  }

  void stop() {
    if (stopped_) return;
    stopped_ = true;
    if (link_.host) {
      asio::post(io_, [this] { link_.host->close(0, "done"); });
      for (auto until = Clock::now() + 10s; !(host_done_ && viewer_done_) && Clock::now() < until;) {
        std::this_thread::sleep_for(1ms);
      }
      asio::post(io_, [this] {
        link_.host_endpoint->close();
        link_.viewer_endpoint->close();
      });
    }
    work_guard_.reset();
    std::this_thread::sleep_for(50ms);
    io_.stop();
    thread_.join();
    decode_pool_.join();
  }

  std::shared_ptr<zelk::core::HostSessionCells> cells = std::make_shared<zelk::core::HostSessionCells>();
  std::shared_ptr<zelk::core::ViewerCounters> counters = std::make_shared<zelk::core::ViewerCounters>();
  std::shared_ptr<ViewerSeen> seen = std::make_shared<ViewerSeen>();

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_guard_;
  asio::thread_pool decode_pool_{2};
  std::thread thread_;
  Link link_;
  std::atomic<bool> host_done_{false}, viewer_done_{false};
  bool stopped_ = false;
};

zelk::core::MediaFactory x11_media(const std::string& display, std::shared_ptr<CaptureTimes> times = {},
                                   zelk::codec::Codec codec = zelk::codec::Codec::H264,
                                   std::shared_ptr<EncodeLog> log = {}) {
  return zelk::core::MediaFactory{
      .capture_source =
          [display, times]() -> std::unique_ptr<zelk::capture::CaptureSource> {
            auto source = zelk::capture::new_platform_source(display);
            if (!source) return zelk::capture::new_mock_source();
            if (!times) return std::move(*source);
            return std::make_unique<TimedSource>(std::move(*source), times);
          },
      .codec_choice = [codec] { return codec; },
      .encoder = [log](zelk::codec::Codec c, std::uint32_t w, std::uint32_t h,
                       std::uint32_t bitrate) -> zelk::Result<std::unique_ptr<zelk::codec::VideoEncoder>> {
        auto made = zelk::codec::new_encoder(c, w, h, bitrate);
        if (!made || !log) return made;
        return std::make_unique<TimedEncoder>(std::move(*made), log);
      },
      .input_sink = [] { return zelk::Result<std::unique_ptr<zelk::input::InputSink>>(zelk::input::new_noop_sink()); },
      .rate_observer = {},
  };
}

// Encode, decode and pixel conversion of each picture after a key frame (the
// pipeline sends one in 120, so it stays out of the figures): the time of each
// step per picture, in milliseconds.
struct EncodeDecodeTimes {
  std::vector<double> encode, decode, both;
};
std::optional<EncodeDecodeTimes> encode_decode_times(benchmark::State& state, const std::vector<CapturedFrame>& frames,
                                                     std::size_t count) {
  auto encoder = zelk::codec::new_encoder(zelk::codec::Codec::H264, kW, kH, kBitrate);
  auto decoder = zelk::codec::new_decoder(zelk::codec::Codec::H264, kW, kH);
  if (!encoder || !decoder) {
    state.SkipWithError("cannot create the codec");
    return std::nullopt;
  }
  auto key = (*encoder)->encode(frames.front(), true);
  if (!key || !(*decoder)->decode(key->data)) {
    state.SkipWithError("the key frame does not encode and decode");
    return std::nullopt;
  }
  EncodeDecodeTimes times;
  for (std::size_t i = 1; i <= count; ++i) {
    const auto t0 = Clock::now();
    auto payload = (*encoder)->encode(frames[i % frames.size()], false);
    const auto t1 = Clock::now();
    if (!payload) {
      state.SkipWithError(payload.error().message().c_str());
      return std::nullopt;
    }
    auto picture = (*decoder)->decode(payload->data);
    if (!picture) {
      state.SkipWithError(picture.error().message().c_str());
      return std::nullopt;
    }
    auto pixels = zelk::core::nv12_to_pixels(*picture);
    (*decoder)->recycle(std::move(picture->data));  // as the viewer does
    const auto t2 = Clock::now();
    benchmark::DoNotOptimize(pixels);
    if (pixels) zelk::core::PixelBufferPool::shared().give_back(std::move(pixels->rgba));
    times.encode.push_back(ms(t1 - t0));
    times.decode.push_back(ms(t2 - t1));
    times.both.push_back(ms(t2 - t0));
  }
  return times;
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Frames the host sent and the viewer decoded per second over five seconds
// (counters "fps" and "viewer_fps", and the iteration time); the host's rate.
double measure_rates(benchmark::State& state, Pipeline& pipeline) {
  const auto sent0 = pipeline.cells->counters.frames_sent.load();
  const auto decoded0 = pipeline.seen->frames.load();
  const auto t0 = Clock::now();
  std::this_thread::sleep_for(5s);
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  const double fps = static_cast<double>(pipeline.cells->counters.frames_sent.load() - sent0) / secs;
  state.SetIterationTime(secs);
  state.counters["fps"] = fps;
  state.counters["viewer_fps"] = static_cast<double>(pipeline.seen->frames.load() - decoded0) / secs;
  return fps;
}

void BM_X11EncodeOnly1080p(benchmark::State& state) {
  auto screen = start_screen(state);
  if (!screen) return;
  auto frames = capture_sequence(state, *screen, 60, false);
  if (!frames) return;
  for (auto _ : state) {
    auto fps = encode_only_fps(state, *frames, 240);
    if (!fps) return;
    state.SetIterationTime(240 / *fps);
    state.counters["fps"] = *fps;
  }
}
BENCHMARK(BM_X11EncodeOnly1080p)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);

// Pictures as the pipeline encodes them, with the rows the host marked as
// changed: copies of `count` pictures after the first `skip`, taken from a
// pipeline run as fast as it goes over the window being dragged every `drag`.
std::optional<std::vector<CapturedFrame>> pipeline_pictures(benchmark::State& state, Screen& screen,
                                                            std::chrono::milliseconds drag, std::size_t skip,
                                                            std::size_t count) {
  Animator animator(screen.server->display(), screen.desktop->dragged(), drag);
  auto log = std::make_shared<EncodeLog>();
  log->record(skip, count);
  Pipeline pipeline;
  if (auto err = pipeline.start(x11_media(screen.server->display(), {}, zelk::codec::Codec::H264, log), 1ms);
      !err.empty()) {
    state.SkipWithError(("no loopback link: " + err).c_str());
    return std::nullopt;
  }
  for (auto until = Clock::now() + 30s; Clock::now() < until;) {
    std::this_thread::sleep_for(50ms);
    if (auto pictures = log->recorded()) return pictures;
  }
  state.SkipWithError("the pipeline encoded too few pictures");
  return std::nullopt;
}

// The host's pipeline run as fast as it goes over the window being dragged
// every `drag`, its viewer decoding or only draining the frames: frames per
// second sent, the mean encode time per picture within it, and the median
// idle time of the encoder between one picture's encode and the next's.
struct PipelineRate {
  double fps = 0, encode_ms = 0, between_encodes_ms = 0;
};
std::optional<PipelineRate> pipeline_rate(benchmark::State& state, Screen& screen, std::chrono::milliseconds drag,
                                          bool decode) {
  Animator animator(screen.server->display(), screen.desktop->dragged(), drag);
  auto log = std::make_shared<EncodeLog>();
  Pipeline pipeline;
  if (auto err = pipeline.start(x11_media(screen.server->display(), {}, zelk::codec::Codec::H264, log), 1ms, decode);
      !err.empty()) {
    state.SkipWithError(("no loopback link: " + err).c_str());
    return std::nullopt;
  }
  std::this_thread::sleep_for(1500ms);  // past the first key frame and the start
  const std::size_t first = log->size();
  PipelineRate rate;
  rate.fps = measure_rates(state, pipeline);
  if (pipeline.cells->counters.frames_sent.load() == 0) {
    state.SkipWithError("no frame was sent");
    return std::nullopt;
  }
  rate.encode_ms = log->mean_ms(first);
  std::lock_guard lock(log->mu);
  std::vector<double> gaps;
  for (std::size_t i = first + 1; i < log->entries.size(); ++i) {
    gaps.push_back(ms(log->entries[i].start - log->entries[i - 1].end));
  }
  rate.between_encodes_ms = median(gaps);
  return rate;
}

// Rounds of the encoder alone, of the host's pipeline and of the whole
// pipeline in turn, the order reversed every other round (A B C, C B A ...):
// the median of the rounds' rate ratios and their spread. The encoder alone
// encodes pictures the pipeline encoded, with the same changed rows and key
// frames as often, on an encoder past its first frame, so that both sides do
// the same work per picture (a pipeline sees more motion between its pictures
// than a sequence captured step by step, and motion costs the encoder).
//   fraction             the host's pipeline (its viewer only draining the
//                        frames, as a viewer on a machine of its own) over
//                        the encoder alone: the host's share of the goal
//   fraction_with_viewer the same with the viewer decoding on this machine,
//                        its cores taken from the host's encoder
// "pipeline_encode_ms" is the host pipeline's own encode time per picture,
// "between_encodes_ms" how long its encoder waits between pictures (hand-offs,
// sealing, sending), both beside "pipeline_period_ms".
void BM_X11HostPipeline1080p(benchmark::State& state) {
  auto screen = start_screen(state);
  if (!screen) return;
  constexpr auto kDrag = 4ms;
  auto frames = pipeline_pictures(state, *screen, kDrag, 30, 60);
  if (!frames) return;
  const int rounds = std::stoi(env_or("ZELK_BENCH_PIPELINE_ROUNDS", "5"));
  std::vector<double> fractions, with_viewer, encoder_fps, host_fps, whole_fps, encode_ms, between_ms;
  for (auto _ : state) {
    for (int r = 0; r < rounds; ++r) {
      std::optional<double> alone;
      std::optional<PipelineRate> host, whole;
      const std::array<int, 3> order = r % 2 == 0 ? std::array{0, 1, 2} : std::array{2, 1, 0};
      for (int side : order) {
        if (side == 0 && !(alone = encode_only_fps(state, *frames, 240))) return;
        if (side == 1 && !(host = pipeline_rate(state, *screen, kDrag, false))) return;
        if (side == 2 && !(whole = pipeline_rate(state, *screen, kDrag, true))) return;
      }
      encoder_fps.push_back(*alone);
      host_fps.push_back(host->fps);
      whole_fps.push_back(whole->fps);
      encode_ms.push_back(host->encode_ms);
      between_ms.push_back(host->between_encodes_ms);
      fractions.push_back(host->fps / *alone);
      with_viewer.push_back(whole->fps / *alone);
    }
    state.SetIterationTime(5.0 * 2 * rounds);
  }
  state.counters["encode_only_fps"] = median(encoder_fps);
  state.counters["fps"] = median(host_fps);
  state.counters["fps_with_viewer"] = median(whole_fps);
  state.counters["encode_only_ms"] = 1000 / median(encoder_fps);
  state.counters["pipeline_period_ms"] = 1000 / median(host_fps);
  state.counters["pipeline_encode_ms"] = median(encode_ms);
  state.counters["between_encodes_ms"] = median(between_ms);
  state.counters.erase("viewer_fps");
  zelk::bench::report_ratio(state, "fraction_with_viewer", with_viewer);
  zelk::bench::report_ratio(state, "fraction", fractions);
}
BENCHMARK(BM_X11HostPipeline1080p)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);

// Raw passthrough frames of the screen, as fast as they go. Copies of a
// picture's bytes per frame on each side, beside the cipher's own pass (which
// reads the plain bytes and writes the sealed ones) and the transport's packet
// buffers:
//   host    1: the capture thread copies the XShm segment into the picture
//             (setting alpha); the seal encrypts from the picture straight
//             into the wire frame behind the message header, and the stream
//             takes that buffer without copying it.
//   viewer  1: the stream's bytes are read into one buffer and opened in place;
//             the message and passthrough headers are read where they lie and
//             the pixels converted from there into the event's RGBA picture.
constexpr int kPassthroughHostCopies = 1, kPassthroughViewerCopies = 1;

void BM_X11Passthrough1080p(benchmark::State& state) {
  auto screen = start_screen(state);
  if (!screen) return;
  Animator animator(screen->server->display(), screen->desktop->dragged(), 4ms);
  Pipeline pipeline;
  if (auto err = pipeline.start(x11_media(screen->server->display(), {}, zelk::codec::Codec::Unspecified), 1ms);
      !err.empty()) {
    state.SkipWithError(("no loopback link: " + err).c_str());
    return;
  }
  std::this_thread::sleep_for(1500ms);
  for (auto _ : state) {
    measure_rates(state, pipeline);
    state.counters["host_copies"] = kPassthroughHostCopies;
    state.counters["viewer_copies"] = kPassthroughViewerCopies;
  }
  if (pipeline.counters->frames_decoded.load() == 0) state.SkipWithError("no frame was decoded");
}
BENCHMARK(BM_X11Passthrough1080p)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);

// Decodes, beside the viewer, every payload the pipeline's encoder made, in
// order, with a decoder and pixel conversion like the viewer's: the time each
// one took (milliseconds, by log entry).
class MirrorDecoder {
 public:
  explicit MirrorDecoder(std::shared_ptr<EncodeLog> log)
      : log_(std::move(log)), decoder_(zelk::codec::new_decoder(zelk::codec::Codec::H264, kW, kH)) {}
  bool ok() const { return decoder_.has_value(); }

  // Decodes the payloads logged since the last call; false when one fails.
  bool catch_up() {
    std::vector<std::vector<std::uint8_t>> payloads;
    {
      std::lock_guard lock(log_->mu);
      for (std::size_t i = times_ms.size(); i < log_->entries.size(); ++i) {
        payloads.push_back(std::move(log_->entries[i].payload));
      }
    }
    for (const auto& payload : payloads) {
      const auto t0 = Clock::now();
      auto picture = (*decoder_)->decode(payload);
      if (!picture) return false;
      auto pixels = zelk::core::nv12_to_pixels(*picture);
      (*decoder_)->recycle(std::move(picture->data));
      const auto t1 = Clock::now();
      if (!pixels) return false;
      benchmark::DoNotOptimize(pixels);
      zelk::core::PixelBufferPool::shared().give_back(std::move(pixels->rgba));
      times_ms.push_back(ms(t1 - t0));
    }
    return true;
  }

  std::vector<double> times_ms;

 private:
  std::shared_ptr<EncodeLog> log_;
  zelk::Result<std::unique_ptr<zelk::codec::VideoDecoder>> decoder_;
};

// From the capture that first holds a change of the marker's colour to the
// viewer's decoded pixels showing it (iteration time), at the product's frame
// pace, beside the encode and the decode of that very picture in the same
// run: the encode as the pipeline's encoder did it, the decode (and pixel
// conversion) of its payload by a decoder like the viewer's, run between the
// changes. "over_encode_decode_ms" is the median of what each change took
// beyond its encode and decode (its spread in the _p25, _p75, _min and _max
// counters), made of the capture itself ("capture_ms"), the wait before the
// encode began ("to_encode_ms") and what follows the encode beside the
// decode: sealing, the loopback link, opening and hand-offs ("rest_ms").
void BM_X11FrameLatency(benchmark::State& state) {
  auto screen = start_screen(state);
  if (!screen) return;
  Animator animator(screen->server->display(), screen->desktop->dragged(), 16ms);
  auto times = std::make_shared<CaptureTimes>();
  auto log = std::make_shared<EncodeLog>();
  log->keep_payloads = true;
  MirrorDecoder mirror(log);
  if (!mirror.ok()) {
    state.SkipWithError("cannot create the decoder");
    return;
  }
  Pipeline pipeline;
  if (auto err = pipeline.start(x11_media(screen->server->display(), times, zelk::codec::Codec::H264, log), 33ms);
      !err.empty()) {
    state.SkipWithError(("no loopback link: " + err).c_str());
    return;
  }
  std::this_thread::sleep_for(1500ms);
  const std::array<std::uint32_t, 4> colours{0xff0000, 0x00ff00, 0x0000ff, 0xffff00};
  std::vector<double> capture_to_pixels, change_to_pixels, encode, decode, over, capture, to_encode, rest;
  unsigned i = 0;
  for (auto _ : state) {
    const std::uint32_t rgb = colours[i++ % colours.size()];
    const auto before = Clock::now();
    screen->desktop->mark(rgb);
    std::optional<Clock::time_point> shown;
    for (auto until = before + 10s; !shown && Clock::now() < until;) {
      std::this_thread::sleep_for(200us);
      shown = pipeline.seen->first_with(rgb, before);
    }
    const auto captured = times->latest_first_with(rgb);
    if (!shown || !captured) {
      std::fprintf(stderr, "colour %06x: captured %d shown %d, viewer frames %llu\n", rgb, captured.has_value(),
                   shown.has_value(), static_cast<unsigned long long>(pipeline.seen->frames.load()));
      state.SkipWithError("the change never reached the viewer");
      return;
    }
    if (!mirror.catch_up()) {
      state.SkipWithError("a payload of the pipeline does not decode");
      return;
    }
    // The encode of the picture that showed the change first.
    std::optional<std::size_t> k;
    {
      std::lock_guard lock(log->mu);
      for (std::size_t e = 0; e < mirror.times_ms.size() && !k; ++e) {
        if (log->entries[e].rgb == rgb && log->entries[e].start >= captured->start) k = e;
      }
      if (k) {
        const auto& entry = log->entries[*k];
        const double c2p = ms(*shown - captured->start), enc = ms(entry.end - entry.start), dec = mirror.times_ms[*k];
        capture_to_pixels.push_back(c2p);
        encode.push_back(enc);
        decode.push_back(dec);
        over.push_back(c2p - enc - dec);
        capture.push_back(ms(captured->end - captured->start));
        to_encode.push_back(ms(entry.start - captured->end));
        rest.push_back(ms(*shown - entry.end) - dec);
      }
    }
    if (!k) {
      state.SkipWithError("no encode of the change was logged");
      return;
    }
    change_to_pixels.push_back(ms(*shown - before));
    state.SetIterationTime(std::chrono::duration<double>(*shown - captured->start).count());
    // Off the 33 ms grid, so that changes land at every phase of it.
    std::this_thread::sleep_for(std::chrono::milliseconds(40 + (i * 7) % 30));
  }
  auto mean = [](const std::vector<double>& v) {
    double sum = 0;
    for (double x : v) sum += x;
    return v.empty() ? 0.0 : sum / static_cast<double>(v.size());
  };
  // The same cut points as the application window's benchmark, for a side-by-side reading.
  const auto at_fraction = [](std::vector<double> v, double f) {
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(f * static_cast<double>(v.size())))];
  };
  state.counters["capture_to_pixels_ms"] = mean(capture_to_pixels);
  state.counters["capture_to_pixels_p50_ms"] = at_fraction(capture_to_pixels, 0.5);
  state.counters["capture_to_pixels_p95_ms"] = at_fraction(capture_to_pixels, 0.95);
  state.counters["capture_to_pixels_max_ms"] = at_fraction(capture_to_pixels, 1.0);
  state.counters["change_to_pixels_ms"] = mean(change_to_pixels);
  state.counters["change_to_pixels_p50_ms"] = at_fraction(change_to_pixels, 0.5);
  state.counters["change_to_pixels_p95_ms"] = at_fraction(change_to_pixels, 0.95);
  state.counters["change_to_pixels_max_ms"] = at_fraction(change_to_pixels, 1.0);
  state.counters["encode_p50_ms"] = median(encode);
  state.counters["decode_p50_ms"] = median(decode);
  state.counters["capture_p50_ms"] = median(capture);
  state.counters["to_encode_p50_ms"] = median(to_encode);
  state.counters["rest_p50_ms"] = median(rest);
  // The goal: at most 3 ms over the encode and decode of the same picture.
  zelk::bench::report_ratio(state, "over_encode_decode_ms", over);
}
BENCHMARK(BM_X11FrameLatency)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(60);

void BM_X11EncodeDecode1080p(benchmark::State& state) {
  auto screen = start_screen(state);
  if (!screen) return;
  auto frames = capture_sequence(state, *screen, 60, true);
  if (!frames) return;
  auto times = encode_decode_times(state, *frames, static_cast<std::size_t>(state.max_iterations));
  if (!times) return;
  std::size_t i = 0;
  for (auto _ : state) state.SetIterationTime(times->both[i++] / 1e3);
  auto mean = [](const std::vector<double>& v) {
    double sum = 0;
    for (double x : v) sum += x;
    return sum / static_cast<double>(v.size());
  };
  state.counters["encode_ms"] = mean(times->encode);
  state.counters["decode_and_pixels_ms"] = mean(times->decode);
  state.counters["encode_decode_p50_ms"] = median(times->both);
}
BENCHMARK(BM_X11EncodeDecode1080p)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(60);

// ---- host and viewer in processes of their own ----
//
// The benchmark runs this program twice more: once as the host (the X11
// source on the benchmark's Xvfb, H.264, the host video task listening on
// loopback) and once as the viewer (the viewer's video reader, decoding on a
// pool of its own). Each child measures its own CPU time over the same number
// of seconds after a warm-up and writes "key value" lines to a file the
// parent reads. The role is passed in the environment; only then is the role's
// benchmark registered.

constexpr const char* kRoleVar = "ZELK_BENCH_PIPELINE_ROLE";
constexpr auto kRoleWarmup = 2s;

double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return secs(u.ru_utime) + secs(u.ru_stime);
}

void append_line(const std::string& path, const std::string& line) {
  std::ofstream out(path, std::ios::app);
  out << line << '\n';
}

asio::awaitable<void> wait_for(std::chrono::duration<double> d) {
  co_await zelk::sleep_for(std::chrono::duration_cast<std::chrono::steady_clock::duration>(d));
}

// The host's side: listens, hosts one viewer, reports its CPU and what it sent.
asio::awaitable<std::string> host_role(asio::any_io_executor ex, std::string display, std::int32_t preset,
                                       double seconds, std::string out) {
  auto endpoint = zelk::net::make_quic_endpoint(ex, {asio::ip::make_address("127.0.0.1"), 0});
  if (!endpoint) co_return endpoint.error().message();
  append_line(out, "port " + std::to_string((*endpoint)->local_endpoint().port()));
  auto conn = co_await (*endpoint)->accept();
  if (!conn) co_return conn.error().message();
  if (auto h = co_await (*conn)->handshake(); !h) co_return h.error().message();
  auto cells = std::make_shared<zelk::core::HostSessionCells>();
  if (preset != 0) {
    cells->target_bitrate = zelk::core::quality_bitrate(preset);
    cells->quality_request = zelk::core::quality_bitrate(preset);
  }
  auto [host_tx, host_rx] = zelk::core::make_event_channel();
  zelk::core::VideoTask task{
      .connection = *conn,
      .send_cipher = zelk::core::new_cipher_state(zelk::crypto::Key{7, 7, 7}),
      .cells = cells,
      .granted = zelk::net::Permissions{.view = true},
      .media = x11_media(display),
      .timings = {},
      .events = host_tx,
  };
  asio::co_spawn(ex, zelk::core::run_host_video(std::move(task)), asio::detached);
  asio::co_spawn(ex, consume_host(std::move(host_rx)), asio::detached);
  co_await wait_for(kRoleWarmup);
  const double cpu0 = cpu_seconds();
  const auto t0 = Clock::now();
  const auto frames0 = cells->counters.frames_sent.load(), bytes0 = cells->counters.bytes_sent.load();
  co_await wait_for(std::chrono::duration<double>(seconds));
  const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
  std::ostringstream report;
  report << "cpu " << (cpu_seconds() - cpu0) / wall << "\nframes " << static_cast<double>(cells->counters.frames_sent.load() - frames0) / wall
         << "\nkbps " << static_cast<double>(cells->counters.bytes_sent.load() - bytes0) * 8 / 1000 / wall;
  append_line(out, report.str());
  co_await wait_for(1s);  // the viewer measures the same seconds
  (*conn)->close(0, "done");
  (*endpoint)->close();
  co_return std::string{};
}

// The viewer's side: dials the host, decodes what comes, reports its CPU.
asio::awaitable<std::string> viewer_role(asio::any_io_executor ex, asio::any_io_executor decode, std::uint16_t port,
                                         double seconds, std::string out) {
  auto endpoint = zelk::net::make_quic_endpoint(ex, {asio::ip::make_address("127.0.0.1"), 0});
  if (!endpoint) co_return endpoint.error().message();
  auto conn = co_await (*endpoint)->connect({asio::ip::make_address("127.0.0.1"), port}, "zelkapp");
  if (!conn) co_return conn.error().message();
  auto [viewer_tx, viewer_rx] = zelk::core::make_event_channel();
  auto counters = std::make_shared<zelk::core::ViewerCounters>();
  auto seen = std::make_shared<ViewerSeen>();
  asio::co_spawn(ex,
                 zelk::core::run_viewer_video_reader(*conn, zelk::core::new_cipher_state(zelk::crypto::Key{7, 7, 7}),
                                                     viewer_tx, counters, decode),
                 asio::detached);
  asio::co_spawn(ex, consume_viewer(std::move(viewer_rx), seen), asio::detached);
  co_await wait_for(kRoleWarmup);
  const double cpu0 = cpu_seconds();
  const auto t0 = Clock::now();
  const auto frames0 = seen->frames.load();
  co_await wait_for(std::chrono::duration<double>(seconds));
  const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
  std::ostringstream report;
  report << "cpu " << (cpu_seconds() - cpu0) / wall << "\nframes " << static_cast<double>(seen->frames.load() - frames0) / wall;
  append_line(out, report.str());
  (*conn)->close(0, "done");
  (*endpoint)->close();
  co_return std::string{};
}

void BM_PipelineRole(benchmark::State& state) {
  zelk::log::set_filter("warn");
  const std::string role = env_or(kRoleVar, ""), out = env_or("ZELK_BENCH_ROLE_OUT", "/dev/null");
  const double seconds = std::stod(env_or("ZELK_BENCH_ROLE_SECONDS", "10"));
  for (auto _ : state) {
    asio::io_context io;
    asio::thread_pool decode(2);
    std::future<std::string> done;
    if (role == "host") {
      done = asio::co_spawn(io,
                            host_role(io.get_executor(), env_or("ZELK_BENCH_ROLE_DISPLAY", ""),
                                      std::stoi(env_or("ZELK_BENCH_ROLE_PRESET", "0")), seconds, out),
                            asio::use_future);
    } else {
      done = asio::co_spawn(io,
                            viewer_role(io.get_executor(), decode.get_executor(),
                                        static_cast<std::uint16_t>(std::stoi(env_or("ZELK_BENCH_ROLE_PORT", "0"))),
                                        seconds, out),
                            asio::use_future);
    }
    std::thread runner([&] { io.run(); });
    const std::string error = done.get();
    if (!error.empty()) append_line(out, "error " + error);
    io.stop();
    runner.join();
    decode.join();
  }
}

const bool kRoleRegistered = [] {
  if (std::getenv(kRoleVar)) benchmark::RegisterBenchmark("PipelineRole", BM_PipelineRole)->Iterations(1);
  return true;
}();

// A child running this program in `role`; its results land in `out`.
pid_t spawn_role(const std::string& role, const std::string& out, const std::map<std::string, std::string>& vars) {
  std::vector<std::string> env_strings;
  for (char** e = environ; *e; ++e) env_strings.emplace_back(*e);
  env_strings.push_back(std::string(kRoleVar) + "=" + role);
  env_strings.push_back("ZELK_BENCH_ROLE_OUT=" + out);
  for (const auto& [k, v] : vars) env_strings.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : env_strings) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string exe = "/proc/self/exe", filter = "--benchmark_filter=^PipelineRole/";
  char* argv[] = {exe.data(), filter.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  if (posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv, envp.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

std::map<std::string, std::string> read_report(const std::string& path) {
  std::map<std::string, std::string> kv;
  std::ifstream in(path);
  std::string key, value;
  while (in >> key >> value) kv[key] = value;
  return kv;
}

// Waits for a child to end; kills it after `limit`.
void reap(pid_t pid, std::chrono::seconds limit) {
  for (auto until = Clock::now() + limit; Clock::now() < until;) {
    if (waitpid(pid, nullptr, WNOHANG) == pid) return;
    std::this_thread::sleep_for(20ms);
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

struct RoundFigures {
  double host_cpu = 0, viewer_cpu = 0, kbps = 0, host_fps = 0, viewer_fps = 0;
};

std::optional<RoundFigures> session_round(const std::string& display, std::int32_t preset, double seconds,
                                          std::string& error) {
  char dir_template[] = "/tmp/zelk-cpu-XXXXXX";
  if (!mkdtemp(dir_template)) {
    error = "no temporary folder";
    return std::nullopt;
  }
  const std::string dir = dir_template, host_out = dir + "/host", viewer_out = dir + "/viewer";
  const std::string secs = std::to_string(seconds);
  const pid_t host = spawn_role("host", host_out,
                                {{"ZELK_BENCH_ROLE_DISPLAY", display},
                                 {"ZELK_BENCH_ROLE_PRESET", std::to_string(preset)},
                                 {"ZELK_BENCH_ROLE_SECONDS", secs}});
  std::string port;
  for (auto until = Clock::now() + 20s; host > 0 && port.empty() && Clock::now() < until;) {
    std::this_thread::sleep_for(20ms);
    port = read_report(host_out)["port"];
  }
  pid_t viewer = -1;
  if (!port.empty()) {
    viewer = spawn_role("viewer", viewer_out, {{"ZELK_BENCH_ROLE_PORT", port}, {"ZELK_BENCH_ROLE_SECONDS", secs}});
  }
  const auto limit = std::chrono::seconds(static_cast<int>(seconds) + 30);
  if (viewer > 0) reap(viewer, limit);
  if (host > 0) reap(host, limit);
  auto h = read_report(host_out), v = read_report(viewer_out);
  std::filesystem::remove_all(dir);
  if (host <= 0 || port.empty() || viewer <= 0 || !h.contains("cpu") || !v.contains("cpu")) {
    error = "a role did not report: host " + h["error"] + ", viewer " + v["error"];
    return std::nullopt;
  }
  return RoundFigures{std::stod(h["cpu"]), std::stod(v["cpu"]), std::stod(h["kbps"]), std::stod(h["frames"]),
                      std::stod(v["frames"])};
}

std::string machine_load() {
  std::ifstream in("/proc/loadavg");
  std::string one;
  in >> one;
  return one;
}

void BM_X11SessionCpu(benchmark::State& state) {
  const bool moving = state.range(0) == 1;
  const auto preset = static_cast<std::int32_t>(state.range(1));
  auto screen = start_screen(state);
  if (!screen) return;
  std::optional<Animator> animator;
  if (moving) animator.emplace(screen->server->display(), screen->desktop->dragged(), 33ms);
  const int rounds = std::stoi(env_or("ZELK_BENCH_CPU_ROUNDS", "3"));
  const double seconds = std::stod(env_or("ZELK_BENCH_CPU_SECONDS", "10"));
  std::vector<double> host, viewer, kbps, host_fps, viewer_fps, load;
  for (auto _ : state) {
    for (int r = 0; r < rounds; ++r) {
      load.push_back(std::stod(machine_load()));
      std::string error;
      auto figures = session_round(screen->server->display(), preset, seconds, error);
      if (!figures) {
        state.SkipWithError(error.c_str());
        return;
      }
      host.push_back(figures->host_cpu * 100);
      viewer.push_back(figures->viewer_cpu * 100);
      kbps.push_back(figures->kbps);
      host_fps.push_back(figures->host_fps);
      viewer_fps.push_back(figures->viewer_fps);
    }
    state.SetIterationTime(seconds * rounds);
  }
  auto spread = [](const std::vector<double>& v) { return *std::max_element(v.begin(), v.end()) - *std::min_element(v.begin(), v.end()); };
  state.counters["host_cpu_pct"] = median(host);
  state.counters["host_cpu_spread"] = spread(host);
  state.counters["viewer_cpu_pct"] = median(viewer);
  state.counters["viewer_cpu_spread"] = spread(viewer);
  state.counters["kbps"] = median(kbps);
  state.counters["kbps_max"] = *std::max_element(kbps.begin(), kbps.end());
  state.counters["host_fps"] = median(host_fps);
  state.counters["viewer_fps"] = median(viewer_fps);
  state.counters["load"] = median(load);
  if (preset != 0) {
    // The goal: the rate sent stays within +20 % of the preset's.
    state.counters["kbps_max_over_preset"] = *std::max_element(kbps.begin(), kbps.end()) * 1000 /
                                             zelk::core::quality_bitrate(preset);
  }
}
BENCHMARK(BM_X11SessionCpu)
    ->ArgsProduct({{0, 1}, {0}})
    ->Args({1, 1})
    ->Args({1, 2})
    ->Args({1, 3})
    ->ArgNames({"scene", "preset"})
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(1);

}  // namespace
