/*
 * Tests the X11 capture source end to end against an Xvfb screen of 1440x600, split by RandR into
 * an 800x600 primary LEFT at the origin and a 640x480 RIGHT at x 800. A Painter client fills
 * rectangles and rearranges monitors between requests, and each test opens a source on that
 * display and drives its awaitables with `run`. The tests cover listing monitors, pixel contents
 * and buffer reuse, damage-based row spans, a bad index, rebinding after a layout change, a server
 * restart and answering queued requests on destruction.
 */
#if defined(__linux__)

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include "zelk/capture/capture_source.hpp"
#include "zelk/capture/testing/pixels.hpp"
#include "zelk/capture/testing/run.hpp"
#include "zelk/capture/testing/xvfb.hpp"

// Xlib last: its macros (None, Bool, True) clash with the headers above.
#include "zelk/capture/testing/x_client.hpp"
#include <X11/extensions/Xrandr.h>

namespace zelk::capture {
namespace {

using testing::Bgra;
using testing::pixel;
using testing::run;
using testing::Xvfb;

// A plain Xlib client that paints solid rectangles and arranges RandR
// monitors. Its windows live as long as it does.
class Painter : public testing::XClient {
 public:
  using XClient::XClient;

  // Fields are copied straight into an XRRMonitorInfo; `name` becomes an atom.
  struct Rect {
    const char* name;
    int x, y;
    int width, height;
    bool primary;
  };
  // Replaces the monitors by `rects`; the first one takes over the screen's output.
  void set_monitors(const std::vector<Rect>& rects) {
    Display* d = display();
    Window root = DefaultRootWindow(d);
    int n = 0;
    // Only client-set monitors are deleted; automatic ones, which the server derives from outputs,
    // stay.
    if (XRRMonitorInfo* old = XRRGetMonitors(d, root, False, &n)) {
      for (int i = 0; i < n; ++i) {
        if (!old[i].automatic) XRRDeleteMonitor(d, root, old[i].name);
      }
      XRRFreeMonitors(old);
    }
    XRRScreenResources* res = XRRGetScreenResourcesCurrent(d, root);
    for (std::size_t i = 0; i < rects.size(); ++i) {
      const auto& r = rects[i];
      // Only the first rectangle gets an output, and only when the screen has one; the others are
      // monitors without outputs.
      const bool owns_output = i == 0 && res != nullptr && res->noutput > 0;
      XRRMonitorInfo* m = XRRAllocateMonitor(d, owns_output ? 1 : 0);
      if (owns_output) m->outputs[0] = res->outputs[0];
      m->name = XInternAtom(d, r.name, False);
      m->x = r.x;
      m->y = r.y;
      m->width = r.width;
      m->height = r.height;
      // A physical size in millimetres derived as a quarter of the pixel size: 800 px gives 200
      // mm.
      m->mwidth = r.width / 4;
      m->mheight = r.height / 4;
      m->primary = r.primary;
      XRRSetMonitor(d, root, m);
      XRRFreeMonitors(m);
    }
    if (res) XRRFreeScreenResources(res);
    // Waits until the server has processed the new layout, so the source's next request sees it.
    XSync(d, False);
  }

};

// Components in blue, green, red, alpha order, so an RGB fill of 0xff0000 reads back as {0, 0,
// 255, 255}.
constexpr Bgra kBlack{0, 0, 0, 255};
constexpr Bgra kRed{0, 0, 255, 255};
constexpr Bgra kBlue{255, 0, 0, 255};
constexpr Bgra kGreen{0, 255, 0, 255};

// A packed picture: for 800 wide, stride 3,200 and 3,200 * height bytes.
void expect_packed_bgra(const capture::CapturedFrame& f) {
  EXPECT_EQ(f.stride, f.width * 4);
  EXPECT_EQ(f.data.size(), std::size_t{f.stride} * f.height);
  EXPECT_EQ(f.format, capture::PixelFormat::Bgra8);
}

class X11Capture : public ::testing::Test {
 protected:
  // The restart fixture passes a different start function here.
  void SetUp() override { start_server(Xvfb::start); }

