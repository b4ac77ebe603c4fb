#pragma once
// Test support for the host side: media stand-ins a test can steer and
// inspect (a small capture source with placed monitors, an encoder that
// records how it is used, an input sink that records what it is given), and
// helpers to wait for session events.

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>

#include "zelk/codec/codec_error.hpp"
#include "zelk/codec/video_encoder.hpp"
#include "host/media_selection.hpp"
#include "zelk/core/session_event.hpp"
#include "zelk/base/timeout.hpp"
#include "zelk/base/testing/run_within.hpp"
#include "zelk/core/engine.hpp"
#include "zelk/net/rendezvous_client.hpp"

namespace zelk::core::testing {

// Monitors of a few pixels each, placed on a desktop; captures can be made to
// fail and the picture size changed while a session runs.
struct TinyScreen {
  std::vector<capture::Monitor> monitors{{0, 8, 4, true, 0, 0}};
  std::atomic<bool> failing{false};
  std::atomic<std::uint32_t> extra_width{0};  // added to every picture's width
  std::atomic<int> sources_made{0};
  std::atomic<int> captures{0};
  // Asked for changes only, the screen reports none (a picture without pixels).
  std::atomic<bool> still{false};
};

class TinySource final : public capture::CaptureSource {
 public:
  explicit TinySource(std::shared_ptr<TinyScreen> screen) : screen_(std::move(screen)) {}

  asio::awaitable<Result<std::vector<capture::Monitor>>> monitors() override { co_return screen_->monitors; }

  asio::awaitable<Result<capture::CapturedFrame>> capture(std::uint32_t monitor) override {
    ++screen_->captures;
    if (screen_->failing) co_return zelk::fail(capture::CaptureError::unavailable("screen is gone"));
    if (monitor >= screen_->monitors.size()) co_return zelk::fail(capture::CaptureError::no_such_monitor(monitor));
    const capture::Monitor& m = screen_->monitors[monitor];
    capture::CapturedFrame f;
    f.width = m.width + screen_->extra_width;
    f.height = m.height;
    f.stride = f.width * 4;
    f.monitor = monitor;
    f.origin_x = m.x;
    f.origin_y = m.y;
    f.data.assign(std::size_t{f.stride} * f.height, static_cast<std::uint8_t>(0x10 + monitor));
    co_return f;
  }

  asio::awaitable<Result<capture::CapturedFrame>> capture_changes(std::uint32_t monitor) override {
    auto f = co_await capture(monitor);
    if (f && screen_->still) {
      f->data.clear();
      f->changed = capture::kNoRows;
    }
    co_return f;
  }

 private:
  std::shared_ptr<TinyScreen> screen_;
};

// What the encoder factory was asked for, and what its encoders were told.
struct EncoderLog {
  std::mutex mu;
  struct Made {
    codec::Codec codec;
    std::uint32_t width, height, bitrate;
  };
  std::vector<Made> made;
  std::vector<bool> forced;              // force_keyframe of every encode
  std::vector<capture::RowSpan> changed; // the frame's changed rows of every encode
  std::vector<std::uint32_t> bitrates;   // every set_bitrate
  std::atomic<bool> fail_encodes{false}; // encoders claiming H264 fail
  std::atomic<bool> fail_h264_creation{false};
};

// Passthrough bytes under the codec the factory was asked for.
class LoggingEncoder final : public codec::VideoEncoder {
 public:
  LoggingEncoder(std::shared_ptr<EncoderLog> log, codec::Codec codec, std::unique_ptr<codec::VideoEncoder> inner)
      : log_(std::move(log)), codec_(codec), inner_(std::move(inner)) {}
  codec::Codec codec() const override { return codec_; }
  Result<codec::EncodedFrame> encode(const capture::CapturedFrame& frame, bool force_keyframe) override {
    {
      std::lock_guard lock(log_->mu);
      log_->forced.push_back(force_keyframe);
      log_->changed.push_back(frame.changed);
    }
    if (codec_ != codec::Codec::Unspecified && log_->fail_encodes) {
      return zelk::fail(codec::CodecError::malformed("encoder broke"));
    }
    return inner_->encode(frame, force_keyframe);
  }
  void set_bitrate(std::uint32_t bps) override {
    std::lock_guard lock(log_->mu);
    log_->bitrates.push_back(bps);
  }

