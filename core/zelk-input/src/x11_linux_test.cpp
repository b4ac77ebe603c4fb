#if defined(__linux__)

#include <poll.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "input_event_builders.hpp"

#include "queued_sink.hpp"
#include "zelk/base/log.hpp"
#include "zelk/capture/testing/xvfb.hpp"

// Xlib last: its macros (None, Bool, True) clash with the headers above.
#include "zelk/capture/testing/x_client.hpp"

namespace zelk::input {
namespace {

using capture::testing::Xvfb;
using net::InputEvent;
using testing::button;
using testing::key;
using testing::move;
using testing::scroll;
using namespace std::chrono_literals;


using capture::testing::Seen;

// A plain Xlib client with one window over the whole screen that has the
// keyboard focus and reports keys, buttons and pointer motion.
class Observer : public capture::testing::XClient {
 public:
  explicit Observer(const std::string& display) : XClient(display) {
    if (ok()) watch_input();
  }
  std::pair<int, int> pointer() {
    const auto at = XClient::pointer();
    return {at.x, at.y};
  }
};

// Log lines of the whole test program go to one file; a test reads what was
// written since it began.
class LogFile {
 public:
  static LogFile& get() {
    static LogFile instance;
    return instance;
  }
  ~LogFile() {
    std::error_code ec;
    std::filesystem::remove(path_, ec);
  }
  void mark() { start_ = std::filesystem::file_size(path_); }
  int count(const std::string& text) const {
    std::ifstream in(path_);
    in.seekg(static_cast<std::streamoff>(start_));
    std::stringstream rest;
    rest << in.rdbuf();
    int n = 0;
    for (auto at = rest.str().find(text); at != std::string::npos; at = rest.str().find(text, at + 1)) ++n;
    return n;
  }

 private:
  LogFile() : path_(std::filesystem::temp_directory_path() / ("zelk_input_tests." + std::to_string(getpid()) + ".log")) {
    log::add_file(path_);
    log::write(log::Level::Info, "test", "log opened", {});
  }
  std::filesystem::path path_;
  std::uintmax_t start_ = 0;
};

class X11Input : public ::testing::Test {
 protected:
  void SetUp() override { start_server(Xvfb::start); }

  template <class Start>
  void start_server(Start start) {
    auto server = start({.width = 1280, .height = 720});
    if (!server) GTEST_SKIP() << "Xvfb is not available: " << server.error();
    server_ = std::move(*server);
    observer_ = std::make_unique<Observer>(server_->display());
    ASSERT_TRUE(observer_->ok());
    LogFile::get().mark();
  }

  QueuedSinkOptions options() {
    return {.display = server_->display(), .clock = [this] { return std::chrono::steady_clock::time_point(now_.load()); }};
  }

  // Waits (bounded) until the sink's input thread is inside a command, or idle.
  static bool wait_until(const QueuedInputSink& sink, bool busy) {
    for (auto deadline = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < deadline;) {
      if (sink.thread_busy() == busy) return true;
      std::this_thread::sleep_for(1ms);
    }
    return false;
  }

  // Stalls the X server for everyone but the observer, so that the input
  // thread blocks inside its next command.
  void stall_server(const QueuedInputSink& sink) {
    ASSERT_TRUE(wait_until(sink, false));
    XGrabServer(observer_->display());
    XSync(observer_->display(), False);
  }
  void release_server() {
    XUngrabServer(observer_->display());
    XSync(observer_->display(), False);
  }

