#pragma once
// The statistics ticker of a hosted session: every 2 s (the first time at
// once) it turns the video task's counters into a Stats event: frames and
// video kilobits per second over the time since the previous tick. A window
// without video reports the target bitrate instead of 0 kbit/s; the host
// measures no latency.
//
// THREADING: a task on the engine's strand; it only reads the session cells.

#include <chrono>
#include <cstdint>
#include <memory>

#include <asio/awaitable.hpp>

#include "host/host_video.hpp"
#include "zelk/core/session_event.hpp"

namespace zelk::core {

// The statistics of one window: `frames` and `bytes` sent during `elapsed`
// (counted as at least 1 ms), with `target_bitrate` standing in for a window
// that carried no video.
SessionStats host_stats_sample(std::uint64_t frames, std::uint64_t bytes, std::chrono::nanoseconds elapsed,
                               std::uint32_t target_bitrate);

// Ends when the event receiver is gone (or when the session cancels it).
asio::awaitable<void> run_host_stats(std::shared_ptr<HostSessionCells> cells, EventSender events,
                                     std::chrono::milliseconds interval);

}  // namespace zelk::core
