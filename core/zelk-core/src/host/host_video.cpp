#include "host/host_video.hpp"

#include <array>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "zelk/base/log.hpp"
#include "zelk/codec/bitrate.hpp"
#include "blocking_pool.hpp"
#include "zelk/wire/session_msg.hpp"
#include "zelk/base/timeout.hpp"
#include "link/uni_frame.hpp"

namespace zelk::core {
namespace {

using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;
constexpr std::string_view kLog = "zelk_core::host";

// A frame ready for its stream: [u32 length][sealed VideoFrame], and the
// picture it was made of, handed back for its memory.
struct SealedVideo {
  std::vector<std::uint8_t> wire;
  std::shared_ptr<capture::CapturedFrame> picture;
};

// Runs on the blocking pool and owns everything it touches, so that a task
// cancelled meanwhile leaves nothing dangling.
struct EncodeAndSeal {
  std::shared_ptr<codec::VideoEncoder> encoder;
  std::shared_ptr<capture::CapturedFrame> frame;
  std::shared_ptr<CipherState> cipher;
  bool keyframe = false;
  std::uint64_t frame_id = 0;

  zelk::Result<SealedVideo> operator()() {
    net::VideoFrame fields{
        .frame_id = frame_id,
        .monitor = frame->monitor,
        .width = frame->width,
        .height = frame->height,
        .codec = static_cast<std::int32_t>(encoder->codec()),
        .keyframe = true,
        .data = {},
        .slice_index = 0,
        .slice_count = 1,
    };
    // Passthrough sends the captured bytes themselves behind their header:
    // the seal reads them straight from the picture.
    std::vector<std::uint8_t> header;
    std::span<const std::uint8_t> body;
    codec::EncodedFrame encoded;
    if (auto raw = encoder->raw_payload_header(*frame)) {
      header = std::move(*raw);
      body = frame->data;
    } else {
      auto made = encoder->encode(*frame, keyframe);
      if (!made) return std::unexpected(made.error());
      encoded = std::move(*made);
      fields.keyframe = encoded.keyframe;
      body = encoded.data;
    }
    const auto envelope = net::video_frame_envelope(fields, header.size() + body.size());
    const std::array<crypto::ByteView, 4> parts{envelope.head, header, body, envelope.tail};
    return SealedVideo{seal_wire_frame_gather(*cipher, MessageType::Video, parts), std::move(frame)};
  }
};

// Ticks on a fixed grid from its creation; the first tick is due at once, and
// a late tick fires once, the next one falling on the following grid step.
class FrameClock {
 public:
  FrameClock(const asio::any_io_executor& ex, std::chrono::milliseconds interval)
      : timer_(ex), interval_(interval), next_(Clock::now()) {}

  asio::awaitable<void> tick() {
    auto now = Clock::now();
    if (now < next_) {
      timer_.expires_at(next_);
      co_await timer_.async_wait(asio::use_awaitable);
      now = next_;
    }
    const auto missed = (now - next_) / interval_;
    next_ += interval_ * (missed + 1);
  }

 private:
  asio::steady_timer timer_;
  Clock::duration interval_;
  Clock::time_point next_;
};

// The bitrate controller with what it needs between frames: the loss counters
// of the previous sample and the gate that decides when its rate reaches the
// encoder.
class RateControl {
 public:
  RateControl(std::uint32_t target, Clock::time_point now, Clock::duration spacing, RateObserver observer)
      : controller_(codec::clamp_bitrate(target)), gate_(controller_.bitrate, now, spacing),
        observer_(std::move(observer)) {}

  std::uint32_t bitrate() const { return controller_.bitrate; }

  // A quality preset: start again from its bitrate, stay at or below it, and
  // give it to the encoder at once.
  void reseed(std::uint32_t target, codec::VideoEncoder& encoder, Clock::time_point now) {
    codec::apply_preset(controller_, target);
    encoder.set_bitrate(controller_.bitrate);
    gate_.applied(controller_.bitrate, now);
  }

