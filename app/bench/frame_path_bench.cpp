// Frames from the core library's event stream to a painted QImage at 1080p,
// beside the rate at which the library posts video events (the library's own
// event-pump rate). A host service captures a 1920x1080 Xvfb screen on which
// a rectangle keeps moving; a view-only service connects to it through a
// real zelk-rendezvous; every image the session delivers is painted onto a
// 1080p canvas. Goal: app_fps >= 0.9 * pump_fps.
//
//   build/<preset>/app/zelkapp_frame_bench [--benchmark_min_time=...]
#include "bridge/core_lib.h"
#include "bridge/port_registry.h"
#include "service/core_remote_service.h"
#include "settings/app_state.h"

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QPainter>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <X11/Xlib.h>

#include <atomic>

#include <dlfcn.h>

using namespace zelk::app;

namespace {

// Bumped by countingPost, which the library calls, and read as before/after deltas by the
// measuring loop; atomic so both sides may touch it.
std::atomic<long> g_videoPosts{0};

// Counts the video events the library posts, then hands the message on.
bool countingPost(std::int64_t port, const zk_value* message) {
  // Only a list of at least two items is inspected, and its second item is the event; a match is a
  // seven-item list whose first item is the i32 5, and everything else passes uncounted.
  if (message && message->kind == ZK_LIST && message->v.list.len > 1) {
    const zk_value* event = message->v.list.items[1];
    if (event && event->kind == ZK_LIST && event->v.list.len == 7 && event->v.list.items[0]->kind == ZK_I32 &&
        event->v.list.items[0]->v.i32 == 5)
      g_videoPosts.fetch_add(1);
  }
  // Every message, counted or not, is forwarded, and the registry's answer is returned unchanged,
  // so the app sees the same stream as without the counter.
  return PortRegistry::post(port, message);
}

// qWaitFor keeps processing events, so the future's continuations can run while waiting; once `ms`
// (90 s by default) passes, result() is taken anyway.
template <class T>
T await(QFuture<T> f, int ms = 90000) {
  (void)QTest::qWaitFor([&] { return f.isFinished(); }, ms);
  return f.result();
}

// Ties a child process to a scope: destruction asks it to terminate and kills it if it is still
// running after 3 s, so each early SkipWithError return still stops Xvfb and the rendezvous
// server.
struct Program {
  QProcess process;
  ~Program() {
    process.terminate();
    if (!process.waitForFinished(3000)) process.kill();
  }
};

void FramePath1080p(benchmark::State& state) {
  QTemporaryDir dir;
  Program xvfb;
  int display = 0;
  // Tries display numbers 170 to 199, skipping any whose X socket already exists; a number is
  // taken once its socket appears within 5 s of starting Xvfb on it.
  for (int n = 170; n < 200 && !display; ++n) {
    if (QFile::exists(QStringLiteral("/tmp/.X11-unix/X%1").arg(n))) continue;
    xvfb.process.start("Xvfb", {QStringLiteral(":%1").arg(n), "-screen", "0", "1920x1080x24", "-nolisten", "tcp"});
    if (QTest::qWaitFor([&] { return QFile::exists(QStringLiteral("/tmp/.X11-unix/X%1").arg(n)); }, 5000)) display = n;
  }
  if (!display) return state.SkipWithError("Xvfb cannot start here");
  // Set before the library or any service starts, so they use the Xvfb display and a home and data
  // directory inside the temporary directory.
  qputenv("DISPLAY", QStringLiteral(":%1").arg(display).toUtf8());
  qputenv("HOME", dir.filePath("home").toUtf8());
  qputenv("BREVANE_DATA_DIR", dir.filePath("host").toUtf8());
  qputenv("ZELK_INPUT_SINK", "noop");

  Program server;
  server.process.setProgram(QStringLiteral(ZELK_RENDEZVOUS_PROGRAM));
  // Port 0 lets the system choose a free port; the real address is read from the server's output
  // below.
  server.process.setArguments({"--listen", "127.0.0.1:0", "--data", dir.filePath("rv"), "--no-relay"});
  server.process.setProcessChannelMode(QProcess::MergedChannels);
  server.process.start();
  QString out, address;
  // Output is accumulated across reads because the listening line may arrive in pieces; the
  // capture, up to the first whitespace, is the address.
  static const QRegularExpression kListening("zelk-rendezvous listening rendezvous=(\\S+)");
  (void)QTest::qWaitFor([&] {
    out += QString::fromUtf8(server.process.readAll());
    if (auto m = kListening.match(out); m.hasMatch()) address = m.captured(1);
    return !address.isEmpty();
  }, 20000);
  if (address.isEmpty()) return state.SkipWithError("zelk-rendezvous did not start");

  // countingPost is installed right after init, replacing the post function init set; the library
  // is loaded only once per process, so later runs keep whatever was installed then.
  if (!CoreLib::instance().initialized()) {
    auto lib = CoreLib::load(QStringLiteral(ZELK_FFI_LIBRARY), QStringLiteral(ZELK_FFI_LIBRARY));
    if (!lib || !CoreLib::instance().init(*lib)) return state.SkipWithError("the core library does not load");
    auto store = reinterpret_cast<void (*)(zk_post_fn)>(dlsym(lib->handle, "zelkapp_store_post_fn"));
    store(&countingPost);
  }
  auto appState = await(AppState::load({nullptr, nullptr, std::make_shared<WindowsStartup>("Brevane", dir.path(), "/x")},
                                       qApp));
  appState->setRendezvousAddr(address);

  CoreRemoteService host(*appState, true, false);
  CoreRemoteService viewer(*appState, true, true);
  host.hostEvents();
  await(host.setSessionPassword("bench-pass-1"));
  QString hostId;
  (void)QTest::qWaitFor([&] {
    // Polls until the host reports an id other than "offline", for at most 30 s.
    hostId = await(host.myId());
    return hostId != "offline";
  }, 30000);
  auto code = await(host.startPairing());
  // The viewer pairs with the host's code first; only then does it connect with the session
  // password set above.
  if (!code || !await(viewer.pairWithPc(code->code, hostId, "Host"))) return state.SkipWithError("pairing failed");
  auto connected = await(viewer.connect(hostId, "bench-pass-1"));
  if (!connected) return state.SkipWithError(qPrintable(connected.error().toString()));
  SessionPtr session = *connected;

  // Keep the screen changing so the host has something to send.
  Display* x = XOpenDisplay(qgetenv("DISPLAY").constData());
  const int screen = DefaultScreen(x);
  const Window root = RootWindow(x, screen);
  GC gc = XCreateGC(x, root, 0, nullptr);
  int step = 0;
  QTimer mover;
  QObject::connect(&mover, &QTimer::timeout, [&] {
    XSetForeground(x, gc, BlackPixel(x, screen));
    XFillRectangle(x, root, gc, 0, 0, 1920, 1080);
    XSetForeground(x, gc, WhitePixel(x, screen));
    // Example: step 100 gives x = 3700 % 1700 = 300 and y = 2300 % 900 = 500; x stays below 1700
    // and y below 900, so the 220x180 rectangle always ends inside 1920x1080.
    XFillRectangle(x, root, gc, (step * 37) % 1700, (step * 23) % 900, 220, 180);
    XFlush(x);
    ++step;
  });
  // Every 16 ms, about 62 full redraws a second, so the host always has new content.
  mover.start(16);

  QImage canvas(1920, 1080, QImage::Format_ARGB32_Premultiplied);
  long painted = 0;
  QSize lastSize;
  // Each non-null image is scaled onto the whole canvas; painted counts them and lastSize keeps
  // the size of the latest source image.
  session->frames().listen(qApp, [&](const QImage& image) {
    if (image.isNull()) return;
    QPainter p(&canvas);
    p.drawImage(canvas.rect(), image);
    lastSize = image.size();
    ++painted;
  });
  QTest::qWait(2000);  // warm-up: the encoder settles

  // One 10 s window per iteration; both counts are taken as deltas, so frames from the warm-up do
  // not count.
  for (auto _ : state) {
    const long posts0 = g_videoPosts.load(), painted0 = painted;
    QElapsedTimer t;
    t.start();
    QTest::qWait(10000);
    const double seconds = t.elapsed() / 1000.0;
    state.SetIterationTime(seconds);
    const double pumpFps = (g_videoPosts.load() - posts0) / seconds;
    const double appFps = (painted - painted0) / seconds;
    state.counters["pump_fps"] = pumpFps;
    state.counters["app_fps"] = appFps;
    // Example: 600 posts and 540 paints in 10 s give pump_fps 60, app_fps 54 and ratio 0.9; with
    // no posts the ratio is reported as 0 instead of dividing by zero.
    state.counters["ratio"] = pumpFps > 0 ? appFps / pumpFps : 0;
    state.counters["width"] = lastSize.width();
    state.counters["height"] = lastSize.height();
  }
  // Stopped before the GC and the display are freed, since its lambda uses both.
  mover.stop();
  XFreeGC(x, gc);
  XCloseDisplay(x);
  session->disconnect();
  viewer.dispose();
  host.dispose();
}
// With manual time the reported time is only the measured window, not the setup that runs inside
// the same function.
BENCHMARK(FramePath1080p)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
  // Set before QApplication is built so Qt needs no display of its own; the X calls above open the
  // Xvfb display directly.
  qputenv("QT_QPA_PLATFORM", "offscreen");
  // Built before any benchmark runs, since the benchmark relies on qApp and its event loop.
  QApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
