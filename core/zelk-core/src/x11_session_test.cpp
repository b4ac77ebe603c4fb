// A whole session on a real X server: a hosting engine captures a private
// Xvfb screen with the X11 source, encodes it with H.264 and injects the
// viewer's input with XTest; a viewer engine connects through the real
// rendezvous server on loopback, decodes the pictures and sends input. A
// plain X client draws on the screen and watches the input arrive.

#if defined(__linux__)

#include <poll.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include "engine_test_support.hpp"
#include "host/host_test_support.hpp"
#include "rendezvous_process.hpp"
#include "zelk/capture/testing/xvfb.hpp"
#include "zelk/core/engine.hpp"
#include "zelk/core/hosting_handle.hpp"
#include "zelk/core/viewer.hpp"
#include "zelk/base/testing/run_within.hpp"

// Xlib last: its macros (None, Bool, True) clash with the headers above.
#include "zelk/capture/testing/x_client.hpp"

namespace zelk::core {
namespace {

using namespace std::chrono_literals;
using capture::testing::Xvfb;
using zelk::testing::run_within;
using zelk::testing::settle;
using rendezvous::testing::RendezvousProcess;
using testing::ScratchDir;

constexpr unsigned kWidth = 800, kHeight = 600;
constexpr std::string_view kPassword = "483920";

using capture::testing::Seen;
using capture::testing::XClient;

// A point of the picture and the colour it must show, within a tolerance
// that allows for H.264's loss.
struct Probe {
  std::uint32_t x, y;
  std::array<int, 3> rgb;
};

constexpr int kTolerance = 40;

// Empty when every probe matches; otherwise what did not.
std::string mismatches(const DecodedFrame& f, const std::vector<Probe>& probes) {
  std::ostringstream out;
  if (f.width != kWidth || f.height != kHeight || f.rgba.size() != std::size_t{kWidth} * kHeight * 4) {
    out << "picture is " << f.width << "x" << f.height << " with " << f.rgba.size() << " bytes";
    return out.str();
  }
  for (const Probe& p : probes) {
    const std::uint8_t* px = &f.rgba[(std::size_t{p.y} * f.width + p.x) * 4];
    for (int c = 0; c < 3; ++c) {
      if (std::abs(px[c] - p.rgb[static_cast<std::size_t>(c)]) > kTolerance) {
        out << "(" << p.x << "," << p.y << ") is " << int{px[0]} << "/" << int{px[1]} << "/" << int{px[2]}
            << ", wanted " << p.rgb[0] << "/" << p.rgb[1] << "/" << p.rgb[2] << "; ";
        break;
      }
    }
  }
  return out.str();
}

// The centre and two points just inside opposite corners of a rectangle.
void probe_rect(std::vector<Probe>& probes, std::uint32_t x, std::uint32_t y, std::uint32_t w, std::uint32_t h,
                std::array<int, 3> rgb) {
  probes.push_back({x + w / 2, y + h / 2, rgb});
  probes.push_back({x + 4, y + 4, rgb});
  probes.push_back({x + w - 5, y + h - 5, rgb});
}

class X11SessionTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = new RendezvousProcess(); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }

  void SetUp() override {
    auto x = Xvfb::start({.width = kWidth, .height = kHeight});
    if (!x) GTEST_SKIP() << "Xvfb cannot start here, so the X11 session is not tested: " << x.error();
    xvfb_ = std::move(*x);
    client_ = std::make_unique<XClient>(xvfb_->display());
    ASSERT_TRUE(client_->ok());
    // The real X11 source must start: a silent fall back to the synthetic
    // source would test nothing.
    auto probe = capture::new_platform_source(xvfb_->display());
    ASSERT_TRUE(probe.has_value()) << probe.error().message();
  }

  ~X11SessionTest() override {
    if (session) {
      run_within(io, disconnect(session), 5s);
      // The hosted session's video task captures on a thread of its own; the
      // session must have ended before the io_context it reports to goes.
      run_within(io, hosted_session_ended(host_events), 15s);
    }
    session.reset();
    run.stop();
    host.reset();
    viewer.reset();
    settle(io, 50ms);
  }

