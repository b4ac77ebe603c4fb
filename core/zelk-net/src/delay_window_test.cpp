#include "delay_window.hpp"

#include <gtest/gtest.h>

namespace zelk::net {
namespace {

using namespace std::chrono_literals;

// Acknowledgements of `rounds` windows' worth each, all with round trip `rtt`
// on a path whose least round trip is `min_rtt`.
void ack_rounds(DelayWindow& w, int rounds, std::chrono::nanoseconds rtt, std::chrono::nanoseconds min_rtt) {
  for (int r = 0; r < rounds; ++r) {
    const std::uint64_t window = w.bytes();
    for (std::uint64_t acked = 0; acked < window; acked += 1200) w.on_acked(1200, rtt, min_rtt);
  }
}

TEST(DelayWindow, GrowsWithoutQueueAndShrinksToTheFloorBehindAFullBuffer) {
  DelayWindow w;
  ack_rounds(w, 1, 1ms, 1ms);
  EXPECT_GE(w.bytes(), 2 * DelayWindow::kInitial - 1200);  // doubles in a round trip
  ack_rounds(w, 20, 1ms, 1ms);
  EXPECT_EQ(w.bytes(), DelayWindow::kCeiling);
  // A bottleneck queue of 70 ms, as a loss-based sender keeps one full.
  ack_rounds(w, 20, 71ms, 1ms);
  EXPECT_EQ(w.bytes(), DelayWindow::kFloor);
}

TEST(DelayWindow, SettlesWhereTheQueueMeetsTheTarget) {
  // A 100 Mbit/s bottleneck with a 1 ms path: the round trip is 1 ms plus
  // the window's bytes beyond that millisecond's worth, queued.
  constexpr double kBytesPerMs = 12'500;
  DelayWindow w;
  for (int i = 0; i < 20'000; ++i) {
    const double queued_ms = std::max(0.0, static_cast<double>(w.bytes()) / kBytesPerMs - 1);
    w.on_acked(1200, std::chrono::microseconds(1000 + static_cast<long>(queued_ms * 1000)), 1ms);
  }
  const double queued_ms = static_cast<double>(w.bytes()) / kBytesPerMs - 1;
  const double target_ms = std::chrono::duration<double, std::milli>(DelayWindow::kTarget).count();
  EXPECT_NEAR(queued_ms, target_ms, 1.0);
}

TEST(DelayWindow, OneLateSampleAmongQuickOnesIsNoQueue) {
  DelayWindow w;
  for (int i = 0; i < 3; ++i) w.on_acked(1200, 1ms, 1ms);
  const auto before = w.bytes();
  // A delayed acknowledgement: 25 ms late, once.
  w.on_acked(1200, 26ms, 1ms);
  EXPECT_GT(w.bytes(), before);
}

}  // namespace
}  // namespace zelk::net