 private:
  std::shared_ptr<EncoderLog> log_;
  codec::Codec codec_;
  std::unique_ptr<codec::VideoEncoder> inner_;
};

// What the input sink received, in order.
struct InputLog {
  std::mutex mu;
  std::vector<std::pair<net::InputEvent, input::ScreenArea>> events;
  std::size_t size() {
    std::lock_guard lock(mu);
    return events.size();
  }
};

class RecordingSink final : public input::InputSink {
 public:
  explicit RecordingSink(std::shared_ptr<InputLog> log) : log_(std::move(log)) {}
  Result<void> inject(const net::InputEvent& event, const input::ScreenArea& area) override {
    std::lock_guard lock(log_->mu);
    log_->events.emplace_back(event, area);
    return {};
  }

 private:
  std::shared_ptr<InputLog> log_;
};

struct TestMedia {
  std::shared_ptr<TinyScreen> screen = std::make_shared<TinyScreen>();
  std::shared_ptr<EncoderLog> encoders = std::make_shared<EncoderLog>();
  std::shared_ptr<InputLog> input = std::make_shared<InputLog>();
  codec::Codec requested = codec::Codec::Unspecified;

  MediaFactory factory() const {
    return MediaFactory{
        .capture_source =
            [screen = screen] {
              ++screen->sources_made;
              return std::unique_ptr<capture::CaptureSource>(std::make_unique<TinySource>(screen));
            },
        .codec_choice = [requested = requested] { return requested; },
        .encoder = [log = encoders](codec::Codec c, std::uint32_t w, std::uint32_t h,
                                    std::uint32_t bitrate) -> Result<std::unique_ptr<codec::VideoEncoder>> {
          {
            std::lock_guard lock(log->mu);
            log->made.push_back({c, w, h, bitrate});
          }
          if (c != codec::Codec::Unspecified && log->fail_h264_creation) {
            return zelk::fail(codec::CodecError::unsupported(c));
          }
          auto inner = codec::new_encoder(codec::Codec::Unspecified, w, h, bitrate);
          if (!inner) return std::unexpected(inner.error());
          return std::unique_ptr<codec::VideoEncoder>(std::make_unique<LoggingEncoder>(log, c, std::move(*inner)));
        },
        .input_sink = [log = input]() -> Result<std::unique_ptr<input::InputSink>> {
          return std::unique_ptr<input::InputSink>(std::make_unique<RecordingSink>(log));
        },
        .rate_observer = {},
    };
  }
};

// What the rendezvous server answers `device` asking to connect to the PC
// `target` (nullopt when it does not answer a ConnectResponse within 10 s):
// the request then waits in that PC's line, whether or not the device dials.
inline std::optional<net::ConnectResponse> ask_server(asio::io_context& io, Engine& device, std::string target) {
  const auto& key = device.identity()->public_key();
  net::ConnectRequest request;
  request.target_id = std::move(target);
  request.viewer_pub_key.assign(key.begin(), key.end());
  auto reply = zelk::testing::run_within(
      io, device.executor(), net::rendezvous_request(device.rendezvous(), net::RendezvousMsg{std::move(request)}),
      std::chrono::seconds(10));
  const auto* answer = reply ? std::get_if<net::ConnectResponse>(&reply->body) : nullptr;
  if (!answer) return std::nullopt;
  return *answer;
}

// The next event, or an exception when none comes within `limit`.
inline asio::awaitable<SessionEvent> next_event(EventReceiver& events,
                                                std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  auto got = co_await zelk::with_timeout(events.recv(), limit);
  if (!got) throw std::runtime_error("no session event in time");
  if (!*got) throw std::runtime_error("the event channel closed");
  co_return std::move(**got);
}

// Skips Stats (periodic) and returns the next other event.
inline asio::awaitable<SessionEvent> next_non_stats(EventReceiver& events,
                                                    std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  for (;;) {
    SessionEvent e = co_await next_event(events, limit);
    if (!std::holds_alternative<event::Stats>(e)) co_return e;
  }
}

}  // namespace zelk::core::testing
