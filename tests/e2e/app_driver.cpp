#include "app_driver.hpp"

#include <fstream>
#include <iostream>
#include <regex>

#include <unistd.h>

namespace zelk::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

bool have(const std::string& program) { return !ChildProcess::run({"sh", "-c", "command -v " + program}, {}).empty(); }

std::optional<std::string> waitWindow(const Device& d, const std::string& title, std::chrono::milliseconds limit = 30s) {
  std::optional<std::string> id;
  wait_until([&] { return (id = d.screen->window(title)).has_value(); }, limit);
  return id;
}

}  // namespace

std::expected<std::unique_ptr<AppDriver>, std::string> AppDriver::start(fs::path artifacts, int width, int height) {
  for (const char* tool : {"Xvfb", "xdotool", "xclip"})
    if (!have(tool)) return std::unexpected(std::string(tool) + " is not installed (scripts/setup installs it)");
  std::unique_ptr<AppDriver> d(new AppDriver());
  d->artifacts_ = std::move(artifacts);
  fs::create_directories(d->artifacts_);
  char tmpl[] = "/tmp/zelk-e2e-XXXXXX";
  if (!::mkdtemp(tmpl)) return std::unexpected("no temporary folder");
  d->work_ = tmpl;

  d->server_ = std::make_unique<ChildProcess>(
      std::vector<std::string>{ZELK_RENDEZVOUS_BIN, "--listen", "127.0.0.1:0", "--data", (d->work_ / "rv").string(),
                               "--no-relay"},
      ChildProcess::Env{}, d->artifacts_ / "rendezvous.log");
  std::string rendezvous;
  wait_until(
      [&] {
        std::smatch m;
        const std::string out = d->server_->output();
        if (std::regex_search(out, m, std::regex("listening rendezvous=(\\S+)"))) rendezvous = m[1];
        return !rendezvous.empty() || !d->server_->running();
      },
      20s);
  if (rendezvous.empty()) return std::unexpected("zelk-rendezvous did not start: " + d->server_->output());
  auto hostScreen = XScreen::start(91, width, height, d->artifacts_);
  auto viewerScreen = hostScreen ? XScreen::start(92, width, height, d->artifacts_) : nullptr;
  if (!viewerScreen) return std::unexpected("Xvfb cannot start here");
  std::cout << "[ app ] host on " << hostScreen->name() << ", viewer on " << viewerScreen->name() << ", rendezvous "
            << rendezvous << ", screenshots in " << d->artifacts_.string() << std::endl;
  d->rendezvous_ = rendezvous;
  d->host_ = d->device(std::move(hostScreen), "HostPC", rendezvous);
  d->viewer_ = d->device(std::move(viewerScreen), "ViewerPC", rendezvous);
  return d;
}

AppDriver::~AppDriver() {
  for (Device* d : {&viewer_, &host_}) {
    if (!d->app) continue;
    d->app->stop();
    // Kept beside the screenshots for a failed run.
    std::error_code ec;
    fs::copy_file(d->app->log(), artifacts_ / (d->home.filename().string() + "-zelkapp.log"),
                  fs::copy_options::overwrite_existing, ec);
    d->app.reset();
    d->screen.reset();
  }
  server_.reset();
  if (!work_.empty()) fs::remove_all(work_);
}

Device AppDriver::device(std::unique_ptr<XScreen> screen, const std::string& name, const std::string& rendezvous) {
  Device d{std::move(screen), nullptr, work_ / name};
  fs::create_directories(d.home / "config/Brevane");
  std::ofstream(d.home / "config/Brevane/zelkapp.conf")
      << "[General]\nrendezvous_addr=" << rendezvous << "\ndevice_name=" << name << "\n";
  ChildProcess::Env env = d.screen->env();
  env.insert({{"HOME", d.home.string()},
              {"XDG_CONFIG_HOME", (d.home / "config").string()},
              {"XDG_DATA_HOME", (d.home / "data").string()},
              {"XDG_STATE_HOME", (d.home / "state").string()},
              {"XDG_CACHE_HOME", (d.home / "cache").string()},
              {"BREVANE_DATA_DIR", (d.home / "brevane").string()},
              // No desktop session here: the secret store answers at once that it is absent.
              {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (d.home / "no-bus").string()},
              {"QT_QPA_PLATFORM", "xcb"},
              {"ZELK_INPUT_SINK", ""},
              {"ZELK_CAPTURE_SOURCE", ""},
              {"ZELK_PEER_PATH", ""}});
  d.app = std::make_unique<ChildProcess>(std::vector<std::string>{ZELKAPP_BIN}, env, d.home / "zelkapp.log");
  return d;
}

std::string AppDriver::shot(const Device& d, const std::string& name) const {
  const fs::path path = artifacts_ / (name + ".png");
  d.screen->save(path);
  return "screenshot " + path.string();
}

QRect AppDriver::filledButton(const Device& d, QRect area, int minWidth) {
  const QRect box = colour_box(d.screen->shot(), area, kFilledButton, 6, 400);
  return box.width() >= minWidth ? box : QRect();
}

// Triple-clicks down a column until the selection reads like `pattern` (a
// person selecting a number shown on the screen).
std::string AppDriver::selectText(const Device& d, int x, int top, int bottom, const std::string& pattern) const {
  const std::regex re(pattern);
  for (int y = top; y <= bottom; y += 6) {
    d.screen->click(x, y, 3);
    const std::string text = d.screen->selection();
    if (std::regex_match(text, re)) return text;
  }
  return {};
}

