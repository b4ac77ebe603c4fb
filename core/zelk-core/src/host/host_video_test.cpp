// The host's video task over a real QUIC connection on loopback: the test
// plays the viewer, reading each frame's stream and opening it.

#include "host/host_video.hpp"

#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include "engine_test_support.hpp"
#include "host/host_test_support.hpp"
#include "zelk/codec/video_decoder.hpp"
#include "link/endpoint_binding.hpp"
#include "zelk/wire/session_msg.hpp"
#include "zelk/base/task.hpp"
#include "zelk/base/testing/run_within.hpp"

namespace zelk::core {
namespace {

using namespace std::chrono_literals;
using zelk::testing::run_within;

// The default permissions for start(): viewing granted and everything else left at its default.
constexpr net::Permissions kViewOnly{.view = true};

// stream_bytes counts everything read off the stream, including the 4-byte length prefix, so a
// test can check the sealing overhead.
struct ReceivedFrame {
  net::VideoFrame frame;
  std::size_t stream_bytes = 0;
};

// Plays the viewer for one frame. It accepts the next unidirectional stream, reads it until
// read_some reports 0 bytes (the stream's end), checks the prefix, opens the sealed message and
// decodes a VideoFrame. Every failure throws, so run_within fails the test.
asio::awaitable<ReceivedFrame> read_frame(std::shared_ptr<net::QuicConnection> conn,
                                                         std::shared_ptr<CipherState> open) {
  auto stream = co_await conn->accept_uni();
  if (!stream) throw std::runtime_error("no readable frame");
  std::vector<std::uint8_t> bytes;
  std::array<std::uint8_t, 16384> buf;
  for (;;) {
    auto n = co_await (*stream)->read_some(buf);
    if (!n) throw std::runtime_error("no readable frame");
    if (*n == 0) break;
    bytes.insert(bytes.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
  }
  if (bytes.size() < 4) throw std::runtime_error("no readable frame");
  // The prefix is little-endian: bytes 10 00 00 00 give 16. The top byte is cast before the 24-bit
  // shift so that a value of 0x80 or above never shifts into the sign of an int.
  const std::uint32_t len = bytes[0] | bytes[1] << 8 | bytes[2] << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
  // The prefix must cover exactly the rest of the stream, so a stream that is cut short or carries
  // extra bytes is refused.
  if (len != bytes.size() - 4) throw std::runtime_error("no readable frame");
  auto opened = open_frame(*open, std::vector<std::uint8_t>(bytes.begin() + 4, bytes.end()));
  if (!opened || opened->type() != MessageType::Video) throw std::runtime_error("no readable frame");
  auto frame = net::decode_video_frame(opened->payload());
  if (!frame) throw std::runtime_error("no readable frame");
  co_return ReceivedFrame{std::move(*frame), bytes.size()};
}

// The pixels of a passthrough frame of 8 x 4 (the tiny screen's first
// monitor shows 0x10 throughout); none when it does not decode.
std::vector<std::uint8_t> tiny_pixels(const net::VideoFrame& f) {
  // A decoder made with the Unspecified codec at the tiny monitor's 8 x 4 size reads passthrough
  // frames.
  auto decoder = codec::new_decoder(codec::Codec::Unspecified, 8, 4);
  if (!decoder) return {};
  auto picture = (*decoder)->decode(f.data);
  return picture ? picture->data : std::vector<std::uint8_t>{};
}
// 8 x 4 pixels of 4 bytes each make 128 bytes, every one 0x10.
const std::vector<std::uint8_t> kFirstMonitorPixels(8 * 4 * 4, 0x10);

// The constructor connects a viewer endpoint to a host endpoint on loopback and completes the
// host's handshake. start() then spawns the video task on the host connection, and the tests pull
// frames as the viewer.
class VideoRig {
 public:
  VideoRig() {
    auto bound = bind_endpoint(io.get_executor(), false, testing::quick_transport());
    // Port 0 lets the system pick the dialer's port, and the host address reuses whatever port the
    // host endpoint got.
    auto dialer = net::make_quic_endpoint(io.get_executor(), asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0),
                                          testing::quick_transport());
    if (!bound || !dialer) throw std::runtime_error("no endpoints");
    host_ep_ = *bound;
    viewer_ep_ = *dialer;
    const asio::ip::udp::endpoint host_addr(asio::ip::make_address("127.0.0.1"), host_ep_->local_endpoint().port());
    // Connect and accept both need the io running, so they are awaited together inside one
    // run_within.
    run_within(io, [&]() -> asio::awaitable<bool> {
      auto c = co_await viewer_ep_->connect(host_addr, "zelkapp");
      auto inbound = co_await host_ep_->accept();
      if (!c || !inbound || !co_await (*inbound)->handshake()) throw std::runtime_error("no connection");
      viewer_conn = *c;
      host_conn = *inbound;
      co_return true;
    }());
    // The task's Error events arrive on `events`, which tests read through next_event or size().
    auto [tx, rx] = make_event_channel();
    events_tx = std::move(tx);
    events = std::move(rx);
  }
  ~VideoRig() {
    // The task is cancelled before the connections are dropped, so it never writes to a connection
    // being torn down.
    task.cancel();
    host_conn.reset();
    viewer_conn.reset();
    host_ep_->close();
    viewer_ep_->close();
    zelk::testing::settle(io, 20ms);
  }

  void start(net::Permissions granted = kViewOnly) {
    // The task's sending cipher and the viewer's `opener` come from the same `key`, which is what
    // lets read_frame open each frame.
    VideoTask video{host_conn, new_cipher_state(key), cells, granted, media.factory(), timings, events_tx};
    task = zelk::spawn_task(io.get_executor(), run_host_video(std::move(video)), "test video");
  }
  ReceivedFrame frame() {
    return run_within(io, read_frame(viewer_conn, opener), 5s);
  }
  // Frames until one satisfies `pred`.
  template <class P>
  ReceivedFrame frame_where(P pred) {
    // The cap of 200 frames makes a condition that never holds fail the test instead of hanging
    // it.
    for (int i = 0; i < 200; ++i) {
      auto f = frame();
      if (pred(f.frame)) return f;
    }
    throw std::runtime_error("no such frame");
  }

  asio::io_context io;
  // A 1 ms frame interval keeps the tests fast. A 60 ms retry budget with a 5 ms pause means a
  // screen that always fails gives up after roughly a dozen attempts.
  HostTimings timings = [] {
    HostTimings t;
    t.frame_interval = 1ms;
    t.capture_retry_budget = 60ms;
    t.capture_retry_pause = 5ms;
    return t;
  }();
  crypto::Key key{};
  testing::TestMedia media;
  // Shared with the task, so tests can play the control reader by writing selected_monitor or
  // quality_request and can read back the counters and geometry.
  std::shared_ptr<HostSessionCells> cells = std::make_shared<HostSessionCells>();
  std::shared_ptr<net::QuicConnection> host_conn, viewer_conn;
  std::shared_ptr<CipherState> opener = new_cipher_state(key);
  EventSender events_tx;
  EventReceiver events;
  zelk::TaskHandle task;

 private:
  std::shared_ptr<net::QuicEndpoint> host_ep_, viewer_ep_;
};

TEST(HostVideo, EachFrameTravelsSealedOnItsOwnStreamWithAKeyFrameEvery120) {
  VideoRig rig;
  // The last two monitor fields are the desktop position, as the screen_area check at the end
  // shows: 100 and 50.
  rig.media.screen->monitors = {{0, 8, 4, true, 100, 50}};
  rig.start();
  // Frames 0 through 121 cover both forced key frames, 0 and 120.
  for (std::uint64_t id = 0; id <= 121; ++id) {
    const ReceivedFrame got = rig.frame();
    const net::VideoFrame& f = got.frame;
    ASSERT_EQ(f.frame_id, id);
    EXPECT_EQ(f.monitor, 0u);
    EXPECT_EQ(f.width, 8u);
    EXPECT_EQ(f.height, 4u);
    EXPECT_EQ(f.codec, 0);
    EXPECT_EQ(f.slice_count, 1u);
    // Length prefix, counter, type byte and tag around the message.
    EXPECT_EQ(got.stream_bytes, net::encoded_len(f) + 29);
    if (id == 0) {
      EXPECT_EQ(tiny_pixels(f), kFirstMonitorPixels);
    }
  }
  {
    std::lock_guard lock(rig.media.encoders->mu);
    const auto& forced = rig.media.encoders->forced;
    ASSERT_GE(forced.size(), 122u);
    // For each encode, true only at i = 0 and i = 120.
    for (std::size_t i = 0; i < 122; ++i) EXPECT_EQ(forced[i], i % 120 == 0) << i;
  }
  // At least, not equal, since the task may already have sent further frames.
  EXPECT_GE(rig.cells->counters.frames_sent.load(), 121u);
  // Pointer input lands on this monitor's place on the desktop.
  const input::ScreenArea area = rig.cells->screen_area();
  EXPECT_EQ(area.x, 100);
  EXPECT_EQ(area.y, 50);
  EXPECT_EQ(area.width, 8u);
  EXPECT_EQ(area.height, 4u);
}

TEST(HostVideo, AMonitorOutsideTheListIsRefusedAndThePreviousOneKept) {
  VideoRig rig;
  rig.media.screen->monitors = {{0, 8, 4, true, 0, 0}, {1, 6, 2, false, 8, 0}};
  // Index 5 lies outside a two-monitor list. The first frame must come from monitor 0, and the
  // cell must be rewritten to 0.
  rig.cells->selected_monitor = 5;  // chosen before the first picture
  rig.start();
  EXPECT_EQ(rig.frame().frame.monitor, 0u);
  EXPECT_EQ(rig.cells->selected_monitor.load(), 0u);

  rig.cells->selected_monitor = 1;
  const auto second = rig.frame_where([](const net::VideoFrame& f) { return f.monitor == 1; }).frame;
  EXPECT_EQ(second.width, 6u);
  EXPECT_EQ(rig.cells->origin_x.load(), 8);

  rig.cells->selected_monitor = 7;
  // Waits until the task has refused 7 and restored 1 in the cell; the frames after that must all
  // still come from monitor 1.
  rig.frame_where([&](const net::VideoFrame&) { return rig.cells->selected_monitor.load() == 1; });
  for (int i = 0; i < 5; ++i) EXPECT_EQ(rig.frame().frame.monitor, 1u);
}

TEST(HostVideo, AScreenThatCannotBeCapturedStopsTheVideoWithAnError) {
  VideoRig rig;
  // Every capture fails, so the 60 ms retry budget runs out and the task raises its Error event.
  rig.media.screen->failing = true;
  rig.start();
  const SessionEvent e = run_within(rig.io, testing::next_event(rig.events, 3s), 4s);
  EXPECT_EQ(std::get<event::Error>(e).text, "video stopped: capture kept failing");
  EXPECT_EQ(rig.cells->counters.frames_sent.load(), 0u);
}

TEST(HostVideo, AViewerWithoutTheViewPermissionGetsNoVideo) {
  VideoRig rig;
  // Without view the task must not even create a capture source, and it stays silent: no event and
  // no frame.
  rig.start(net::Permissions{.view = false, .control = true});
  zelk::testing::settle(rig.io, 100ms);
  EXPECT_EQ(rig.media.screen->sources_made.load(), 0);
  EXPECT_EQ(rig.events.size(), 0u);
  EXPECT_EQ(rig.cells->counters.frames_sent.load(), 0u);
}

TEST(HostVideo, AFailingEncoderGivesWayToPassthroughAndASizeChangeAsksForTheCodecAgain) {
  VideoRig rig;
  // The requested H264 encoder fails on every encode. The first frame must still arrive, as
  // passthrough, without its frame id moving on.
  rig.media.requested = codec::Codec::H264;
  rig.media.encoders->fail_encodes = true;
  rig.start();
  const auto first = rig.frame().frame;
  EXPECT_EQ(first.frame_id, 0u);
  EXPECT_EQ(first.codec, 0);
  EXPECT_EQ(rig.cells->counters.codec.load(), 0u);

  // Making the screen 2 pixels wider, 10 instead of 8, must make the task ask for H264 again at
  // the new size.
  rig.media.screen->extra_width = 2;
  rig.frame_where([](const net::VideoFrame& f) { return f.width == 10; });
  std::lock_guard lock(rig.media.encoders->mu);
  const auto& made = rig.media.encoders->made;
  ASSERT_GE(made.size(), 3u);
  EXPECT_EQ(made[0].codec, codec::Codec::H264);
  EXPECT_EQ(made[1].codec, codec::Codec::Unspecified);
  EXPECT_EQ(made[2].codec, codec::Codec::H264);
  EXPECT_EQ(made[2].width, 10u);
  // The retry after the failure is a forced key frame.
  EXPECT_TRUE(rig.media.encoders->forced.at(0));
  EXPECT_TRUE(rig.media.encoders->forced.at(1));
}

TEST(HostVideo, AQualityPresetReseedsTheControllerAndHolds) {
  VideoRig rig;
  rig.start();
  rig.frame();
  // Written the way the control reader writes a preset; the task sets quality_request back to 0
  // once it has taken the preset.
  rig.cells->target_bitrate = 1'500'000;
  rig.cells->quality_request = 1'500'000;
  rig.frame_where([&](const net::VideoFrame&) { return rig.cells->quality_request.load() == 0; });
  // Longer than a rise from the preset to the top (42 frames) would take.
  for (int i = 0; i < 80; ++i) {
    rig.frame();
    ASSERT_LE(rig.cells->target_bitrate.load(), 1'500'000u) << "frame " << i;
  }
  std::lock_guard lock(rig.media.encoders->mu);
  const auto& bitrates = rig.media.encoders->bitrates;
  // Starting from the preset's first arrival at the encoder, no later rate may go above it.
  const auto reseeded = std::find(bitrates.begin(), bitrates.end(), 1'500'000u);
  ASSERT_NE(reseeded, bitrates.end());
  for (auto it = reseeded; it != bitrates.end(); ++it) EXPECT_LE(*it, 1'500'000u);
}

TEST(HostVideo, AdaptedRatesReachTheEncoderSpacedOutAndAPresetAtOnce) {
  // On a clean loopback the controller climbs 256 kbit/s a frame from
  // 4 Mbit/s to the top (32 frames).
  for (const auto spacing : {std::chrono::milliseconds(1h), std::chrono::milliseconds(0)}) {
    SCOPED_TRACE(spacing.count());
    VideoRig rig;
    rig.timings.encoder_rate_spacing = spacing;
    rig.start();
    for (int i = 0; i < 45; ++i) rig.frame();
    std::vector<std::uint32_t> adapted;
    {
      std::lock_guard lock(rig.media.encoders->mu);
      adapted = rig.media.encoders->bitrates;
    }
    if (spacing > 0ms) {
      EXPECT_TRUE(adapted.empty());
    } else {
      ASSERT_GE(adapted.size(), 3u);
      std::uint32_t before = kInitialBitrate;
      for (const std::uint32_t rate : adapted) {
        // Starting at 4,000,000 a step must be at least 400,000. One climb of 256,000 is too
        // small, so the first rate sent is 4,512,000, after two frames.
        EXPECT_GE(rate - before, before / 10) << rate;  // each a step of 10 % or more
        before = rate;
      }
    }

    // In both runs the preset must reach the encoder at once, as exactly one more rate.
    rig.cells->quality_request = 1'500'000;
    rig.frame_where([&](const net::VideoFrame&) { return rig.cells->quality_request.load() == 0; });
    rig.frame();
    std::lock_guard lock(rig.media.encoders->mu);
    const auto& bitrates = rig.media.encoders->bitrates;
    ASSERT_EQ(bitrates.size(), adapted.size() + 1);
    EXPECT_EQ(bitrates.back(), 1'500'000u);
  }
}

// Runs the rig until the screen was captured `more` times again.
void run_captures(VideoRig& rig, int more) {
  // Runs the io in 5 ms slices until the source has counted `more` further captures, giving up
  // after 2000 slices.
  const int until = rig.media.screen->captures + more;
  for (int i = 0; i < 2000 && rig.media.screen->captures < until; ++i) rig.io.run_for(5ms);
  ASSERT_GE(rig.media.screen->captures, until);
}

TEST(HostVideo, AStillScreenIsNotSentAgainUntilItChanges) {
  VideoRig rig;
  // With a one-hour resend interval, only a change may bring a second frame.
  rig.timings.still_screen_resend = 1h;
  rig.media.screen->still = true;
  rig.start();
  EXPECT_EQ(rig.frame().frame.frame_id, 0u);
  run_captures(rig, 40);
  // After 40 more captures of an unchanged screen, no new stream may open within 20 ms.
  auto none = run_within(rig.io, zelk::with_timeout(rig.viewer_conn->accept_uni(), 20ms), 2s);
  EXPECT_FALSE(none.has_value()) << "a picture of a still screen was sent again";

  rig.media.screen->still = false;
  const auto changed = rig.frame().frame;
  EXPECT_EQ(changed.frame_id, 1u);  // frames sent are counted, not pictures captured
  std::lock_guard lock(rig.media.encoders->mu);
  ASSERT_GE(rig.media.encoders->forced.size(), 2u);
  EXPECT_TRUE(rig.media.encoders->forced[0]);
  // The frame after the change is not forced, so only frame 0 was a key frame.
  EXPECT_FALSE(rig.media.encoders->forced[1]);
}

TEST(HostVideo, AStillScreenHasItsLastPictureSentAgainAfterTheInterval) {
  VideoRig rig;
  // With a zero interval every capture of the still screen sends the last picture again.
  rig.timings.still_screen_resend = 0ms;
  rig.media.screen->still = true;
  rig.start();
  for (std::uint64_t id = 0; id < 5; ++id) {
    const auto f = rig.frame().frame;
    EXPECT_EQ(f.frame_id, id);
    EXPECT_EQ(tiny_pixels(f), kFirstMonitorPixels);
  }
  // The first picture is new throughout; the ones sent again hold no new rows.
  std::lock_guard lock(rig.media.encoders->mu);
  const auto& changed = rig.media.encoders->changed;
  ASSERT_GE(changed.size(), 5u);
  EXPECT_EQ(changed[0], capture::kAllRows);
  for (std::size_t i = 1; i < 5; ++i) EXPECT_EQ(changed[i], capture::kNoRows) << i;
}

// Monitor 0 has not changed since it was last shown, yet switching back to it must send its full
// picture, because the last frame the viewer got was monitor 1's.
TEST(HostVideo, AStillMonitorShownAgainAfterAnotherIsSentWhole) {
  VideoRig rig;
  rig.timings.still_screen_resend = 1h;
  rig.media.screen->monitors = {{0, 8, 4, true, 0, 0}, {1, 6, 2, false, 8, 0}};
  rig.start();
  rig.frame();
  rig.cells->selected_monitor = 1;
  rig.frame_where([](const net::VideoFrame& f) { return f.monitor == 1; });
  rig.media.screen->still = true;
  rig.cells->selected_monitor = 0;
  const auto back = rig.frame_where([](const net::VideoFrame& f) { return f.monitor == 0; });
  EXPECT_EQ(back.frame.width, 8u);
  EXPECT_EQ(tiny_pixels(back.frame), kFirstMonitorPixels);
}

TEST(HostVideo, ASealedFrameAboveTheStreamLimitIsRefusedBeforeAnyStreamOpens) {
  VideoRig rig;
  // One byte more than kMaxUniFrame after the 4-byte prefix.
  std::vector<std::uint8_t> wire(4 + kMaxUniFrame + 1, 0);
  auto sent = run_within(rig.io, send_uni_frame(*rig.host_conn, std::move(wire)), 5s);
  ASSERT_FALSE(sent.has_value());
  EXPECT_EQ(sent.error().message(), "secure channel error: uni frame too large: 67108865 bytes");
  // The refused send opened no stream, so the viewer's accept times out empty.
  auto none = run_within(rig.io, zelk::with_timeout(rig.viewer_conn->accept_uni(), 100ms), 2s);
  EXPECT_FALSE(none.has_value());
}

}  // namespace
}  // namespace zelk::core