  static asio::awaitable<bool> hosted_session_ended(EventReceiver& events) {
    for (;;) {
      auto e = co_await zelk::with_timeout(events.recv(), 10s);
      if (!e || !*e) co_return false;
      if (std::holds_alternative<event::Ended>(**e)) co_return true;
    }
  }

  static asio::awaitable<bool> disconnect(std::shared_ptr<ViewerSession> s) {
    auto r = co_await s->run(command::Disconnect{});
    co_return r.has_value();
  }

  // The platform's own components on the test's X server.
  MediaFactory x11_media() {
    const std::string display = xvfb_->display();
    return MediaFactory{
        .capture_source =
            [display] {
              // The synthetic stand-in fails every picture check.
              auto source = capture::new_platform_source(display);
              return source ? std::move(*source) : capture::new_mock_source();
            },
        .codec_choice = [] { return codec::Codec::H264; },
        .encoder = [made = h264_encoders_](codec::Codec c, std::uint32_t w, std::uint32_t h,
                                           std::uint32_t bitrate) -> Result<std::unique_ptr<codec::VideoEncoder>> {
          auto encoder = codec::new_encoder(c, w, h, bitrate);
          if (encoder && (*encoder)->codec() == codec::Codec::H264) ++*made;
          return encoder;
        },
        .input_sink = [display]() -> Result<std::unique_ptr<input::InputSink>> {
          return input::new_input_sink(display);
        },
        .rate_observer = {},
    };
  }

  std::shared_ptr<Engine> start(const ScratchDir& dir, Role role, std::string name) {
    auto config = testing::test_config(dir, server_->rendezvous_address(), {{"HOME", dir.path().string()}}, {});
    config.role = role;
    config.display_name = std::move(name);
    auto started = run_within(io, start_engine(std::move(config)), 20s);
    if (!started) throw std::runtime_error("engine did not start: " + started.error().message());
    return *started;
  }

  static asio::awaitable<std::string> connecting(std::shared_ptr<Engine> viewer, std::string id,
                                                 std::shared_ptr<std::shared_ptr<ViewerSession>> out) {
    std::string password(kPassword);
    auto r = co_await connect(std::move(viewer), std::move(id), std::move(password));
    if (!r) co_return r.error().message();
    *out = *r;
    co_return std::string();
  }

  // Both engines, hosting with the X11 media, and a connected session whose
  // Authenticated event is consumed.
  void open_session() {
    host = start(host_dir, Role::Host, "X host");
    viewer = start(viewer_dir, Role::Viewer, "X viewer");
    mark_hosting(*host, false);
    HostOptions options;
    options.media = x11_media();
    options.timings.frame_interval = 20ms;
    options.timings.close_wait = 1s;
    run = start_hosting_run(host, std::string(kPassword), options);
    host_events = std::move(*run.take_events());

    auto out = std::make_shared<std::shared_ptr<ViewerSession>>();
    const std::string error = run_within(io, connecting(viewer, host->device_id(), out), 30s);
    ASSERT_EQ(error, "");
    session = *out;
    viewer_events = std::move(*session->take_events());
    SessionEvent first = run_within(io, testing::next_non_stats(viewer_events, 10s), 15s);
    ASSERT_TRUE(std::holds_alternative<event::Authenticated>(first)) << debug_string(first);
  }

  // Viewer frames until one matches every probe, for at most 20 s; the
  // mismatches of the last frame when none does.
  std::string await_picture(const std::vector<Probe>& probes) {
    std::string last = "no video frame arrived";
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline) {
      SessionEvent e = run_within(io, testing::next_non_stats(viewer_events, 10s), 15s);
      if (auto* video = std::get_if<event::VideoFrame>(&e)) {
        last = mismatches(video->frame, probes);
        if (last.empty()) return last;
      } else if (std::holds_alternative<event::Error>(e) || std::holds_alternative<event::Ended>(e)) {
        return "the session reported " + debug_string(e);
      }
    }
    return last;
  }

  static RendezvousProcess* server_;
  std::unique_ptr<Xvfb> xvfb_;
  std::unique_ptr<XClient> client_;
  std::shared_ptr<std::atomic<int>> h264_encoders_ = std::make_shared<std::atomic<int>>(0);
  asio::io_context io;
  ScratchDir host_dir, viewer_dir;
  std::shared_ptr<Engine> host, viewer;
  HostingHandle run;
  EventReceiver host_events;
  std::shared_ptr<ViewerSession> session;
  EventReceiver viewer_events;
};

