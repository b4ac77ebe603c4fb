// The desktop application driven as a person would: two zelkapp windows on two
// X displays (two devices, each with its own home and data folders) through a
// real zelk-rendezvous on loopback. Only the windows are used: clicks and
// typing with xdotool, the selection and clipboard read with xclip, and
// screenshots. The host sets its access password and shows a pairing code; the
// viewer adds the PC with it, connects with the password, sees the host's
// screen (a window of four coloured quarters placed on the host's display),
// clicks and types into it, and disconnects back to Home.
//
// The cases share one run and go in order; each leaves screenshots in
// <build>/artifacts/e2e/ (NN-step.png). A case whose step before it failed
// is skipped.
#include "child_process.hpp"
#include "x_screen.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <regex>

#include <unistd.h>

namespace zelk::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr QRgb kFilledButton = 0xFF006B5E;  // the light theme's primary colour
constexpr QRgb kQuarters[4] = {0xFFE02020, 0xFF20C020, 0xFF2040E0, 0xFFE0E020};
const QRect kProbe(990, 120, 260, 200);  // on the host's display, beside the window
// Where the probe lands in the viewer's picture: the right part of its window
// (the host's own window, with its red Disconnect, stays left of it).
const QRect kProbeSeen(560, 0, 720, 800);
constexpr const char* kPassword = "cobalt-7781";
constexpr const char* kTyped = "brevane";
constexpr int kWidth = 1280, kHeight = 800;

bool have(const std::string& program) {
  return !ChildProcess::run({"sh", "-c", "command -v " + program}, {}).empty();
}

QPoint centre(const QRect& r) { return r.center(); }

// One device: a home, settings that point at the test's rendezvous server,
// and its zelkapp window on its own display.
struct Device {
  std::unique_ptr<XScreen> screen;
  std::unique_ptr<ChildProcess> app;
  fs::path home;

  Device(std::unique_ptr<XScreen> s, const fs::path& root, const std::string& name, const std::string& rendezvous)
      : screen(std::move(s)), home(root / name) {
    fs::create_directories(home / "config/Brevane");
    std::ofstream(home / "config/Brevane/zelkapp.conf")
        << "[General]\nrendezvous_addr=" << rendezvous << "\ndevice_name=" << name << "\n";
    ChildProcess::Env env = screen->env();
    env.insert({{"HOME", home.string()},
                {"XDG_CONFIG_HOME", (home / "config").string()},
                {"XDG_DATA_HOME", (home / "data").string()},
                {"XDG_STATE_HOME", (home / "state").string()},
                {"XDG_CACHE_HOME", (home / "cache").string()},
                {"BREVANE_DATA_DIR", (home / "brevane").string()},
                // No desktop session here: the secret store answers at once that it is absent.
                {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (home / "no-bus").string()},
                {"QT_QPA_PLATFORM", "xcb"},
                {"ZELK_INPUT_SINK", ""},
                {"ZELK_CAPTURE_SOURCE", ""},
                {"ZELK_PEER_PATH", ""}});
    app = std::make_unique<ChildProcess>(std::vector<std::string>{ZELKAPP_BIN}, env, home / "zelkapp.log");
  }
};

class AppEndToEnd : public ::testing::Test {
 protected:
  static inline fs::path artifacts_;
  static inline fs::path work_;
  static inline std::unique_ptr<ChildProcess> server_;
  static inline std::unique_ptr<Device> host_;
  static inline std::unique_ptr<Device> viewer_;
  static inline std::unique_ptr<ChildProcess> probe_;
  static inline std::string skip_;  // why the cases cannot run, when they cannot
  static inline bool failed_ = false;
  static inline std::string hostId_, code_;

