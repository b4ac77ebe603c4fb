#pragma once
// The desktop the X11 benchmarks show on an Xvfb screen of 1920x1080: two
// text windows on the root, a window that an animator drags across at a
// chosen pace, and a marker window whose colour the latency benchmark
// changes. A benchmark that cannot start Xvfb skips with the reason.
//
// THREADING: a Desktop is used from one thread; the Animator moves the
// dragged window from a thread of its own, on a connection of its own.
//
// Xlib's macros (None, Bool, True) clash with other headers: include this one last.

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "zelk/capture/testing/xvfb.hpp"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace zelk::bench {

constexpr unsigned kW = 1920, kH = 1080;
// The window whose colour the latency benchmark changes.
constexpr int kMarkX = 1600, kMarkY = 780, kMarkSize = 192;

inline void fill(std::vector<std::uint8_t>& img, unsigned stride_px, unsigned x, unsigned y, unsigned w, unsigned h,
          std::uint32_t rgb) {
  for (unsigned row = y; row < y + h; ++row) {
    for (unsigned col = x; col < x + w; ++col) {
      std::uint8_t* p = &img[(std::size_t{row} * stride_px + col) * 4];
      p[0] = rgb & 0xff, p[1] = (rgb >> 8) & 0xff, p[2] = (rgb >> 16) & 0xff, p[3] = 0;
    }
  }
}

// The desktop on the X server: a background pixmap of two text windows on the
// root, a dragged window (its own pixmap of text lines) and a marker window of
// one colour. Used from one thread; the animator moves the dragged window
// through a connection of its own.
class Desktop {
 public:
  explicit Desktop(const std::string& display) : d_(XOpenDisplay(display.c_str())) {
    if (!d_) return;
    const Window root = DefaultRootWindow(d_);
    std::vector<std::uint8_t> img(std::size_t{kW} * kH * 4);
    fill(img, kW, 0, 0, kW, kH, 0x285078);
    std::mt19937 rng(42);
    auto text_window = [&](unsigned x, unsigned y, unsigned w, unsigned h, unsigned lines) {
      fill(img, kW, x, y, w, 28, 0xc8c8c8);
      fill(img, kW, x, y + 28, w, h - 28, 0xffffff);
      for (unsigned line = 0; line < lines; ++line) {
        for (unsigned cx = x + 12; cx < x + w - 20;) {
          const unsigned glyph = 4 + rng() % 6;
          if (rng() % 7 != 0) fill(img, kW, cx, y + 40 + line * 18, glyph, 11, 0x1e1e1e);
          cx += glyph + 2;
        }
      }
    };
    text_window(60, 50, 900, 950, 50);
    text_window(1000, 80, 860, 500, 24);
    root_bg_ = pixmap(img, kW, kH);
    XSetWindowBackgroundPixmap(d_, root, root_bg_);
    XClearWindow(d_, root);

    std::vector<std::uint8_t> win(480 * 320 * 4);
    fill(win, 480, 0, 0, 480, 320, 0xebf0f0);
    fill(win, 480, 0, 0, 480, 28, 0x3c78b4);
    for (unsigned line = 0; line < 14; ++line) fill(win, 480, 16, 44 + line * 18, 300 + line * 9, 10, 0x3c3c3c);
    dragged_bg_ = pixmap(win, 480, 320);
    XSetWindowAttributes a{};
    a.override_redirect = True;
    a.background_pixmap = dragged_bg_;
    dragged_ = XCreateWindow(d_, root, 100, 300, 480, 320, 0, CopyFromParent, InputOutput, CopyFromParent,
                             CWOverrideRedirect | CWBackPixmap, &a);
    XSetWindowAttributes m{};
    m.override_redirect = True;
    m.background_pixel = 0x000000;
    marker_ = XCreateWindow(d_, root, kMarkX, kMarkY, kMarkSize, kMarkSize, 0, CopyFromParent, InputOutput,
                            CopyFromParent, CWOverrideRedirect | CWBackPixel, &m);
    XMapWindow(d_, dragged_);
    XMapWindow(d_, marker_);
    XSync(d_, False);
  }
  ~Desktop() {
    if (d_) XCloseDisplay(d_);
  }
  bool ok() const { return d_ != nullptr; }
  Window dragged() const { return dragged_; }

  // Paints the marker and returns once the server has done it.
  void mark(std::uint32_t rgb) {
    XSetWindowBackground(d_, marker_, rgb);
    XClearWindow(d_, marker_);
    XSync(d_, False);
  }

  static void place(Display* d, Window w, unsigned t) {
    XMoveWindow(d, w, static_cast<int>(100 + (t * 12) % 1300), static_cast<int>(300 + (t * 5) % 400));
  }
  void step(unsigned t) {
    place(d_, dragged_, t);
    XSync(d_, False);
  }

 private:
  Pixmap pixmap(std::vector<std::uint8_t>& bgrx, unsigned w, unsigned h) {
    const int screen = DefaultScreen(d_);
    Pixmap p = XCreatePixmap(d_, DefaultRootWindow(d_), w, h, 24);
    XImage* image = XCreateImage(d_, DefaultVisual(d_, screen), 24, ZPixmap, 0, reinterpret_cast<char*>(bgrx.data()),
                                 w, h, 32, 0);
    GC gc = XCreateGC(d_, p, 0, nullptr);
    XPutImage(d_, p, gc, image, 0, 0, 0, 0, w, h);
    XFreeGC(d_, gc);
    image->data = nullptr;  // the vector owns the bytes
    XDestroyImage(image);
    return p;
  }

  Display* d_;
  Pixmap root_bg_ = 0, dragged_bg_ = 0;
  Window dragged_ = 0, marker_ = 0;
};

// Runs `step` every `period` on an X connection of its own, until destroyed.
class XAnimator {
 public:
  using Step = std::function<void(Display*, unsigned long)>;
  XAnimator(const std::string& display, std::chrono::milliseconds period, Step step)
      : thread_([this, display, period, step = std::move(step)] {
          Display* d = XOpenDisplay(display.c_str());
          if (!d) return;
          for (unsigned long t = 0; !stop_; ++t) {
            step(d, t);
            XSync(d, False);
            std::this_thread::sleep_for(period);
          }
          XCloseDisplay(d);
        }) {}
  ~XAnimator() {
    stop_ = true;
    thread_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Drags the window one step every `period`.
class Animator : public XAnimator {
 public:
  Animator(const std::string& display, Window w, std::chrono::milliseconds period)
      : XAnimator(display, period, [w](Display* d, unsigned long t) { Desktop::place(d, w, static_cast<unsigned>(t)); }) {}
};

struct Screen {
  std::unique_ptr<zelk::capture::testing::Xvfb> server;
  std::unique_ptr<Desktop> desktop;
};

inline std::optional<Screen> start_screen(benchmark::State& state) {
  auto server = zelk::capture::testing::Xvfb::start({.width = kW, .height = kH});
  if (!server) {
    state.SkipWithError(("Xvfb is not available: " + server.error()).c_str());
    return std::nullopt;
  }
  auto desktop = std::make_unique<Desktop>((*server)->display());
  if (!desktop->ok()) {
    state.SkipWithError("cannot open the Xvfb display");
    return std::nullopt;
  }
  return Screen{std::move(*server), std::move(desktop)};
}

}  // namespace zelk::bench
