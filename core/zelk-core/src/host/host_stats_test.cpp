// The host's statistics: what one window reports, and the ticker's life.

#include "host/host_stats.hpp"

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include "zelk/base/testing/run_within.hpp"

namespace zelk::core {
namespace {

using namespace std::chrono_literals;

TEST(HostStats, AWindowReportsFramesAndKilobitsPerSecond) {
  struct Case {
    std::uint64_t frames, bytes;
    std::chrono::nanoseconds elapsed;
    std::uint32_t target;
    float fps;
    std::uint32_t kbps;
  };
  // Row one traced: 1'000'000 bytes × 8 / 2 s / 1000 = 4000 kbit/s, and 60 frames / 2 s = 30 fps.
  // Row four: 0 ns counts as 1 ms, so 1 frame gives 1000 fps. Row five: 2^62 bytes in 1 ms exceed
  // 32 bits.
  const std::vector<Case> cases{
      {60, 1'000'000, 2s, 4'000'000, 30.0f, 4000},
      {0, 0, 2s, 4'000'000, 0.0f, 4000},         // no video: the target stands in
      {0, 0, 2s, 1'500'000, 0.0f, 1500},
      {1, 0, 0ns, 4'000'000, 1000.0f, 4000},     // a window counts at least 1 ms
      {0, 1ull << 62, 1ms, 4'000'000, 0.0f, UINT32_MAX},  // saturates
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    const SessionStats s = host_stats_sample(c.frames, c.bytes, c.elapsed, c.target);
    EXPECT_FLOAT_EQ(s.fps, c.fps);
    EXPECT_EQ(s.bitrate_kbps, c.kbps);
    EXPECT_EQ(s.latency_ms, 0u);
  }
}

// Nothing has been sent before the first tick, so its bitrate is the fallback: the cells' target
// bitrate divided by 1000.
TEST(HostStats, TheTickerReportsAtOnceAndEndsWhenNobodyListens) {
  asio::io_context io;
  auto cells = std::make_shared<HostSessionCells>();
  auto [tx, rx] = make_event_channel();
  bool ended = false;
  asio::co_spawn(io, run_host_stats(cells, tx, 20ms), [&](std::exception_ptr) { ended = true; });
  // Dropping the test's sender leaves the ticker's copy, so closing the receiver is what ends the
  // ticker.
  tx = {};

  auto first = zelk::testing::run_within(io, rx.recv(), 1s);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(std::get<event::Stats>(*first).stats.bitrate_kbps, 4000u);

  // Raising the counters between ticks gives the second window a non-zero frame count.
  cells->counters.frames_sent = 10;
  cells->counters.bytes_sent = 5000;
  auto second = zelk::testing::run_within(io, rx.recv(), 1s);
  ASSERT_TRUE(second.has_value());
  EXPECT_GT(std::get<event::Stats>(*second).stats.fps, 0.0f);

  // The ticker's next send then fails, and the coroutine returns, which runs the completion
  // handler that sets ended.
  rx.close();
  zelk::testing::settle(io, 100ms);
  EXPECT_TRUE(ended);
}

}  // namespace
}  // namespace zelk::core
