#pragma once
// The video task of a hosted session: about every 33 ms it captures the
// selected monitor and, when the picture changed since the one sent last (or
// that one went out a second ago), encodes it, seals it as a VideoFrame (frame
// type 4) and writes it on a unidirectional QUIC stream of its own, one stream
// per frame. A still screen thus costs a capture that finds nothing changed.
// Every 120th frame sent (from the first) is a forced key frame. After each
// frame the bitrate controller is fed the link's smoothed round-trip time and
// the share of packets lost since the previous frame; a quality preset chosen
// by the viewer re-seeds it, and the rate then stays at or below the preset's.
// A preset's rate reaches the encoder at once; the controller's adapted rate
// when it has moved by 10 % or more, at most once a second. The media's rate
// observer, if any, sees every sample and the rate chosen.
//
// The task validates the viewer's monitor choice against its source's list:
// an index outside it is refused and the previous monitor kept. A task that
// gives up (capture failing for 10 s, no encoder, a failed write) logs why and
// raises an Error event; the session goes on without video.
//
// HostSessionCells are the values the session's tasks share: the control
// reader writes the monitor choice and the quality preset, the video task
// the picture's size and desktop position (where pointer input lands) and the
// counters, the statistics ticker reads the counters and the bitrate.
//
// THREADING: the task runs on the engine's strand, which owns the connection.
// Capture is awaited (the platform source works on a thread of its own);
// encoding and sealing run on the blocking pool, so the strand never waits
// for an encode. The cells are atomics, each read or written whole.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include <asio/awaitable.hpp>

#include "zelk/base/error.hpp"
#include "zelk/capture/capture_source.hpp"
#include "zelk/capture/captured_frame.hpp"
#include "zelk/codec/frame.hpp"
#include "zelk/core/engine_error.hpp"
#include "zelk/core/host_options.hpp"
#include "link/secure.hpp"
#include "zelk/core/session_event.hpp"
#include "zelk/input/input_sink.hpp"
#include "zelk/net/quic_connection.hpp"
#include "link/uni_frame.hpp"

namespace zelk::core {

inline constexpr std::uint32_t kInitialBitrate = 4'000'000;
inline constexpr std::uint64_t kKeyFrameInterval = 120;

struct VideoCounters {
  std::atomic<std::uint64_t> frames_sent{0};
  std::atomic<std::uint64_t> bytes_sent{0};
  std::atomic<std::uint32_t> codec{0};
};

struct HostSessionCells {
  std::atomic<std::uint32_t> selected_monitor{0};
  std::atomic<std::uint32_t> target_bitrate{kInitialBitrate};
  // A preset's bitrate waiting for the video task (0: none).
  std::atomic<std::uint32_t> quality_request{0};
  std::atomic<std::uint32_t> frame_width{1920};
  std::atomic<std::uint32_t> frame_height{1080};
  std::atomic<std::int32_t> origin_x{0};
  std::atomic<std::int32_t> origin_y{0};
  VideoCounters counters;

  // The picture the viewer sees, placed on the host's desktop.
  input::ScreenArea screen_area() const;
};

// The bitrate of a quality preset as the viewer numbers them: 1 speed,
// 3 quality, anything else balanced.
std::uint32_t quality_bitrate(std::int32_t preset);

struct VideoTask {
  std::shared_ptr<net::QuicConnection> connection;
  std::shared_ptr<CipherState> send_cipher;
  std::shared_ptr<HostSessionCells> cells;
  net::Permissions granted;
  MediaFactory media;
  HostTimings timings;
  EventSender events;
};

asio::awaitable<void> run_host_video(VideoTask task);

// A frame of `monitor`, retrying every `pause` while captures fail; after
// failures for longer than `budget` the error "capture kept failing". With
// `changes_only`, a frame without pixels when nothing changed on the monitor
// (CaptureSource::capture_changes).
asio::awaitable<zelk::Result<capture::CapturedFrame>> capture_with_retry(capture::CaptureSource& source,
                                                                       std::uint32_t monitor,
                                                                       std::chrono::milliseconds budget,
                                                                       std::chrono::milliseconds pause,
                                                                       bool changes_only = false);


}  // namespace zelk::core