std::string AppDriver::hostShowsPairingCode() {
  const XScreen& x = *host_.screen;
  // The ID appears once the engine has registered; the filled button below
  // it is "Pair a new device".
  QRect pair;
  if (!wait_until([&] { return !(pair = filledButton(host_, QRect(100, 150, 430, 200), 200)).isEmpty(); }, 60s))
    return "no \"Pair a new device\"; " + shot(host_, "01-host-home");
  if (!wait_until(
          [&] {
            hostId_ = selectText(host_, pair.left() + 60, pair.top() - 110, pair.top() - 40, "\\d{3} \\d{3} \\d{3}");
            return !hostId_.empty();
          },
          60s))
    return "the host's ID never showed; " + shot(host_, "01-host-home");
  shot(host_, "01-host-home");

  // The button moves down once the fingerprint shows: find it again (below
  // where it was, since the selected ID above it is drawn in the same
  // colour), and press it again when a press was lost.
  const QRect below(100, pair.top(), 430, 350 - pair.top());
  std::optional<std::string> dialog;
  wait_until(
      [&] {
        pair = filledButton(host_, below, 200);
        if (!pair.isEmpty()) x.click(pair.center().x(), pair.center().y());
        return (dialog = waitWindow(host_, "^Set an access password$", 3s)).has_value();
      },
      30s);
  if (!dialog) return "no password dialog; " + shot(host_, "02-host-password");
  x.focus(*dialog);
  x.type(password_);
  x.key("Tab Tab");  // past the show/hide button
  x.type(password_);
  shot(host_, "02-host-password");
  x.key("Return");

  auto pairing = waitWindow(host_, "^Pair a new device$");
  if (!pairing) return "no pairing dialog; " + shot(host_, "03-host-pairing-code");
  auto box = x.geometry(*pairing);
  if (!box) return "the pairing dialog has no geometry";
  if (!wait_until(
          [&] {
            code_ = selectText(host_, box->center().x(), box->top() + 25, box->top() + 160, "\\d{4} \\d{4}");
            return !code_.empty();
          },
          30s))
    return "no pairing code; " + shot(host_, "03-host-pairing-code");
  shot(host_, "03-host-pairing-code");
  std::cout << "[ app ] host ID " << hostId_ << ", pairing code " << code_ << std::endl;
  return {};
}

std::string AppDriver::viewerAddsPc() {
  const XScreen& x = *viewer_.screen;
  // "+ Add PC" is the filled button of My PCs while the list is empty (below
  // the heading, whose icon has the same colour).
  QRect add;
  if (!wait_until([&] { return !(add = filledButton(viewer_, QRect(540, 120, 420, 140), 200)).isEmpty(); }, 60s))
    return "no \"+ Add PC\"; " + shot(viewer_, "04-viewer-home");
  shot(viewer_, "04-viewer-home");

  // The Add PC page's "Pair" is the one wide filled button.
  QRect pair;
  wait_until(
      [&] {
        add = filledButton(viewer_, QRect(540, 120, 420, 140), 200);
        if (!add.isEmpty()) x.click(add.center().x(), add.center().y());
        return wait_until([&] { return !(pair = filledButton(viewer_, QRect(200, 200, 560, 250), 400)).isEmpty(); }, 3s);
      },
      30s);
  if (pair.isEmpty()) return "no Add PC page; " + shot(viewer_, "05-viewer-add-pc");
  // Pressing Pair with empty fields only marks them; from the button the
  // fields are three steps back.
  x.click(pair.center().x(), pair.center().y());
  x.key("shift+Tab shift+Tab shift+Tab");
  x.type(std::regex_replace(hostId_, std::regex(" "), ""));
  x.key("Tab");
  x.type(code_);
  x.key("Tab ctrl+a");
  x.type("Lab host");
  shot(viewer_, "05-viewer-add-pc");
  x.key("Tab space");

  auto note = waitWindow(viewer_, "^Paired$", 60s);
  if (!note) return "pairing did not finish; " + shot(viewer_, "06-viewer-paired");
  shot(viewer_, "06-viewer-paired");
  x.focus(*note);
  x.key("Return");
  if (!wait_until([&] { return !x.window("^Paired$"); }, 10s)) return "the fingerprint note stays open";
  // The host's pairing dialog closes by itself once the device is paired.
  if (!wait_until([&] { return !host_.screen->window("^Pair a new device$"); }, 20s))
    return "the host's pairing dialog stays open; " + shot(host_, "06-host-paired");
  return {};
}

std::string AppDriver::viewerConnects() {
  const XScreen& x = *viewer_.screen;
  // The PC's tile is the left part of its row in My PCs.
  std::optional<std::string> dialog;
  wait_until(
      [&] {
        for (int y = 95; y <= 180 && !dialog; y += 8) {
          x.click(620, y);
          wait_until([&] { return (dialog = x.window("^Connect to Lab host$")).has_value(); }, 700ms);
        }
        return dialog.has_value();
      },
      30s);
  if (!dialog) return "no connect dialog; " + shot(viewer_, "07-viewer-connect");
  x.focus(*dialog);
  x.type(password_);
  shot(viewer_, "07-viewer-connect");
  x.key("Return");
  return {};
}

}  // namespace zelk::e2e
