// Input injection into an X11 display through XTest.
//
// Positions are root-window pixels. Buttons map to X's numbering (1 left,
// 2 middle, 3 right, 8 and 9 back and forward); wheel units become clicks of
// buttons 4/5 (vertical) and 6/7 (horizontal), 120 units a click, with the
// remainder kept for the next command so that fine scrolling adds up. Keys go
// from keysym to keycode through the server's current keyboard mapping,
// preferring a key that gives the keysym without a modifier.
//
// Xlib ends the process when a connection breaks unless both of its I/O error
// hooks return; the injector installs them so that a lost display becomes a
// failed command and a reconnection at the next one.

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <set>
#include <vector>

#include <fmt/format.h>

#include "injector.hpp"
#include "zelk/base/log.hpp"

// Xlib last: its macros (None, Bool, Status) clash with the headers above.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

namespace zelk::input {
namespace {

constexpr std::int32_t kUnitsPerClick = 120;
// A wheel command never sends more clicks than this per axis: a hostile
// amount (billions of units) would otherwise occupy the thread for minutes.
constexpr std::int32_t kMaxClicks = 50;

Error unavailable(std::string text) { return Error(InputError::unavailable(std::move(text))); }

// The displays of this file, whose I/O errors must not end the process.
class OwnDisplays {
 public:
  static OwnDisplays& get() {
    static OwnDisplays* instance = new OwnDisplays;  // outlives every input thread
    return *instance;
  }

  void add(Display* d) {
    std::call_once(installed_, [this] { previous_ = XSetIOErrorHandler(&OwnDisplays::on_io_error); });
    std::lock_guard lock(mu_);
    displays_.insert(d);
  }
  void remove(Display* d) {
    std::lock_guard lock(mu_);
    displays_.erase(d);
  }

 private:
  static int on_io_error(Display* d) {
    auto& self = get();
    {
      std::lock_guard lock(self.mu_);
      if (self.displays_.contains(d)) return 0;  // the per-display exit hook marks it broken
    }
    return self.previous_ ? self.previous_(d) : 0;
  }

  std::once_flag installed_;
  XIOErrorHandler previous_ = nullptr;
  std::mutex mu_;
  std::set<Display*> displays_;
};

class X11Injector final : public Injector {
 public:
  explicit X11Injector(std::string display) : display_(std::move(display)) {}
  ~X11Injector() override { close(); }

  Result<void> execute(const InputCommand& command) override {
    if (d_ && broken_) close();
    if (!d_) {
      if (auto opened = open(); !opened) return opened;
    }
    drain_events();
    auto result = std::visit([this](const auto& c) { return perform(c); }, command);
    XSync(d_, False);
    if (broken_) return std::unexpected(unavailable("X connection lost"));
    return result;
  }

 private:
  Result<void> open() {
    d_ = XOpenDisplay(display_.empty() ? nullptr : display_.c_str());
    if (!d_) {
      const char* name = display_.empty() ? std::getenv("DISPLAY") : display_.c_str();
      return std::unexpected(unavailable(fmt::format("cannot open X display \"{}\"", name ? name : "")));
    }
    broken_ = false;
    OwnDisplays::get().add(d_);
    XSetIOErrorExitHandler(d_, &X11Injector::on_connection_lost, this);
    int event_base, error_base, major, minor;
    if (!XTestQueryExtension(d_, &event_base, &error_base, &major, &minor)) {
      close();
      return std::unexpected(unavailable("the X display has no XTEST extension"));
    }
    keymap_stale_ = true;
    return {};
  }

  void close() {
    if (!d_) return;
    XCloseDisplay(d_);  // may report the broken connection once more
    OwnDisplays::get().remove(d_);
    d_ = nullptr;
  }

  static void on_connection_lost(Display*, void* self) { static_cast<X11Injector*>(self)->broken_ = true; }

  // Nothing is selected, but every client receives MappingNotify.
  void drain_events() {
    while (XPending(d_) > 0) {
      XEvent ev;
      XNextEvent(d_, &ev);
      if (ev.type == MappingNotify) keymap_stale_ = true;
    }
  }

