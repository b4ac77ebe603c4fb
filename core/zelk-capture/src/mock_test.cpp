/*
 * Checks the synthetic source through its public interface: the fixed monitor list, the pattern
 * formula at chosen pixels, failure on an unknown index, and CaptureError's two text forms. Each
 * coroutine is driven to completion with run(), and pixels are compared as blue, green, red,
 * alpha.
 */
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "zelk/capture/capture_source.hpp"
#include "zelk/capture/testing/pixels.hpp"
#include "zelk/capture/testing/run.hpp"

namespace zelk::capture {
namespace {

using testing::Bgra;
using testing::pixel;
using testing::run;

// Capturing a frame must leave the reported list unchanged.
TEST(MockSource, ListsTwoFixedMonitors) {
  auto source = new_mock_source();
  const std::vector<Monitor> expected{{0, 1280, 720, true, 0, 0}, {1, 1280, 720, false, 0, 0}};
  EXPECT_EQ(run(source->monitors()).value(), expected);
  ASSERT_TRUE(run(source->capture(1)).has_value());
  EXPECT_EQ(run(source->monitors()).value(), expected);
}

// One frame counter for the whole source: each entry is the next capture.
TEST(MockSource, PatternFollowsFrameNumberMonitorAndPosition) {
  struct Spot {
    std::uint32_t x, y;
    Bgra expected;
  };
  struct Capture {
    std::uint32_t monitor;
    std::vector<Spot> spots;
  };
  // For example, n = 1 at (1279, 719) gives blue 1+1279 = 1280 → 0, green 1+719 = 720 → 208, and
  // red (1279+719)/2 = 999 → 231, each taken mod 256.
  const std::vector<Capture> captures{
      {0, {{0, 0, {1, 1, 0, 255}}, {1279, 719, {0, 208, 231, 255}}}},  // n = 1
      {1, {{0, 0, {2, 2, 64, 255}}}},                                  // n = 2: monitor 1 adds 64 to red
      {0, {{10, 20, {13, 23, 15, 255}}}},                              // n = 3
      {1, {{255, 256, {3, 4, 63, 255}}}},                              // n = 4: each channel wraps at 256
  };
  auto source = new_mock_source();
  for (std::size_t i = 0; i < captures.size(); ++i) {
    const auto& c = captures[i];
    auto frame = run(source->capture(c.monitor));
    ASSERT_TRUE(frame.has_value()) << i;
    EXPECT_EQ(frame->monitor, c.monitor);
    EXPECT_EQ(frame->width, 1280u);
    EXPECT_EQ(frame->height, 720u);
    EXPECT_EQ(frame->stride, 1280u * 4);
    EXPECT_EQ(frame->data.size(), std::size_t{1280} * 4 * 720);
    EXPECT_EQ(frame->format, capture::PixelFormat::Bgra8);
    for (const auto& s : c.spots) {
      EXPECT_EQ(pixel(*frame, s.x, s.y), s.expected) << "capture " << i << " at " << s.x << "," << s.y;
    }
  }
}

// The capture of index 2 fails before the frame counter advances, so the next good capture is
// frame 2 and its origin pixel reads {2, 2, 0, 255}.
TEST(MockSource, UnknownMonitorFailsWithoutCountingAFrame) {
  auto source = new_mock_source();
  ASSERT_TRUE(run(source->capture(0)).has_value());
  auto bad = run(source->capture(2));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "monitor index 2 is out of range");
  ASSERT_NE(bad.error().as<CaptureError>(), nullptr);
  EXPECT_EQ(bad.error().as<CaptureError>()->kind, CaptureError::Kind::NoSuchMonitor);
  auto next = run(source->capture(0));
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(pixel(*next, 0, 0), (Bgra{2, 2, 0, 255}));
}

// Pins both strings for each kind; debug() quotes the text, while message() embeds it bare.
TEST(CaptureError, DisplayAndDebugForms) {
  struct Case {
    CaptureError error;
    const char* display;
    const char* debug;
  };
  const std::vector<Case> cases{
      {CaptureError::no_such_monitor(5), "monitor index 5 is out of range", "NoSuchMonitor(5)"},
      {CaptureError::unavailable("no screen"), "capture backend unavailable: no screen", "Unavailable(\"no screen\")"},
      {{CaptureError::Kind::Unimplemented, 0, "wayland"}, "backend not yet implemented on this platform: wayland",
       "Unimplemented(\"wayland\")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.message(), c.display);
    EXPECT_EQ(c.error.debug(), c.debug);
  }
}

}  // namespace
}  // namespace zelk::capture