  // One sample of the link after a frame; the new target bitrate.
  std::uint32_t sample(const net::QuicConnectionStats& stats, Clock::time_point now, codec::VideoEncoder& encoder) {
    const std::uint64_t sent = stats.packets_sent - std::min(stats.packets_sent, packets_sent_);
    const std::uint64_t lost = stats.stream_packets_lost - std::min(stats.stream_packets_lost, packets_lost_);
    packets_sent_ = stats.packets_sent;
    packets_lost_ = stats.stream_packets_lost;
    const float loss = sent == 0 ? 0.0f : static_cast<float>(lost) / static_cast<float>(sent);
    const auto rtt = std::chrono::duration_cast<std::chrono::microseconds>(stats.smoothed_rtt);
    codec::adapt_bitrate(controller_, now, rtt, loss);
    if (observer_) {
      observer_(RateSample{.loss = loss,
                           .rtt = rtt,
                           .delayed = codec::is_delayed(controller_.baseline, rtt),
                           .bitrate = controller_.bitrate,
                           .ceiling = controller_.ceiling});
    }
    if (auto due = gate_.adapted(controller_.bitrate, now)) encoder.set_bitrate(*due);
    return controller_.bitrate;
  }

  // A new encoder was made with the controller's rate.
  void encoder_replaced(Clock::time_point now) { gate_.applied(controller_.bitrate, now); }

