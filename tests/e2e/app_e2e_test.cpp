// The desktop application driven as a person would: two zelkapp windows on two
// X displays (two devices, each with its own home and data folders) through a
// real zelk-rendezvous on loopback. Only the windows are used: clicks and
// typing with xdotool, the selection and clipboard read with xclip, and
// screenshots. The host sets its access password and shows a pairing code; the
// viewer adds the PC with it, connects with the password, sees the host's
// screen (a window of four coloured quarters placed on the host's display),
// clicks and types into it, writes in the chat, sends a file that lands in
// the host's downloads, opens and closes the toolbar's menus, and disconnects
// back to Home.
//
// The cases share one run and go in order; the steps leave screenshots in
// <build>/artifacts/e2e/ (NN-step.png). A case whose step before it failed
// is skipped.
#include "app_driver.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>

namespace zelk::e2e {
namespace {

using namespace std::chrono_literals;

constexpr QRgb kQuarters[4] = {0xFFE02020, 0xFF20C020, 0xFF2040E0, 0xFFE0E020};
const QRect kProbe(990, 120, 260, 200);  // on the host's display, beside the window
// Where the probe lands in the viewer's picture, left of the chat panel (the
// host's own window, with its red Disconnect, stays left of it).
const QRect kProbeSeen(400, 48, 240, 560);
// The session page's chat panel (the right 320 pixels of the window) and the
// colour of one's own messages in it.
const QRect kChatPanel(640, 48, 320, 560);
constexpr QRgb kOwnMessage = 0xFF73F8E2;
// The session toolbar, the part of it right of the title, and the colour of
// its Disconnect, a tonal button.
const QRect kToolbar(0, 0, 960, 48);
const QRect kToolbarEnd(600, 0, 360, 48);
constexpr QRgb kTonalButton = 0xFFCDE8E1;
constexpr const char* kTyped = "brevane";

class AppEndToEnd : public ::testing::Test {
 protected:
  static inline std::unique_ptr<AppDriver> driver_;
  static inline std::unique_ptr<ChildProcess> probe_;
  static inline std::string skip_;  // why the cases cannot run, when they cannot
  static inline bool failed_ = false;

  static void SetUpTestSuite() {
    const std::filesystem::path artifacts = ZELK_E2E_ARTIFACTS;
    std::filesystem::remove_all(artifacts);
    auto started = AppDriver::start(artifacts, 1280, 800);
    if (!started) {
      skip_ = started.error();
      return;
    }
    driver_ = std::move(*started);
    probe_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{ZELK_INPUT_PROBE_BIN, std::to_string(kProbe.x()), std::to_string(kProbe.y()),
                                 std::to_string(kProbe.width()), std::to_string(kProbe.height())},
        driver_->host().screen->env(), artifacts / "probe.log");
  }

  static void TearDownTestSuite() {
    probe_.reset();
    driver_.reset();
  }

  void SetUp() override {
    if (!skip_.empty()) GTEST_SKIP() << skip_;
    if (failed_) GTEST_SKIP() << "an earlier step failed";
  }

  void TearDown() override {
    if (HasFailure()) failed_ = true;
  }