  static void SetUpTestSuite() {
    artifacts_ = ZELK_E2E_ARTIFACTS;
    fs::remove_all(artifacts_);
    fs::create_directories(artifacts_);
    std::cout << "[ e2e ] screenshots in " << artifacts_.string() << std::endl;
    for (const char* tool : {"Xvfb", "xdotool", "xclip"}) {
      if (!have(tool)) {
        skip_ = std::string(tool) + " is not installed (scripts/setup installs it)";
        return;
      }
    }
    char tmpl[] = "/tmp/zelk-e2e-XXXXXX";
    if (!::mkdtemp(tmpl)) {
      skip_ = "no temporary folder";
      return;
    }
    work_ = tmpl;

    server_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{ZELK_RENDEZVOUS_BIN, "--listen", "127.0.0.1:0", "--data", (work_ / "rv").string(),
                                 "--no-relay"},
        ChildProcess::Env{}, artifacts_ / "rendezvous.log");
    std::string rendezvous;
    wait_until(
        [&] {
          std::smatch m;
          const std::string out = server_->output();
          if (std::regex_search(out, m, std::regex("listening rendezvous=(\\S+)"))) rendezvous = m[1];
          return !rendezvous.empty() || !server_->running();
        },
        20s);
    if (rendezvous.empty()) {
      skip_ = "zelk-rendezvous did not start: " + server_->output();
      return;
    }
    auto hostScreen = XScreen::start(91, kWidth, kHeight, artifacts_);
    auto viewerScreen = hostScreen ? XScreen::start(92, kWidth, kHeight, artifacts_) : nullptr;
    if (!viewerScreen) {
      skip_ = "Xvfb cannot start here";
      return;
    }
    std::cout << "[ e2e ] host on " << hostScreen->name() << ", viewer on " << viewerScreen->name()
              << ", rendezvous " << rendezvous << std::endl;
    host_ = std::make_unique<Device>(std::move(hostScreen), work_, "HostPC", rendezvous);
    viewer_ = std::make_unique<Device>(std::move(viewerScreen), work_, "ViewerPC", rendezvous);
    probe_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{ZELK_INPUT_PROBE_BIN, std::to_string(kProbe.x()), std::to_string(kProbe.y()),
                                 std::to_string(kProbe.width()), std::to_string(kProbe.height())},
        host_->screen->env(), artifacts_ / "probe.log");
  }

  static void TearDownTestSuite() {
    probe_.reset();
    for (auto* d : {&viewer_, &host_}) {
      if (*d && (*d)->app) {
        // Kept beside the screenshots for a failed run.
        std::error_code ec;
        fs::copy_file((*d)->app->log(), artifacts_ / ((*d)->home.filename().string() + "-zelkapp.log"),
                      fs::copy_options::overwrite_existing, ec);
      }
      d->reset();
    }
    server_.reset();
    if (!work_.empty()) fs::remove_all(work_);
  }

  void SetUp() override {
    if (!skip_.empty()) GTEST_SKIP() << skip_;
    if (failed_) GTEST_SKIP() << "an earlier step failed";
  }

  void TearDown() override {
    if (HasFailure()) failed_ = true;
  }

  static std::string shot(const Device& d, const std::string& name) {
    const fs::path path = artifacts_ / (name + ".png");
    d.screen->save(path);
    return "screenshot " + path.string();
  }

  // The one filled button inside `area` of the device's screen, if shown.
  static QRect filledButton(const Device& d, QRect area, int minWidth = 60) {
    const QRect box = colour_box(d.screen->shot(), area, kFilledButton, 6, 400);
    return box.width() >= minWidth ? box : QRect();
  }

  // Triple-clicks down a column until the selection reads like `pattern` (a
  // person selecting a number shown on the screen).
  static std::string selectText(const Device& d, int x, int top, int bottom, const std::regex& pattern) {
    for (int y = top; y <= bottom; y += 6) {
      d.screen->click(x, y, 3);
      const std::string text = d.screen->selection();
      if (std::regex_match(text, pattern)) return text;
    }
    return {};
  }

  static std::optional<std::string> waitWindow(const Device& d, const std::string& title,
                                               std::chrono::milliseconds limit = 30s) {
    std::optional<std::string> id;
    wait_until([&] { return (id = d.screen->window(title)).has_value(); }, limit);
    return id;
  }
};