  std::atomic<std::chrono::steady_clock::duration> now_{std::chrono::steady_clock::duration::zero()};
  std::unique_ptr<Xvfb> server_;
  std::unique_ptr<Observer> observer_;
};

TEST_F(X11Input, InjectsEventsInOrderOnThePicturesPlace) {
  QueuedInputSink sink(options());
  const ScreenArea area{100, 50, 201, 101};  // 0.5 of it is pixel (100, 50) of the picture
  const std::vector<InputEvent> events{
      move(0.5, 0.5),
      button(0, true), button(0, false),
      button(1, true), button(1, false),
      button(2, true), button(2, false),
      button(4, true), button(4, false),
      button(5, true), button(5, false),
      button(3, true),                       // unknown: moves only (already there)
      scroll(0, 1), scroll(0, -0.5), scroll(0, -0.5), scroll(1, 0), scroll(-2, 0),
      key(0x0007'0004, true), key(0x0007'0004, false),
      key(225, true), key(40, true), key(40, false), key(225, false),
      key(116, true),                        // no such key: nothing
  };
  for (const auto& e : events) ASSERT_TRUE(sink.inject(e, area).has_value());

  const int P = ButtonPress, R = ButtonRelease, K = KeyPress, U = KeyRelease;
  const std::vector<Seen> expected{
      {MotionNotify, 0, 200, 100},
      {MotionNotify, 0, 100, 50},  // a button goes to the picture's (0, 0) first
      {P, 1, 100, 50}, {R, 1, 100, 50},
      {P, 3, 100, 50}, {R, 3, 100, 50},
      {P, 2, 100, 50}, {R, 2, 100, 50},
      {P, 8, 100, 50}, {R, 8, 100, 50},
      {P, 9, 100, 50}, {R, 9, 100, 50},
      {P, 4, 100, 50}, {R, 4, 100, 50},  // one notch up
      {P, 5, 100, 50}, {R, 5, 100, 50},  // two half notches down make one
      {P, 7, 100, 50}, {R, 7, 100, 50},  // one notch right
      {P, 6, 100, 50}, {R, 6, 100, 50}, {P, 6, 100, 50}, {R, 6, 100, 50},
      {K, 'a', 100, 50}, {U, 'a', 100, 50},
      {K, 0xffe1, 100, 50}, {K, 0xff0d, 100, 50}, {U, 0xff0d, 100, 50}, {U, 0xffe1, 100, 50},
  };
  EXPECT_EQ(observer_->take(expected.size()), expected);
  EXPECT_EQ(observer_->pointer(), std::make_pair(100, 50));
}

// A stalled X server stalls the input thread; the queue then holds 512
// commands and drops the rest, and inject() still succeeds.
TEST_F(X11Input, FullQueueDropsWhatDoesNotFit) {
  QueuedInputSink sink(options());
  const ScreenArea area{0, 0, 1024, 1};
  auto at = [](int x) { return move(x / 1023.0, 0); };
  ASSERT_TRUE(sink.inject(at(600), area).has_value());
  ASSERT_EQ(observer_->take(1).size(), 1u);  // the thread is connected

  stall_server(sink);
  ASSERT_TRUE(sink.inject(at(0), area).has_value());
  ASSERT_TRUE(wait_until(sink, true));
  for (int x = 1; x <= 514; ++x) ASSERT_TRUE(sink.inject(at(x), area).has_value());
  EXPECT_EQ(LogFile::get().count("input queue full; dropping events"), 1);
  release_server();

  auto seen = observer_->take(513);
  ASSERT_EQ(seen.size(), 513u);
  EXPECT_EQ(seen.front().x, 0);
  EXPECT_EQ(seen.back().x, 512);
  ASSERT_TRUE(sink.inject(at(1000), area).has_value());
  auto after = observer_->take(1);
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0].x, 1000);  // 513 and 514 were dropped, not late
}

TEST_F(X11Input, WarnsAboutAStuckThreadAtMostEveryTenSeconds) {
  QueuedInputSink sink(options());
  const ScreenArea area{0, 0, 640, 480};
  ASSERT_TRUE(sink.inject(move(0.1, 0.1), area).has_value());
  ASSERT_EQ(observer_->take(1).size(), 1u);

  stall_server(sink);
  ASSERT_TRUE(sink.inject(move(0.2, 0.2), area).has_value());
  ASSERT_TRUE(wait_until(sink, true));
  now_ = now_.load() + 1900ms;
  ASSERT_TRUE(sink.inject(move(0.3, 0.3), area).has_value());
  EXPECT_EQ(LogFile::get().count("input thread stuck"), 0);
  now_ = now_.load() + 600ms;
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(sink.inject(move(0.4, 0.1 * i), area).has_value());
  EXPECT_EQ(LogFile::get().count("input thread stuck for 2s; events are waiting"), 1);
  now_ = now_.load() + 9s;
  ASSERT_TRUE(sink.inject(move(0.5, 0.5), area).has_value());
  EXPECT_EQ(LogFile::get().count("input thread stuck"), 1);
  now_ = now_.load() + 1s;
  ASSERT_TRUE(sink.inject(move(0.6, 0.6), area).has_value());
  EXPECT_EQ(LogFile::get().count("input thread stuck for 12s; events are waiting"), 1);
  release_server();
  EXPECT_EQ(observer_->take(9).size(), 9u);
}

// Its server can be stopped and started again under the same name.
class X11InputRestart : public X11Input {
 protected:
  void SetUp() override { start_server(Xvfb::start_apart); }
};

// Losing the display fails commands without ending the process or the
// thread; a display that comes back on the same name is used again.
TEST_F(X11InputRestart, SurvivesTheDisplayGoingAwayAndComingBack) {
  QueuedInputSink sink(options());
  const ScreenArea area{0, 0, 640, 480};
  ASSERT_TRUE(sink.inject(move(0.1, 0.1), area).has_value());
  ASSERT_EQ(observer_->take(1).size(), 1u);

  const int number = server_->number();
  observer_.reset();
  server_->stop();
  ASSERT_TRUE(sink.inject(move(0.2, 0.2), area).has_value());

  auto back = Xvfb::start({.width = 1280, .height = 720, .display = number});
  ASSERT_TRUE(back.has_value()) << back.error();
  Observer observer(server_->display());
  ASSERT_TRUE(observer.ok());
  ASSERT_TRUE(sink.inject(move(0.5, 0.5), area).has_value());
  auto seen = observer.take(1);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0], (Seen{MotionNotify, 0, 320, 240}));
  EXPECT_EQ(LogFile::get().count("failed: input backend unavailable: X connection lost"), 1);
}

}  // namespace
}  // namespace zelk::input

#endif