 private:
  codec::BitrateController controller_;
  codec::EncoderRateGate gate_;
  std::uint64_t packets_sent_ = 0;
  std::uint64_t packets_lost_ = 0;
  RateObserver observer_;
};

asio::awaitable<void> video_stopped(EventSender& events, const std::string& error) {
  log::warn(kLog, "host video loop stopped", {log::kv("error", error)});
  SessionEvent event = event::Error{"video stopped: " + error};
  co_await emit(events, std::move(event));
}

// The monitor to capture next: the viewer's choice when the source has it,
// else the current one (the refused choice is taken back from the cell unless
// a newer one replaced it meanwhile).
asio::awaitable<std::uint32_t> choose_monitor(capture::CaptureSource& source, HostSessionCells& cells,
                                              std::uint32_t current) {
  std::uint32_t wanted = cells.selected_monitor.load();
  if (wanted == current) co_return current;
  auto list = co_await source.monitors();
  if (list && wanted < list->size()) co_return wanted;
  log::warn(kLog, "monitor index out of range; keeping the previous monitor",
            {log::kv("index", wanted), log::kv("monitors", list ? list->size() : 0), log::kv("kept", current)});
  cells.selected_monitor.compare_exchange_strong(wanted, current);
  co_return current;
}

void publish_picture(HostSessionCells& cells, const capture::CapturedFrame& frame) {
  cells.frame_width.store(frame.width);
  cells.frame_height.store(frame.height);
  cells.origin_x.store(frame.origin_x);
  cells.origin_y.store(frame.origin_y);
}

}  // namespace

input::ScreenArea HostSessionCells::screen_area() const {
  return input::ScreenArea{origin_x.load(), origin_y.load(), frame_width.load(), frame_height.load()};
}

std::uint32_t quality_bitrate(std::int32_t preset) {
  switch (preset) {
    case 1: return 1'500'000;
    case 3: return 10'000'000;
    default: return kInitialBitrate;
  }
}

asio::awaitable<zelk::Result<capture::CapturedFrame>> capture_with_retry(capture::CaptureSource& source,
                                                                       std::uint32_t monitor,
                                                                       std::chrono::milliseconds budget,
                                                                       std::chrono::milliseconds pause,
                                                                       bool changes_only) {
  const auto start = Clock::now();
  for (;;) {
    zelk::Result<capture::CapturedFrame> frame;
    if (changes_only) {
      frame = co_await source.capture_changes(monitor);
    } else {
      frame = co_await source.capture(monitor);
    }
    if (frame) co_return frame;
    if (Clock::now() - start > budget) {
      log::warn(kLog, "capture kept failing", {log::kv("error", frame.error().message()), log::kv("monitor", monitor)});
      co_return std::unexpected(zelk::Error::text("capture kept failing"));
    }
    log::debug(kLog, "capture error; retrying", {log::kv("error", frame.error().message())});
    co_await zelk::sleep_for(pause);
  }
}

namespace {

// What became of one picture's encode and send.
struct FrameOutcome {
  std::optional<std::string> error;  // the video stops with it
  bool ended = false;                // the connection closed: the session reports that
};

// Encodes, seals and sends one picture (the `frame_id`th sent). An encoder
// that fails gives way to passthrough, which sends the same picture as a key
// frame.
asio::awaitable<FrameOutcome> encode_and_send(VideoTask& task, std::shared_ptr<codec::VideoEncoder>& encoder,
                                              RateControl& rate, std::shared_ptr<capture::CapturedFrame> picture,
                                              std::uint64_t frame_id) {
  HostSessionCells& cells = *task.cells;
  const bool keyframe = frame_id % kKeyFrameInterval == 0;
  // Named jobs moved in: g++ 12 mishandles aggregate temporaries in a co_await.
  EncodeAndSeal job{encoder, picture, task.send_cipher, keyframe, frame_id};
  auto sealed = co_await run_blocking(std::move(job));
  if (!sealed) {
    if (encoder->codec() == codec::Codec::Unspecified) co_return FrameOutcome{sealed.error().message()};
    log::warn(kLog, "encoder failed; switching to passthrough", {log::kv("error", sealed.error().message())});
    auto passthrough = task.media.encoder(codec::Codec::Unspecified, picture->width, picture->height, rate.bitrate());
    if (!passthrough) co_return FrameOutcome{passthrough.error().message()};
    encoder = std::move(*passthrough);
    rate.encoder_replaced(Clock::now());
    cells.counters.codec.store(static_cast<std::uint32_t>(encoder->codec()));
    EncodeAndSeal retry{encoder, picture, task.send_cipher, true, frame_id};
    sealed = co_await run_blocking(std::move(retry));
    if (!sealed) co_return FrameOutcome{sealed.error().message()};
  }
  sealed->picture.reset();

  auto sent = co_await send_uni_frame(*task.connection, std::move(sealed->wire));
  if (!sent) {
    if (task.connection->close_info()) {
      log::debug(kLog, "host video ended with the connection", {log::kv("error", sent.error().message())});
      co_return FrameOutcome{std::nullopt, true};
    }
    co_return FrameOutcome{sent.error().message()};
  }
  cells.counters.frames_sent.fetch_add(1);
  cells.counters.bytes_sent.fetch_add(*sent);
  cells.target_bitrate.store(rate.sample(task.connection->stats(), Clock::now(), *encoder));
  co_return FrameOutcome{};
}

// The next picture, on the frame clock's grid, of the monitor chosen by then;
// without pixels when nothing changed on it since the source's previous one.
asio::awaitable<zelk::Result<capture::CapturedFrame>> next_picture(capture::CaptureSource& source,
                                                                 HostSessionCells& cells, std::uint32_t& monitor,
                                                                 FrameClock& clock, const HostTimings& t) {
  co_await clock.tick();
  monitor = co_await choose_monitor(source, cells, monitor);
  co_return co_await capture_with_retry(source, monitor, t.capture_retry_budget, t.capture_retry_pause,
                                        /*changes_only=*/true);
}

// The picture sent last, and when: while the screen stays still it is sent
// again, so that a viewer that lost a frame catches up.
struct Shown {
  std::shared_ptr<capture::CapturedFrame> picture;
  Clock::time_point at;