TEST_F(AppEndToEnd, HostSetsPasswordAndShowsPairingCode) {
  // The ID appears once the engine has registered; the filled button is
  // "Pair a new device".
  QRect pair;
  ASSERT_TRUE(wait_until([&] { return !(pair = filledButton(*host_, QRect(100, 150, 430, 200), 200)).isEmpty(); }, 60s))
      << shot(*host_, "01-host-home");
  ASSERT_TRUE(wait_until(
      [&] {
        hostId_ = selectText(*host_, pair.left() + 60, pair.top() - 110, pair.top() - 40,
                             std::regex("\\d{3} \\d{3} \\d{3}"));
        return !hostId_.empty();
      },
      60s))
      << "the host's ID never showed; " << shot(*host_, "01-host-home");
  shot(*host_, "01-host-home");

  host_->screen->click(centre(pair).x(), centre(pair).y());
  auto dialog = waitWindow(*host_, "^Set an access password$");
  ASSERT_TRUE(dialog) << shot(*host_, "02-host-password");
  host_->screen->focus(*dialog);
  host_->screen->type(kPassword);
  host_->screen->key("Tab Tab");  // past the show/hide button
  host_->screen->type(kPassword);
  shot(*host_, "02-host-password");
  host_->screen->key("Return");

  auto pairing = waitWindow(*host_, "^Pair a new device$");
  ASSERT_TRUE(pairing) << shot(*host_, "03-host-pairing-code");
  auto box = host_->screen->geometry(*pairing);
  ASSERT_TRUE(box);
  ASSERT_TRUE(wait_until(
      [&] {
        code_ = selectText(*host_, box->center().x(), box->top() + 25, box->top() + 110, std::regex("\\d{4} \\d{4}"));
        return !code_.empty();
      },
      30s))
      << shot(*host_, "03-host-pairing-code");
  shot(*host_, "03-host-pairing-code");
  std::cout << "[ e2e ] host ID " << hostId_ << ", pairing code " << code_ << std::endl;
}

TEST_F(AppEndToEnd, ViewerAddsThePcWithTheCode) {
  // "+ Add PC" is the filled button of My PCs while the list is empty.
  QRect add;
  ASSERT_TRUE(wait_until([&] { return !(add = filledButton(*viewer_, QRect(540, 60, 420, 200), 200)).isEmpty(); }, 60s))
      << shot(*viewer_, "04-viewer-home");
  shot(*viewer_, "04-viewer-home");
  viewer_->screen->click(centre(add).x(), centre(add).y());

  // The Add PC page's "Pair" button is the one wide filled button.
  QRect pair;
  ASSERT_TRUE(wait_until([&] { return !(pair = filledButton(*viewer_, QRect(200, 200, 560, 250), 400)).isEmpty(); }, 10s))
      << shot(*viewer_, "05-viewer-add-pc");
  // Pressing Pair with empty fields only marks them; from the button the
  // fields are three steps back.
  viewer_->screen->click(centre(pair).x(), centre(pair).y());
  viewer_->screen->key("shift+Tab shift+Tab shift+Tab");
  viewer_->screen->type(std::regex_replace(hostId_, std::regex(" "), ""));
  viewer_->screen->key("Tab");
  viewer_->screen->type(code_);
  viewer_->screen->key("Tab ctrl+a");
  viewer_->screen->type("Lab host");
  shot(*viewer_, "05-viewer-add-pc");
  viewer_->screen->key("Tab space");

  auto note = waitWindow(*viewer_, "^Paired$", 60s);
  ASSERT_TRUE(note) << shot(*viewer_, "06-viewer-paired");
  shot(*viewer_, "06-viewer-paired");
  viewer_->screen->focus(*note);
  viewer_->screen->key("Return");
  ASSERT_TRUE(wait_until([&] { return !viewer_->screen->window("^Paired$"); }, 10s));
  // The host's pairing dialog closes by itself once the device is paired.
  EXPECT_TRUE(wait_until([&] { return !host_->screen->window("^Pair a new device$"); }, 20s))
      << shot(*host_, "06-host-paired");
}

TEST_F(AppEndToEnd, ViewerConnectsWithThePassword) {
  // The PC's tile is the left part of its row in My PCs.
  std::optional<std::string> dialog;
  ASSERT_TRUE(wait_until(
      [&] {
        for (int y = 95; y <= 180 && !dialog; y += 8) {
          viewer_->screen->click(620, y);
          wait_until([&] { return (dialog = viewer_->screen->window("^Connect to Lab host$")).has_value(); }, 700ms);
        }
        return dialog.has_value();
      },
      30s))
      << shot(*viewer_, "07-viewer-connect");
  viewer_->screen->focus(*dialog);
  viewer_->screen->type(kPassword);
  shot(*viewer_, "07-viewer-connect");
  viewer_->screen->key("Return");
}