  template <class Start>
  void start_server(Start start) {
    // 1440 is 800 + 640, and 600 holds LEFT fully; RIGHT's 480 rows leave the bottom of its column
    // outside any monitor.
    auto server = start({.width = 1440, .height = 600});
    // Returns from this helper with the test marked skipped.
    if (!server) GTEST_SKIP() << "Xvfb is not available: " << server.error();
    server_ = std::move(*server);
    painter_ = std::make_unique<Painter>(server_->display());
    ASSERT_TRUE(painter_->ok());
    painter_->set_monitors({{"LEFT", 0, 0, 800, 600, true}, {"RIGHT", 800, 0, 640, 480, false}});
  }

  // EXPECT rather than ASSERT because this returns a value; callers assert on the pointer.
  std::unique_ptr<CaptureSource> open_source() {
    auto source = new_platform_source(server_->display());
    EXPECT_TRUE(source.has_value()) << source.error().message();
    return source ? std::move(*source) : nullptr;
  }

  std::unique_ptr<Xvfb> server_;
  std::unique_ptr<Painter> painter_;
};

TEST_F(X11Capture, ListsRandrMonitorsWithTheirDesktopOrigin) {
  auto source = open_source();
  ASSERT_TRUE(source);
  // The same two monitors start_server set, with RIGHT's origin at x 800.
  const std::vector<Monitor> expected{{0, 800, 600, true, 0, 0}, {1, 640, 480, false, 800, 0}};
  EXPECT_EQ(run(source->monitors()).value(), expected);
}

TEST_F(X11Capture, CapturesWhatIsOnEachMonitor) {
  // The red 50x40 rectangle at (10, 20) covers x 10..59 and y 20..59, so (59, 59) is red while
  // (60, 59) and (9, 20) are not.
  painter_->fill(10, 20, 50, 40, 0xff0000);       // red, on LEFT
  // Desktop x 830 is RIGHT's local x 30; 20x10 covers local x 30..49 and y 40..49.
  painter_->fill(800 + 30, 40, 20, 10, 0x0000ff);  // blue, on RIGHT
  auto source = open_source();
  ASSERT_TRUE(source);

  auto left = run(source->capture(0));
  ASSERT_TRUE(left.has_value()) << left.error().message();
  EXPECT_EQ(left->width, 800u);
  EXPECT_EQ(left->height, 600u);
  EXPECT_EQ(left->monitor, 0u);
  expect_packed_bgra(*left);
  EXPECT_EQ(pixel(*left, 10, 20), kRed);
  EXPECT_EQ(pixel(*left, 59, 59), kRed);
  EXPECT_EQ(pixel(*left, 60, 59), kBlack);
  EXPECT_EQ(pixel(*left, 9, 20), kBlack);

  auto right = run(source->capture(1));
  ASSERT_TRUE(right.has_value()) << right.error().message();
  EXPECT_EQ(right->width, 640u);
  EXPECT_EQ(right->height, 480u);
  EXPECT_EQ(right->monitor, 1u);
  EXPECT_EQ(right->origin_x, 800);  // pointer input on this picture lands at x + 800
  EXPECT_EQ(right->origin_y, 0);
  expect_packed_bgra(*right);
  EXPECT_EQ(pixel(*right, 30, 40), kBlue);
  EXPECT_EQ(pixel(*right, 49, 49), kBlue);
  EXPECT_EQ(pixel(*right, 29, 40), kBlack);

  // Later pictures show later contents, also in buffers handed back from
  // pictures of another monitor (another size) or of the same one.
  const auto* lent = right->data.data();
  // A 640x480 buffer goes back to the spares, yet the next 800x600 picture must still come out
  // full size.
  source->recycle(std::move(*right));
  painter_->fill(0, 0, 5, 5, 0x00ff00);
  auto again = run(source->capture(0));
  ASSERT_TRUE(again.has_value());
  // 800 * 600 * 4 = 1,920,000 bytes.
  EXPECT_EQ(again->data.size(), std::size_t{800} * 600 * 4);
  expect_packed_bgra(*again);
  EXPECT_EQ(pixel(*again, 0, 0), kGreen);
  EXPECT_EQ(pixel(*again, 10, 20), kRed);
  EXPECT_EQ(pixel(*again, 60, 59), kBlack);
  lent = again->data.data();
  source->recycle(std::move(*again));
  painter_->fill(0, 0, 5, 5, 0x0000ff);
  auto third = run(source->capture(0));
  ASSERT_TRUE(third.has_value());
  // Recycling an 800x600 buffer and capturing the same monitor again yields that same allocation.
  EXPECT_EQ(third->data.data(), lent);  // the same memory, no fresh pages
  EXPECT_EQ(pixel(*third, 0, 0), kBlue);
  EXPECT_EQ(pixel(*third, 10, 20), kRed);
}

TEST_F(X11Capture, PicturesSayWhichRowsChangedAndAStillMonitorCostsNoPixels) {
  auto source = open_source();
  ASSERT_TRUE(source);
  auto first = run(source->capture_changes(0));
  ASSERT_TRUE(first.has_value()) << first.error().message();
  // The first picture of a grab counts every row as changed.
  EXPECT_EQ(first->changed, kAllRows);
  expect_packed_bgra(*first);

  auto still = run(source->capture_changes(0));
  ASSERT_TRUE(still.has_value()) << still.error().message();
  // Nothing was drawn since, so no pixels come back, only the layout and an empty row span.
  EXPECT_TRUE(still->data.empty());
  EXPECT_EQ(still->changed, kNoRows);
  EXPECT_EQ(still->width, 800u);
  EXPECT_EQ(still->height, 600u);
  EXPECT_EQ(still->monitor, 0u);

  painter_->fill(10, 100, 30, 20, 0xff0000);
  auto changed = run(source->capture_changes(0));
  ASSERT_TRUE(changed.has_value()) << changed.error().message();
  expect_packed_bgra(*changed);
  // A 20-row fill at y 100 gives the half-open span 100 to 120.
  EXPECT_EQ(changed->changed, (RowSpan{100, 120}));
  EXPECT_EQ(pixel(*changed, 10, 100), kRed);
  // Only the changed rows are read again; the picture still holds the rest.
  painter_->fill(700, 300, 40, 10, 0x0000ff);
  auto later = run(source->capture_changes(0));
  ASSERT_TRUE(later.has_value()) << later.error().message();
  EXPECT_EQ(later->changed, (RowSpan{300, 310}));
  EXPECT_EQ(pixel(*later, 700, 300), kBlue);
  EXPECT_EQ(pixel(*later, 10, 100), kRed);
  // Rows outside both spans still hold what the first picture had.
  EXPECT_EQ(pixel(*later, 10, 300), pixel(*first, 10, 300));
  EXPECT_EQ(pixel(*later, 799, 599), pixel(*first, 799, 599));

  // A change on the other monitor is not one on this monitor; that monitor's
  // rows count from its own top.
  painter_->fill(800 + 10, 50, 5, 7, 0x0000ff);
  auto unmoved = run(source->capture_changes(0));
  ASSERT_TRUE(unmoved.has_value());
  EXPECT_TRUE(unmoved->data.empty());
  auto right = run(source->capture_changes(1));
  ASSERT_TRUE(right.has_value());
  // RIGHT's first picture counts all rows, however much was drawn before it.
  EXPECT_EQ(right->changed, kAllRows);  // its first picture
  painter_->fill(800 + 10, 70, 5, 7, 0x00ff00);
  right = run(source->capture_changes(1));
  ASSERT_TRUE(right.has_value());
  // A 7-row fill at y 70 gives 70 to 77.
  EXPECT_EQ(right->changed, (RowSpan{70, 77}));
  EXPECT_EQ(pixel(*right, 10, 70), kGreen);

  // A plain capture of a still monitor answers with its last picture.
  auto again = run(source->capture(0));
  ASSERT_TRUE(again.has_value());
  expect_packed_bgra(*again);
  EXPECT_EQ(again->changed, kNoRows);
  EXPECT_EQ(pixel(*again, 10, 100), kRed);
}

TEST_F(X11Capture, UnknownMonitorFailsAndTheSourceStaysUsable) {
  auto source = open_source();
  ASSERT_TRUE(source);
  // Index 2 is past the two monitors, 0 and 1.
  auto bad = run(source->capture(2));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "monitor index 2 is out of range");
  ASSERT_NE(bad.error().as<CaptureError>(), nullptr);
  EXPECT_EQ(bad.error().as<CaptureError>()->kind, CaptureError::Kind::NoSuchMonitor);
  // The failure leaves the source serving valid indices.
  EXPECT_TRUE(run(source->capture(1)).has_value());
}

TEST_F(X11Capture, RebindsMonitorsWhenTheLayoutChanges) {
  auto source = open_source();
  ASSERT_TRUE(source);
  ASSERT_EQ(run(source->capture(1)).value().width, 640u);

  // LEFT grows to 1000 wide and RIGHT becomes 440x300 at (1000, 100), still inside the 1440x600
  // screen.
  painter_->set_monitors({{"LEFT", 0, 0, 1000, 600, true}, {"RIGHT", 1000, 100, 440, 300, false}});
  // Painted at RIGHT's new origin, so its local (0, 0) must be blue.
  painter_->fill(1000, 100, 4, 4, 0x0000ff);
  auto right = run(source->capture(1));
  ASSERT_TRUE(right.has_value()) << right.error().message();
  EXPECT_EQ(right->width, 440u);
  EXPECT_EQ(right->height, 300u);
  EXPECT_EQ(pixel(*right, 0, 0), kBlue);
  // LEFT is rebound too, to its new width.
  EXPECT_EQ(run(source->capture(0)).value().width, 1000u);

  const std::vector<Monitor> expected{{0, 1000, 600, true, 0, 0}, {1, 440, 300, false, 1000, 100}};
  EXPECT_EQ(run(source->monitors()).value(), expected);
}

// Its server can be stopped and started again under the same name.
class X11CaptureRestart : public X11Capture {
 protected:
  // A server that can be stopped and started again under the same display number.
  void SetUp() override { start_server(Xvfb::start_apart); }
};

// The server going away and coming back: the last picture once, then errors
// while there is no display, then pictures of the new server.
TEST_F(X11CaptureRestart, SurvivesTheDisplayGoingAwayAndComingBack) {
  painter_->fill(0, 0, 8, 8, 0xff0000);
  auto source = open_source();
  ASSERT_TRUE(source);
  auto first = run(source->capture(0));
  ASSERT_TRUE(first.has_value());

  // Kept so a new server can take the same display name.
  const int number = server_->number();
  // The painter's connection is closed before its server stops.
  painter_.reset();
  server_->stop();

  // The first request after the loss answers with the monitor's last picture, byte for byte.
  auto kept = run(source->capture(0));
  ASSERT_TRUE(kept.has_value()) << kept.error().message();
  EXPECT_EQ(kept->data, first->data);

  // The next one finds no display and fails.
  auto gone = run(source->capture(0));
  ASSERT_FALSE(gone.has_value());
  ASSERT_NE(gone.error().as<CaptureError>(), nullptr);
  EXPECT_EQ(gone.error().message(),
            "capture backend unavailable: cannot open X display \"" + server_->display() + "\"");

  // A smaller 320x200 server on the same number; no RandR monitors are set on it.
  auto back = Xvfb::start({.width = 320, .height = 200, .display = number});
  ASSERT_TRUE(back.has_value()) << back.error();
  // server_->display() still names this display, since the number is the same.
  Painter painter(server_->display());
  painter.fill(0, 0, 8, 8, 0x00ff00);
  auto fresh = run(source->capture(0));
  ASSERT_TRUE(fresh.has_value()) << fresh.error().message();
  EXPECT_EQ(fresh->width, 320u);
  EXPECT_EQ(pixel(*fresh, 0, 0), kGreen);
}

// Requests still queued when the source is destroyed are answered first.
TEST_F(X11Capture, DestroyingTheSourceAnswersQueuedRequests) {
  auto source = open_source();
  ASSERT_TRUE(source);
  asio::io_context io;
  int answered = 0;
  // Four requests; index 7 is out of range and counts as answered by its failure.
  for (std::uint32_t m : {0u, 1u, 0u, 7u}) {
    asio::co_spawn(
        io, [&, m]() -> asio::awaitable<void> {
          auto r = co_await source->capture(m);
          answered += r.has_value() || m == 7 ? 1 : 0;
        },
        asio::detached);
  }
  // Runs each coroutine until it suspends awaiting its reply.
  io.poll();  // every coroutine has sent its request and waits
  // Destruction closes the channel and joins the thread once it has answered what was queued.
  source.reset();
  // Delivers the replies to the waiting coroutines.
  io.run();
  EXPECT_EQ(answered, 4);
}

TEST(X11CaptureStart, FailsWithoutADisplay) {
  // A display number with no server behind it, so creation itself fails.
  auto source = new_platform_source(":65000");
  ASSERT_FALSE(source.has_value());
  ASSERT_NE(source.error().as<CaptureError>(), nullptr);
  EXPECT_EQ(source.error().as<CaptureError>()->kind, CaptureError::Kind::Unavailable);
  EXPECT_EQ(source.error().message(), "capture backend unavailable: cannot open X display \":65000\"");
}

}  // namespace
}  // namespace zelk::capture

#endif
