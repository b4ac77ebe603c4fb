#pragma once
// What a hosting run is started with: the permissions it grants, the waits of
// its connections and sessions (product values by default; tests shrink
// them), and optionally media components of its own.
//
// THREADING: plain values, copied into each task that needs them.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "zelk/base/error.hpp"
#include "zelk/capture/capture_source.hpp"
#include "zelk/codec/frame.hpp"
#include "zelk/codec/video_encoder.hpp"
#include "zelk/core/engine_config.hpp"
#include "zelk/input/input_sink.hpp"
#include "zelk/wire/control_msg.hpp"

namespace zelk::core {

using CaptureFactory = std::function<std::unique_ptr<capture::CaptureSource>()>;
using PlatformCaptureFactory = std::function<zelk::Result<std::unique_ptr<capture::CaptureSource>>()>;
using EncoderFactory = std::function<zelk::Result<std::unique_ptr<codec::VideoEncoder>>(
    codec::Codec codec, std::uint32_t width, std::uint32_t height, std::uint32_t bitrate)>;
using InputSinkFactory = std::function<zelk::Result<std::unique_ptr<input::InputSink>>()>;

// One sample of a hosted session's bitrate controller, taken after each frame
// sent: what it saw of the link and the rate it chose.
struct RateSample {
  float loss = 0.0f;                   // share of packets lost since the frame before
  std::chrono::microseconds rtt{0};    // smoothed round trip (zero: none measured yet)
  bool delayed = false;                // the round trip counted as a queue, and cut the rate
  std::uint32_t bitrate = 0;           // the controller's rate after the sample
  std::uint32_t ceiling = 0;           // the most it may rise to (the preset's rate, once chosen)
};
// Called on the session's strand with each sample; it must not block.
using RateObserver = std::function<void(const RateSample&)>;

// The media components of a hosted session (media_from_env picks them by the
// environment's switches).
struct MediaFactory {
  CaptureFactory capture_source;
  std::function<codec::Codec()> codec_choice;
  EncoderFactory encoder;  // with the passthrough fallback already applied
  InputSinkFactory input_sink;
  RateObserver rate_observer;  // optional: diagnostics and tests watch the controller
};

struct HostTimings {
  // How long the viewer may take to send AuthStart, and then its key
  // confirmation; the connection is dropped after that (past the second wait
  // as a failed attempt).
  std::chrono::milliseconds auth_message_wait{15'000};
  // After a refusal, a pairing or a declined consent: how long the host waits
  // for the viewer to close the connection (or to take the last answer).
  std::chrono::milliseconds close_wait{10'000};
  // How long a consent request waits for the person at the host.
  std::chrono::milliseconds consent_wait{60'000};
  // A capture that keeps failing for longer than this stops the video.
  std::chrono::milliseconds capture_retry_budget{10'000};
  std::chrono::milliseconds capture_retry_pause{50};
  std::chrono::milliseconds frame_interval{33};
  // A screen that stays still has its last picture sent again this often.
  std::chrono::milliseconds still_screen_resend{1'000};
  // The least time between two adapted bitrates given to the encoder (a
  // quality preset goes at once).
  std::chrono::milliseconds encoder_rate_spacing{1'000};
  std::chrono::milliseconds stats_interval{2'000};
  SessionWaits session{};
};

// The host permission flags of a new application handle.
inline constexpr net::Permissions kDefaultHostPermissions{
    .view = true, .control = true, .clipboard = true, .files = true, .audio = false};

struct HostOptions {
  // What an admitted viewer is granted without consent (or offered with it).
  net::Permissions permissions = kDefaultHostPermissions;
  HostTimings timings{};
  // Absent: chosen by the engine's environment switches when a session starts.
  std::optional<MediaFactory> media;
};

}  // namespace zelk::core