RendezvousProcess* X11SessionTest::server_ = nullptr;

TEST_F(X11SessionTest, TheViewerSeesTheXScreenThroughH264AsItChanges) {
  // Placed on the codec's 16-pixel blocks, so that every edge is a block edge.
  client_->fill(32, 32, 192, 128, 0xff0000);
  client_->fill(288, 208, 160, 112, 0x00ff00);
  client_->fill(528, 64, 208, 304, 0x0000ff);
  client_->fill(64, 400, 128, 144, 0xffffff);
  std::vector<Probe> probes;
  probe_rect(probes, 32, 32, 192, 128, {255, 0, 0});
  probe_rect(probes, 288, 208, 160, 112, {0, 255, 0});
  probe_rect(probes, 528, 64, 208, 304, {0, 0, 255});
  probe_rect(probes, 64, 400, 128, 144, {255, 255, 255});
  probes.push_back({400, 100, {0, 0, 0}});  // the black root between them
  probes.push_back({600, 500, {0, 0, 0}});  // where the next rectangle goes

  open_session();
  EXPECT_EQ(await_picture(probes), "");
  EXPECT_GE(h264_encoders_->load(), 1) << "the host did not encode with H.264";

  // What is drawn while the session runs shows up too.
  client_->fill(560, 448, 176, 96, 0xffff00);
  probes.pop_back();
  probe_rect(probes, 560, 448, 176, 96, {255, 255, 0});
  EXPECT_EQ(await_picture(probes), "");
}

TEST_F(X11SessionTest, TheViewersInputMovesClicksAndTypesOnTheXServer) {
  open_session();
  // Pointer positions map onto the picture the host publishes with its first frame.
  ASSERT_EQ(await_picture({}), "");
  client_->watch_input();

  // Positions chosen to land on whole pixels: x * (width - 1), y * (height - 1).
  const double ax = 200.0 / (kWidth - 1), ay = 300.0 / (kHeight - 1);
  const double bx = 600.0 / (kWidth - 1), by = 100.0 / (kHeight - 1);
  const std::vector<net::InputEvent> input{
      {net::MouseMove{ax, ay}},
      {net::MouseButton{0, true, ax, ay}},
      {net::MouseButton{0, false, ax, ay}},
      {net::KeyEvent{0x04, true, 0}},   // the A key
      {net::KeyEvent{0x04, false, 0}},
      {net::MouseButton{1, true, bx, by}},  // right button, pressed elsewhere and held
  };
  for (const auto& e : input) session->submit(command::Control{e});

  const std::vector<Seen> expected{
      {MotionNotify, 0, 200, 300},
      {ButtonPress, 1, 200, 300},
      {ButtonRelease, 1, 200, 300},
      {KeyPress, 'a', 200, 300},
      {KeyRelease, 'a', 200, 300},
      {MotionNotify, 0, 600, 100},
      {ButtonPress, 3, 600, 100},
  };
  EXPECT_EQ(client_->take(expected.size(), [&] { io.poll(); }), expected);
  const XClient::Pointer at = client_->pointer();
  EXPECT_EQ(std::pair(at.x, at.y), std::pair(600, 100));
  EXPECT_EQ(at.buttons, unsigned{Button3Mask});

  session->submit(command::Control{net::InputEvent{net::MouseButton{1, false, bx, by}}});
  EXPECT_EQ(client_->take(1, [&] { io.poll(); }), (std::vector<Seen>{{ButtonRelease, 3, 600, 100}}));
  EXPECT_EQ(client_->pointer().buttons, 0u);
}

}  // namespace
}  // namespace zelk::core

#endif