  static std::string shot(const Device& d, const std::string& name) { return driver_->shot(d, name); }
  // The viewer is at Home: "Pair a new device" is back and the host's picture is gone.
  static bool viewer_at_home() {
    return !AppDriver::filledButton(viewer(), QRect(100, 150, 430, 200), 200).isEmpty() &&
           colour_box(viewer().screen->shot(), kProbeSeen, kQuarters[0], 40, 500).isEmpty();
  }
  static Device& host() { return driver_->host(); }
  static Device& viewer() { return driver_->viewer(); }
};

TEST_F(AppEndToEnd, HostSetsPasswordAndShowsPairingCode) { ASSERT_EQ(driver_->hostShowsPairingCode(), ""); }

TEST_F(AppEndToEnd, ViewerAddsThePcWithTheCode) { ASSERT_EQ(driver_->viewerAddsPc(), ""); }

TEST_F(AppEndToEnd, ViewerConnectsWithThePassword) { ASSERT_EQ(driver_->viewerConnects(), ""); }

TEST_F(AppEndToEnd, SessionPageShowsTheHostsScreen) {
  // The four quarters of the probe window, where the host's display has
  // them, come out in the viewer's picture in the same places and shapes.
  QRect seen[4];
  auto pictured = [&] {
    const QImage image = viewer().screen->shot();
    for (int q = 0; q < 4; ++q) {
      seen[q] = colour_box(image, kProbeSeen, kQuarters[q], 40, 500);
      if (seen[q].isEmpty()) return false;
    }
    return true;
  };
  ASSERT_TRUE(wait_until(pictured, 60s)) << shot(viewer(), "08-viewer-session") << "; host " << shot(host(), "08-host-screen");
  shot(host(), "08-host-screen");
  shot(viewer(), "08-viewer-session");
  const QImage hostImage = host().screen->shot();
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
  const QImage image = viewer().screen->shot();
  const QRect red = colour_box(image, kProbeSeen, kQuarters[0], 40, 500);
  ASSERT_FALSE(red.isEmpty());
  viewer().screen->click(red.center().x(), red.center().y());
  viewer().screen->type(kTyped);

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
  shot(host(), "09-host-after-input");
  EXPECT_TRUE(pressed) << "no press in the red quarter reached the host; probe saw:\n" << probe_->output();
  EXPECT_TRUE(typed) << "\"" << kTyped << "\" did not reach the host; probe saw:\n" << probe_->output();
}

// One notch of the viewer's wheel away from the user (X button 4, up) comes
// out on the host's X server as presses of button 4 too, never of 5.
TEST_F(AppEndToEnd, WheelScrollsTheHostTheSameWay) {
  const QImage image = viewer().screen->shot();
  const QRect red = colour_box(image, kProbeSeen, kQuarters[0], 40, 500);
  ASSERT_FALSE(red.isEmpty());
  const std::size_t before = probe_->output().size();
  viewer().screen->xdotool({"mousemove", std::to_string(red.center().x()), std::to_string(red.center().y()), "click", "4"});
  const std::regex wheel("press \\d+ \\d+ ([45])");
  int up = 0, down = 0;
  wait_until(
      [&] {
        const std::string out = probe_->output().substr(before);
        up = down = 0;
        for (std::sregex_iterator it(out.begin(), out.end(), wheel), end; it != end; ++it) ((*it)[1] == "4" ? up : down)++;
        return up >= 2;
      },
      30s);
  EXPECT_EQ(up, 2) << "probe saw:\n" << probe_->output().substr(before);
  EXPECT_EQ(down, 0) << "probe saw:\n" << probe_->output().substr(before);
}

// The host's screens have no chat of their own, so only the viewer writes;
// its message shows in its panel once the session has carried it.
TEST_F(AppEndToEnd, ChatMessageAndAFileReachTheHost) {
  const QRect send = AppDriver::filledButton(viewer(), kChatPanel, 30);
  ASSERT_FALSE(send.isEmpty()) << "no send button in the chat panel; " << shot(viewer(), "10-viewer-chat");
  viewer().screen->click(send.left() - 100, send.center().y());
  viewer().screen->type("Hello from the viewer");
  viewer().screen->key("Return");
  EXPECT_TRUE(wait_until(
      [&] {
        const QImage image = viewer().screen->shot();
        return !colour_box(image, kChatPanel, kOwnMessage, 8, 300).isEmpty();
      },
      30s))
      << "the message never showed in the chat; " << shot(viewer(), "10-viewer-chat");
  shot(viewer(), "10-viewer-chat");

  // The attach button is just before the message field.
  const std::filesystem::path file = std::filesystem::path(ZELK_E2E_ARTIFACTS) / "sent-by-viewer.txt";
  const std::string content = "Brevane end-to-end file\n";
  std::ofstream(file) << content;
  viewer().screen->key("shift+Tab space");
  std::optional<std::string> picker;
  ASSERT_TRUE(wait_until([&] { return (picker = viewer().screen->window("^Send a file$")).has_value(); }, 20s))
      << shot(viewer(), "11-viewer-file");
  viewer().screen->focus(*picker);
  viewer().screen->type(file.string());
  shot(viewer(), "11-viewer-file");
  viewer().screen->key("Return");

  const std::filesystem::path arrived = host().home / "Downloads/ZelkApp/sent-by-viewer.txt";
  std::string got;
  EXPECT_TRUE(wait_until(
      [&] {
        std::ifstream in(arrived);
        got.assign(std::istreambuf_iterator<char>(in), {});
        return got == content;
      },
      60s))
      << arrived << " holds \"" << got << "\"; " << shot(viewer(), "11-viewer-file");
  shot(viewer(), "11-viewer-file");
}

// The session toolbar's icon buttons left of Disconnect (monitor, quality,
// reboot, chat), found by their glyphs' ink on the plain toolbar.
std::vector<QRect> toolbarIcons(const QImage& image, QRect strip) {
  const QRgb background = image.pixel(strip.right(), strip.top());
  auto ink = [&](int x) {
    for (int y = strip.top(); y <= strip.bottom(); ++y) {
      const QRgb p = image.pixel(x, y);
      if (std::abs(qRed(p) - qRed(background)) + std::abs(qGreen(p) - qGreen(background)) +
              std::abs(qBlue(p) - qBlue(background)) > 150)
        return true;
    }
    return false;
  };
  std::vector<QRect> icons;
  for (int x = strip.left(); x <= strip.right(); ++x) {
    if (!ink(x)) continue;
    if (!icons.empty() && x - icons.back().right() <= 8)
      icons.back().setRight(x);
    else
      icons.emplace_back(x, strip.top(), 1, strip.height());
  }
  return icons;
}

// A menu button whose menu was closed with the pointer elsewhere looks as it
// did before the pointer came to it: not raised as though still hovered.
TEST_F(AppEndToEnd, MenuButtonsLookPlainOnceTheirMenuCloses) {
  // The pointer rests in the chat list's empty middle, clear of the menus and
  // of anything with a tooltip.
  auto park = [] { viewer().screen->xdotool({"mousemove", "--sync", "800", "450"}); };
  park();
  // The window once it has held still for a second, right of the host's
  // picture (whose later frames may differ by a few pixel values) and above
  // the message field (whose cursor may blink): the chat may still be marking
  // the file just sent as sent.
  const QRect steady(640, 0, 640, 540);
  QImage plainShot = viewer().screen->shot();
  auto since = std::chrono::steady_clock::now();
  ASSERT_TRUE(wait_until(
      [&] {
        const QImage next = viewer().screen->shot();
        if (next.copy(steady) != plainShot.copy(steady)) {
          plainShot = next;
          since = std::chrono::steady_clock::now();
        }
        return std::chrono::steady_clock::now() - since >= 1s;
      },
      20s))
      << "the window never held still; " << shot(viewer(), "12-viewer-toolbar");
  ASSERT_TRUE(viewer().screen->popups().empty()) << "a pop-up is already shown; " << shot(viewer(), "12-viewer-toolbar");
  const QRect disconnect = colour_box(plainShot, kToolbarEnd, kTonalButton, 4, 300);
  ASSERT_FALSE(disconnect.isEmpty()) << shot(viewer(), "12-viewer-toolbar");
  const QRect strip(kToolbarEnd.left(), 8, disconnect.left() - 4 - kToolbarEnd.left(), 32);
  const std::vector<QRect> icons = toolbarIcons(plainShot, strip);
  ASSERT_GE(icons.size(), 4u) << shot(viewer(), "12-viewer-toolbar");
  const QImage plain = plainShot.copy(kToolbar);

  const char* names[] = {"monitor", "quality"};
  for (int i = 0; i < 2; ++i) {
    const std::string step = std::string("12-viewer-") + names[i];
    const QRect icon = icons[icons.size() - 4 + i];
    viewer().screen->click(icon.center().x(), icon.center().y());
    // The menu is up once its window is shown and drawn.
    QRect menu;
    ASSERT_TRUE(wait_until(
        [&] {
          const std::vector<QRect> shown = viewer().screen->popups();
          if (shown.size() != 1) return false;
          menu = shown.front().intersected(plainShot.rect());
          return !menu.isEmpty() && viewer().screen->shot().copy(menu) != plainShot.copy(menu);
        },
        10s))
        << "the " << names[i] << " menu did not open; " << shot(viewer(), step + "-menu");
    EXPECT_LE(std::abs(menu.left() - icon.left()), 24) << "the " << names[i] << " menu is not under its button";
    shot(viewer(), step + "-menu");
    // The pointer leaves while the menu holds it; Escape closes the menu.
    park();
    viewer().screen->key("Escape");
    ASSERT_TRUE(wait_until([&] { return viewer().screen->popups().empty(); }, 10s))
        << "the " << names[i] << " menu did not close; " << shot(viewer(), step + "-closed");
    ASSERT_TRUE(wait_until([&] { return viewer().screen->shot().copy(menu) == plainShot.copy(menu); }, 10s))
        << "where the " << names[i] << " menu was is not as before; " << shot(viewer(), step + "-closed");
    EXPECT_TRUE(wait_until([&] { return viewer().screen->shot().copy(kToolbar) == plain; }, 5s))
        << "the " << names[i] << " button still looks hovered; " << shot(viewer(), step + "-closed");
    shot(viewer(), step + "-closed");
  }
}

TEST_F(AppEndToEnd, DisconnectReturnsToHome) {
  // Disconnect is the tonal button at the right end of the session toolbar.
  const QImage image = viewer().screen->shot();
  const QRect button = colour_box(image, kToolbarEnd, kTonalButton, 4, 300);
  ASSERT_FALSE(button.isEmpty()) << shot(viewer(), "13-viewer-disconnect");
  viewer().screen->click(button.center().x(), button.center().y());
  EXPECT_TRUE(wait_until(viewer_at_home, 30s)) << shot(viewer(), "13-viewer-home");
  shot(viewer(), "13-viewer-home");
  shot(host(), "13-host-home");
}

// The host's application quits mid-session (its window closed, as a person
// does where there is no tray): it ends the session as the host's own end
// does, and the viewer is back at Home at once, not at its idle timeout half
// a minute later.
TEST_F(AppEndToEnd, QuittingTheHostMidSessionTellsTheViewerAtOnce) {
  ASSERT_EQ(driver_->viewerConnects(), "");
  ASSERT_TRUE(wait_until(
      [&] { return !colour_box(viewer().screen->shot(), kProbeSeen, kQuarters[0], 40, 500).isEmpty(); }, 60s))
      << shot(viewer(), "14-viewer-session");
  const auto window = host().screen->window("^Brevane$");
  ASSERT_TRUE(window) << shot(host(), "14-host-window");
  host().screen->close(*window);
  EXPECT_TRUE(wait_until([&] { return !host().app->running(); }, 10s)) << "the host's application is still running";
  EXPECT_TRUE(wait_until(viewer_at_home, 10s)) << shot(viewer(), "14-viewer-after-host-quit");
  shot(viewer(), "14-viewer-home");
}

}  // namespace
}  // namespace zelk::e2e