  // Whether `frame` shows what the picture showed, apart from its changed rows.
  bool same_view(const capture::CapturedFrame& frame) const {
    return picture && picture->monitor == frame.monitor && picture->width == frame.width &&
           picture->height == frame.height;
  }
};

// What to send for `frame`: the frame itself when it changed since the picture
// sent last (all of it after a switch of monitor or size), that picture again
// when it went out `resend` ago, else nothing. A frame without pixels is taken
// only as that picture again.
std::shared_ptr<capture::CapturedFrame> picture_to_send(capture::CapturedFrame& frame, const Shown& shown,
                                                        Clock::duration resend) {
  const bool same_view = shown.same_view(frame);
  const bool due = Clock::now() - shown.at >= resend;
  if (!frame.data.empty() && (!same_view || !frame.changed.within(frame.height).empty() || due)) {
    auto picture = std::make_shared<capture::CapturedFrame>(std::move(frame));
    if (!same_view) picture->changed = capture::kAllRows;
    return picture;
  }
  if (frame.data.empty() && same_view && due) {
    shown.picture->changed = capture::kNoRows;
    return shown.picture;
  }
  return nullptr;
}

}  // namespace

asio::awaitable<void> run_host_video(VideoTask task) {
  if (!task.granted.view) co_return;
  HostSessionCells& cells = *task.cells;
  const HostTimings& t = task.timings;
  auto source = task.media.capture_source();

  // A choice made before the first picture is checked like any later one.
  std::uint32_t monitor = co_await choose_monitor(*source, cells, 0);
  auto first = co_await capture_with_retry(*source, monitor, t.capture_retry_budget, t.capture_retry_pause);
  if (!first) {
    co_await video_stopped(task.events, first.error().message());
    co_return;
  }
  publish_picture(cells, *first);

  const codec::Codec requested = task.media.codec_choice();
  RateControl rate(cells.target_bitrate.load(), Clock::now(), t.encoder_rate_spacing, task.media.rate_observer);
  std::uint32_t enc_w = first->width;
  std::uint32_t enc_h = first->height;
  auto made = task.media.encoder(requested, enc_w, enc_h, rate.bitrate());
  if (!made) {
    co_await video_stopped(task.events, made.error().message());
    co_return;
  }
  std::shared_ptr<codec::VideoEncoder> encoder = std::move(*made);
  cells.counters.codec.store(static_cast<std::uint32_t>(encoder->codec()));
  log::info(kLog, "host video pipeline up",
            {log::kv("requested", requested), log::kv("actual", encoder->codec()), log::kv("width", enc_w),
             log::kv("height", enc_h)});

  capture::CapturedFrame frame = std::move(*first);
  Shown shown;
  FrameClock clock(co_await asio::this_coro::executor, t.frame_interval);
  // Frames sent: the key-frame rule counts these, not the pictures captured.
  std::uint64_t frame_id = 0;
  for (;;) {
    if (const std::uint32_t preset = cells.quality_request.exchange(0); preset != 0) {
      rate.reseed(preset, *encoder, Clock::now());
      cells.target_bitrate.store(rate.bitrate());
    }
    if (frame.data.empty() && !shown.same_view(frame)) {
      // Still, but not what was sent last (another monitor was shown since):
      // its pixels are needed after all.
      auto full = co_await capture_with_retry(*source, frame.monitor, t.capture_retry_budget, t.capture_retry_pause);
      if (!full) {
        co_await video_stopped(task.events, full.error().message());
        co_return;
      }
      frame = std::move(*full);
    }
    if (frame.width != enc_w || frame.height != enc_h) {
      auto resized = task.media.encoder(requested, frame.width, frame.height, rate.bitrate());
      if (!resized) {
        co_await video_stopped(task.events, resized.error().message());
        co_return;
      }
      encoder = std::move(*resized);
      rate.encoder_replaced(Clock::now());
      enc_w = frame.width;
      enc_h = frame.height;
      cells.counters.codec.store(static_cast<std::uint32_t>(encoder->codec()));
    }
    publish_picture(cells, frame);

    // The next picture is captured while this one is encoded and sent, so
    // that capture time does not add to every frame's.
    auto picture = picture_to_send(frame, shown, t.still_screen_resend);
    zelk::Result<capture::CapturedFrame> next;
    if (picture) {
      auto [sent, captured] = co_await (encode_and_send(task, encoder, rate, picture, frame_id) &&
                                        next_picture(*source, cells, monitor, clock, t));
      if (sent.ended) co_return;
      if (sent.error) {
        co_await video_stopped(task.events, *sent.error);
        co_return;
      }
      ++frame_id;
      if (picture != shown.picture) {
        // The source's next pictures reuse the memory of the one replaced.
        if (shown.picture && shown.picture.use_count() == 1) source->recycle(std::move(*shown.picture));
        shown.picture = std::move(picture);
      }
      shown.at = Clock::now();
      next = std::move(captured);
    } else {
      if (!frame.data.empty()) source->recycle(std::move(frame));
      next = co_await next_picture(*source, cells, monitor, clock, t);
    }
    if (!next) {
      co_await video_stopped(task.events, next.error().message());
      co_return;
    }
    frame = std::move(*next);
  }
}

}  // namespace zelk::core