TEST_F(AppEndToEnd, SessionPageShowsTheHostsScreen) {
  // The four quarters of the probe window, where the host's display has
  // them, come out in the viewer's picture in the same places and shapes.
  QRect seen[4];
  auto pictured = [&] {
    const QImage image = viewer_->screen->shot();
    for (int q = 0; q < 4; ++q) {
      seen[q] = colour_box(image, kProbeSeen, kQuarters[q], 40, 500);
      if (seen[q].isEmpty()) return false;
    }
    return true;
  };
  ASSERT_TRUE(wait_until(pictured, 60s)) << shot(*viewer_, "08-viewer-session") << "; host " << shot(*host_, "08-host-screen");
  shot(*host_, "08-host-screen");
  shot(*viewer_, "08-viewer-session");
  const QImage hostImage = host_->screen->shot();
  for (int q = 0; q < 4; ++q) {
    const QRect onHost = colour_box(hostImage, hostImage.rect(), kQuarters[q], 4, 500);
    ASSERT_FALSE(onHost.isEmpty()) << "quarter " << q << " is not on the host's display";
    // The same shape, scaled down to fit the view.
    const double hostAspect = double(onHost.width()) / onHost.height();
    const double seenAspect = double(seen[q].width()) / seen[q].height();
    EXPECT_NEAR(seenAspect, hostAspect, 0.15) << "quarter " << q;
  }
  EXPECT_LT(seen[0].center().x(), seen[1].center().x());
  EXPECT_LT(seen[2].center().x(), seen[3].center().x());
  EXPECT_LT(seen[0].center().y(), seen[2].center().y());
  EXPECT_LT(seen[1].center().y(), seen[3].center().y());
}

TEST_F(AppEndToEnd, ClickAndTypingReachTheHost) {
  const QImage image = viewer_->screen->shot();
  const QRect red = colour_box(image, kProbeSeen, kQuarters[0], 40, 500);
  ASSERT_FALSE(red.isEmpty());
  viewer_->screen->click(red.center().x(), red.center().y());
  viewer_->screen->type(kTyped);

  // The probe saw a left press inside its red quarter and every typed key.
  const std::regex press("press (\\d+) (\\d+) 1");
  bool pressed = false, typed = false;
  wait_until(
      [&] {
        const std::string out = probe_->output();
        for (std::sregex_iterator it(out.begin(), out.end(), press), end; it != end; ++it) {
          const int x = std::stoi((*it)[1]), y = std::stoi((*it)[2]);
          pressed = pressed || (x < kProbe.width() / 2 && y < kProbe.height() / 2);
        }
        std::string keys;
        const std::regex key("key (\\S+)");
        for (std::sregex_iterator it(out.begin(), out.end(), key), end; it != end; ++it) keys += (*it)[1].str();
        typed = keys.find(kTyped) != std::string::npos;
        return pressed && typed;
      },
      30s);
  shot(*host_, "09-host-after-input");
  EXPECT_TRUE(pressed) << "no press in the red quarter reached the host; probe saw:\n" << probe_->output();
  EXPECT_TRUE(typed) << "\"" << kTyped << "\" did not reach the host; probe saw:\n" << probe_->output();
}

TEST_F(AppEndToEnd, ChatBothWaysAndAFileArrive) {
#ifndef ZELK_E2E_HAS_CHAT_PANEL
  GTEST_SKIP() << "the session page of this build has no chat panel (chat and file sending are not on the screens)";
#else
  GTEST_SKIP() << "the chat panel is in this build but the steps that drive it are not written yet";
#endif
}

TEST_F(AppEndToEnd, DisconnectReturnsToHome) {
  // Disconnect is the filled button at the right end of the session toolbar.
  const QImage image = viewer_->screen->shot();
  const QRect button = colour_box(image, QRect(600, 0, 360, 56), kFilledButton, 6, 300);
  ASSERT_FALSE(button.isEmpty()) << shot(*viewer_, "10-viewer-disconnect");
  viewer_->screen->click(button.center().x(), button.center().y());
  // Home: "Pair a new device" is back and the picture is gone.
  EXPECT_TRUE(wait_until(
      [&] {
        const QImage now = viewer_->screen->shot();
        return !filledButton(*viewer_, QRect(100, 150, 430, 200), 200).isEmpty() &&
               colour_box(now, kProbeSeen, kQuarters[0], 40, 500).isEmpty();
      },
      30s))
      << shot(*viewer_, "10-viewer-home");
  shot(*viewer_, "10-viewer-home");
  shot(*host_, "10-host-home");
}

}  // namespace
}  // namespace zelk::e2e
