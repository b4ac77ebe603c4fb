#pragma once
// Test support: a plain Xlib client for tests that draw on an X server or
// watch what reaches it. It paints solid rectangles (override-redirect
// windows the server paints with their background colour) and, once asked,
// watches keys, buttons and pointer motion through an invisible window over
// the whole screen that holds the keyboard focus.
//
// Include it after every other header: Xlib's macros (None, Bool, True)
// clash with many. Threading: one test thread.

#include <poll.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace zelk::capture::testing {

// What the watching window saw: the event type, the button number or keysym,
// and the pointer position on the screen.
struct Seen {
  int type;
  unsigned long what;
  int x, y;
  friend bool operator==(const Seen&, const Seen&) = default;
  friend std::ostream& operator<<(std::ostream& os, const Seen& s) {
    return os << "{" << s.type << ", " << s.what << ", " << s.x << ", " << s.y << "}";
  }
};

class XClient {
 public:
  explicit XClient(const std::string& display) : d_(XOpenDisplay(display.c_str())) {}
  XClient(const XClient&) = delete;
  XClient& operator=(const XClient&) = delete;
  ~XClient() {
    if (d_) XCloseDisplay(d_);
  }
  bool ok() const { return d_ != nullptr; }
  Display* display() const { return d_; }

  void fill(int x, int y, unsigned w, unsigned h, unsigned long rgb) {
    XSetWindowAttributes a{};
    a.override_redirect = True;
    a.background_pixel = rgb;
    Window win = XCreateWindow(d_, DefaultRootWindow(d_), x, y, w, h, 0, CopyFromParent, InputOutput, CopyFromParent,
                               CWOverrideRedirect | CWBackPixel, &a);
    XMapWindow(d_, win);
    XSync(d_, False);
  }

  void watch_input() {
    XSetWindowAttributes a{};
    a.override_redirect = True;
    a.event_mask = KeyPressMask | KeyReleaseMask | ButtonPressMask | ButtonReleaseMask | PointerMotionMask;
    Screen* screen = DefaultScreenOfDisplay(d_);
    watcher_ = XCreateWindow(d_, RootWindowOfScreen(screen), 0, 0, static_cast<unsigned>(WidthOfScreen(screen)),
                             static_cast<unsigned>(HeightOfScreen(screen)), 0, CopyFromParent, InputOnly,
                             CopyFromParent, CWOverrideRedirect | CWEventMask, &a);
    XMapWindow(d_, watcher_);
    XSync(d_, False);
    XSetInputFocus(d_, watcher_, RevertToParent, CurrentTime);
    XSync(d_, False);
  }

  // The next `n` input events, or fewer when they do not come within 10 s.
  // `idle`, when given, runs every few milliseconds while nothing comes (a
  // test whose sender works on its own thread need not give one).
  std::vector<Seen> take(std::size_t n, const std::function<void()>& idle = {}) {
    using namespace std::chrono_literals;
    std::vector<Seen> seen;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (seen.size() < n) {
      if (XPending(d_) == 0) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        if (idle) {
          idle();
          left = std::min(left, std::chrono::milliseconds(5));
        }
        pollfd p{ConnectionNumber(d_), POLLIN, 0};
        poll(&p, 1, static_cast<int>(left.count()));
        continue;
      }
      XEvent ev;
      XNextEvent(d_, &ev);
      switch (ev.type) {
        case KeyPress:
        case KeyRelease:
          seen.push_back({ev.type, XLookupKeysym(&ev.xkey, 0), ev.xkey.x_root, ev.xkey.y_root});
          break;
        case ButtonPress:
        case ButtonRelease:
          seen.push_back({ev.type, ev.xbutton.button, ev.xbutton.x_root, ev.xbutton.y_root});
          break;
        case MotionNotify:
          // XTest reports a move to where the pointer already is; only real moves count.
          if (std::pair(ev.xmotion.x_root, ev.xmotion.y_root) == last_motion_) break;
          last_motion_ = {ev.xmotion.x_root, ev.xmotion.y_root};
          seen.push_back({ev.type, 0, ev.xmotion.x_root, ev.xmotion.y_root});
          break;
        default:
          break;
      }
    }
    return seen;
  }

  struct Pointer {
    int x, y;
    unsigned buttons;  // Button1Mask ...
  };
  Pointer pointer() {
    Window root, child;
    int rx = 0, ry = 0, wx = 0, wy = 0;
    unsigned mask = 0;
    XQueryPointer(d_, DefaultRootWindow(d_), &root, &child, &rx, &ry, &wx, &wy, &mask);
    return {rx, ry, mask & (Button1Mask | Button2Mask | Button3Mask)};
  }

 private:
  Display* d_;
  Window watcher_ = 0;
  std::pair<int, int> last_motion_{-1, -1};
};

}  // namespace zelk::capture::testing
