// Frame latency through the desktop application's window at 1080p: from a
// change on the host's X display to the changed pixels painted in the
// viewer's zelkapp window on another X display. Two zelkapp processes pair and
// connect through a real zelk-rendezvous, driven through their windows as the
// end-to-end test does; the viewer's window then fills its 1920x1080 display.
// A marker window on the host's display changes colour; the viewer's display
// is read at the marker's place in the picture until the colour shows.
//
//   BM_AppWindowFrameLatency1080p   change on the host's display to pixels in
//                                   the viewer's window (iteration time;
//                                   counters window_p50_ms, window_p95_ms)
//
// Run it beside the engine's own figure in the same run:
//   scripts/bench FrameLatency
// (BM_X11FrameLatency: capture to decoded pixels inside one process, no
// window). The difference of the two is what the window adds.
#ifdef ZELKAPP_BIN

#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <thread>
#include <vector>

#include "app_driver.hpp"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using zelk::e2e::AppDriver;

constexpr int kW = 1920, kH = 1080;
// The marker on the host's display: clear of the host's own window.
constexpr int kMarkX = 1600, kMarkY = 780, kMarkSize = 192;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

bool near(unsigned long pixel, std::uint32_t rgb, int tolerance) {
  auto channel = [](unsigned long v, int shift) { return static_cast<int>((v >> shift) & 0xff); };
  return std::abs(channel(pixel, 16) - channel(rgb, 16)) <= tolerance &&
         std::abs(channel(pixel, 8) - channel(rgb, 8)) <= tolerance &&
         std::abs(channel(pixel, 0) - channel(rgb, 0)) <= tolerance;
}

// A window of one colour on the host's display, changed by the benchmark.
class Marker {
 public:
  explicit Marker(const std::string& display) : d_(XOpenDisplay(display.c_str())) {
    if (!d_) return;
    XSetWindowAttributes a{};
    a.override_redirect = True;
    a.background_pixel = 0x808080;
    w_ = XCreateWindow(d_, DefaultRootWindow(d_), kMarkX, kMarkY, kMarkSize, kMarkSize, 0, CopyFromParent,
                       InputOutput, CopyFromParent, CWOverrideRedirect | CWBackPixel, &a);
    XMapRaised(d_, w_);
    XSync(d_, False);
  }
  ~Marker() {
    if (d_) XCloseDisplay(d_);
  }
  bool ok() const { return d_ != nullptr; }
  void paint(std::uint32_t rgb) {
    XSetWindowBackground(d_, w_, rgb);
    XClearWindow(d_, w_);
    XSync(d_, False);
  }

 private:
  Display* d_;
  Window w_ = 0;
};

// Reads single pixels of the viewer's display.
class Probe {
 public:
  explicit Probe(const std::string& display) : d_(XOpenDisplay(display.c_str())) {}
  ~Probe() {
    if (d_) XCloseDisplay(d_);
  }
  bool ok() const { return d_ != nullptr; }
  unsigned long pixel(int x, int y) {
    XImage* im = XGetImage(d_, DefaultRootWindow(d_), x, y, 1, 1, AllPlanes, ZPixmap);
    if (!im) return 0;
    const unsigned long p = XGetPixel(im, 0, 0);
    XDestroyImage(im);
    return p;
  }

 private:
  Display* d_;
};

void BM_AppWindowFrameLatency1080p(benchmark::State& state) {
  auto started = AppDriver::start(ZELK_APP_BENCH_ARTIFACTS, kW, kH);
  if (!started) return state.SkipWithError(started.error().c_str());
  AppDriver& app = **started;
  Marker marker(app.host().screen->name());
  if (!marker.ok()) return state.SkipWithError("cannot open the host's display");
  for (auto step : {&AppDriver::hostShowsPairingCode, &AppDriver::viewerAddsPc, &AppDriver::viewerConnects}) {
    if (auto error = (app.*step)(); !error.empty()) return state.SkipWithError(error.c_str());
  }
  // The viewer's window fills its display, as a maximised window would.
  const zelk::e2e::XScreen& viewer = *app.viewer().screen;
  if (auto window = viewer.window("^Brevane$")) viewer.xdotool({"windowsize", "--sync", *window, "1920", "1080"});

  // Where the marker lands in the viewer's picture.
  constexpr std::uint32_t kFind = 0xff00ff;
  marker.paint(kFind);
  QRect seen;
  zelk::e2e::wait_until(
      [&] {
        const QImage shot = viewer.shot();
        seen = zelk::e2e::colour_box(shot, shot.rect(), 0xff000000u | kFind, 48, 200);
        return !seen.isEmpty();
      },
      60s);
  app.shot(app.viewer(), "viewer-window");
  if (seen.isEmpty()) return state.SkipWithError("the marker never showed in the viewer's window");
  const QPoint at = seen.center();

  Probe probe(viewer.name());
  if (!probe.ok()) return state.SkipWithError("cannot open the viewer's display");
  const std::array<std::uint32_t, 4> colours{0xff0000, 0x00ff00, 0x0000ff, 0xffff00};
  std::vector<double> latencies;
  unsigned i = 0;
  for (auto _ : state) {
    const std::uint32_t rgb = colours[i++ % colours.size()];
    const auto before = Clock::now();
    marker.paint(rgb);
    std::optional<Clock::time_point> shown;
    for (auto until = before + 10s; !shown && Clock::now() < until;) {
      if (near(probe.pixel(at.x(), at.y()), rgb, 48)) shown = Clock::now();
      else std::this_thread::sleep_for(200us);
    }
    if (!shown) return state.SkipWithError("a change never reached the viewer's window");
    latencies.push_back(ms(*shown - before));
    state.SetIterationTime(std::chrono::duration<double>(*shown - before).count());
    // Off the frame grid, so that changes land at every phase of it.
    std::this_thread::sleep_for(std::chrono::milliseconds(40 + (i * 7) % 30));
  }
  std::sort(latencies.begin(), latencies.end());
  const auto at_fraction = [&](double f) { return latencies[std::min(latencies.size() - 1, size_t(f * latencies.size()))]; };
  state.counters["window_p50_ms"] = at_fraction(0.5);
  state.counters["window_p95_ms"] = at_fraction(0.95);
  state.counters["picture_w"] = seen.width();
}
BENCHMARK(BM_AppWindowFrameLatency1080p)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(60);

}  // namespace

#endif  // ZELKAPP_BIN