  Result<void> perform(const MoveCommand& c) {
    XTestFakeMotionEvent(d_, DefaultScreen(d_), c.x, c.y, CurrentTime);
    return {};
  }

  Result<void> perform(const ButtonCommand& c) {
    static constexpr unsigned kXButton[] = {1, 3, 2, 8, 9};  // Left, Right, Middle, Extra1, Extra2
    XTestFakeMotionEvent(d_, DefaultScreen(d_), c.x, c.y, CurrentTime);
    XTestFakeButtonEvent(d_, kXButton[static_cast<int>(c.button)], c.down ? True : False, CurrentTime);
    return {};
  }

  Result<void> perform(const WheelCommand& c) {
    turn(wheel_v_, c.vertical, 4, 5);
    turn(wheel_h_, c.horizontal, 7, 6);
    return {};
  }

  Result<void> perform(const KeyCommand& c) {
    const KeyCode code = keycode_of(c.key.keysym);
    if (code == 0) {
      return std::unexpected(unavailable(fmt::format("no key on this keyboard gives keysym {:#x} (HID usage {:#x})",
                                                     c.key.keysym, c.code)));
    }
    XTestFakeKeyEvent(d_, code, c.down ? True : False, CurrentTime);
    return {};
  }

  // Adds `units` to an axis's remainder and clicks `positive` or `negative`
  // once per whole 120. A change of direction forgets the old remainder.
  void turn(std::int32_t& remainder, std::int32_t units, unsigned positive, unsigned negative) {
    if (units == 0) return;
    if ((remainder > 0 && units < 0) || (remainder < 0 && units > 0)) remainder = 0;
    const std::int64_t total = std::int64_t{remainder} + units;
    std::int64_t clicks = total / kUnitsPerClick;
    remainder = static_cast<std::int32_t>(total - clicks * kUnitsPerClick);
    clicks = std::clamp<std::int64_t>(clicks, -kMaxClicks, kMaxClicks);
    const unsigned button = clicks > 0 ? positive : negative;
    for (std::int64_t i = 0; i < std::abs(clicks); ++i) {
      XTestFakeButtonEvent(d_, button, True, CurrentTime);
      XTestFakeButtonEvent(d_, button, False, CurrentTime);
    }
  }

  KeyCode keycode_of(std::uint32_t keysym) {
    if (keymap_stale_) load_keymap();
    KeyCode shifted = 0;
    for (int i = 0; i < keycode_count_; ++i) {
      for (int col = 0; col < keysyms_per_code_; ++col) {
        if (keymap_[static_cast<std::size_t>(i * keysyms_per_code_ + col)] != keysym) continue;
        if (col == 0) return static_cast<KeyCode>(min_keycode_ + i);
        if (shifted == 0) shifted = static_cast<KeyCode>(min_keycode_ + i);
      }
    }
    return shifted;
  }

  void load_keymap() {
    int min = 0, max = 0;
    XDisplayKeycodes(d_, &min, &max);
    int per = 0;
    KeySym* syms = XGetKeyboardMapping(d_, static_cast<KeyCode>(min), max - min + 1, &per);
    keymap_.clear();
    if (syms) {
      keymap_.assign(syms, syms + static_cast<std::size_t>(max - min + 1) * static_cast<std::size_t>(per));
      XFree(syms);
    }
    min_keycode_ = min;
    keycode_count_ = syms ? max - min + 1 : 0;
    keysyms_per_code_ = per;
    keymap_stale_ = false;
  }

  std::string display_;
  Display* d_ = nullptr;
  bool broken_ = false;
  std::int32_t wheel_v_ = 0;
  std::int32_t wheel_h_ = 0;
  bool keymap_stale_ = true;
  std::vector<KeySym> keymap_;
  int min_keycode_ = 0;
  int keycode_count_ = 0;
  int keysyms_per_code_ = 0;
};

}  // namespace

std::unique_ptr<Injector> new_platform_injector(std::string display) {
  return std::make_unique<X11Injector>(std::move(display));
}

}  // namespace zelk::input
