/*
 * Turns the session's running send counters into one Stats event per window. run_host_stats wakes
 * on a fixed interval grid and reads frames_sent and bytes_sent from the shared cells. It
 * subtracts the previous reading and passes the differences, with the time since the last tick, to
 * host_stats_sample. host_stats_sample divides by at least 1 ms and falls back to the target
 * bitrate when the rate comes out as 0 kbit/s. The loop ends as soon as sending an event fails.
 */
#include "host/host_stats.hpp"

#include <cmath>

#include <asio/this_coro.hpp>

#include "zelk/base/timeout.hpp"

namespace zelk::core {
namespace {

using Clock = std::chrono::steady_clock;

// NaN or non-positive rates give 0, and 4'294'967'040 (the largest float below 2^32) or more gives
// UINT32_MAX, so the cast never overflows.
std::uint32_t saturate_u32(float v) {
  if (std::isnan(v) || v <= 0.0f) return 0;
  if (v >= 4'294'967'040.0f) return UINT32_MAX;
  return static_cast<std::uint32_t>(v);
}

}  // namespace

SessionStats host_stats_sample(std::uint64_t frames, std::uint64_t bytes, std::chrono::nanoseconds elapsed,
                               std::uint32_t target_bitrate) {
  const float seconds = std::max(std::chrono::duration<float>(elapsed).count(), 0.001f);
  SessionStats stats;
  stats.fps = static_cast<float>(frames) / seconds;
  stats.latency_ms = 0;
  stats.bitrate_kbps = saturate_u32(static_cast<float>(bytes) * 8.0f / seconds / 1000.0f);
  // Zero also covers rates truncated below 1 kbit/s: 100 bytes over 2 s is 0.4 kbit/s, so the
  // target is reported instead.
  if (stats.bitrate_kbps == 0) stats.bitrate_kbps = target_bitrate / 1000;
  return stats;
}

asio::awaitable<void> run_host_stats(std::shared_ptr<HostSessionCells> cells, EventSender events,
                                     std::chrono::milliseconds interval) {
  auto last = Clock::now();
  std::uint64_t prev_frames = 0;
  std::uint64_t prev_bytes = 0;
  auto next = last;
  for (;;) {
    // A fixed schedule whose first tick is now; missed ticks are skipped.
    if (auto now = Clock::now(); now < next) co_await zelk::sleep_for(next - now);
    const auto now = Clock::now();
    // With a 2 s interval and now 5 s past next, (5 s / 2 s) + 1 = 3 steps, so next moves 6 s
    // ahead.
    next += interval * ((now - next) / interval + 1);

    const std::uint64_t frames = cells->counters.frames_sent.load();
    const std::uint64_t bytes = cells->counters.bytes_sent.load();
    // The steady clock should not go back, but a zero window is passed rather than a negative one.
    const auto elapsed = now > last ? now - last : Clock::duration::zero();
    SessionEvent stats{event::Stats{host_stats_sample(frames - prev_frames, bytes - prev_bytes, elapsed,
                                                      cells->target_bitrate.load())}};
    last = now;
    prev_frames = frames;
    prev_bytes = bytes;
    if (!co_await events.send(std::move(stats))) co_return;
  }
}

}  // namespace zelk::core
