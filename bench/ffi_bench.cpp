// libzelk_ffi.so as its consumers use it: loaded with dlopen, bound by
// symbol, answering through a post function that this program installs.
//
//   BM_FfiFrames1080p  video events per second that reach the post function
//                      from a 1920x1080 session (an animated Xvfb screen, the
//                      passthrough codec, both ends in this process, linked
//                      over loopback through the real zelk-rendezvous). The
//                      consumer adopts each frame's pixels and releases them
//                      at once, so the figure is the pump's, not a copy's;
//                      compare with BM_SustainedFrames1080p/33 (the engine
//                      alone).
//   BM_FfiSyncCall     one synchronous export (my_id): retain, call, free.
//   BM_FfiAsyncCall    one asynchronous export, from the call until its reply
//                      has been posted and has woken this thread: hop:0 an
//                      agent_request that the bridge answers itself (a request
//                      it cannot read), hop:1 a host_send_chat that makes one
//                      trip to the engine runtime ("session stream closed").

#ifdef ZELK_FFI_LIB

#include <dlfcn.h>
#include <X11/Xlib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>

#include "rendezvous_process.hpp"
#include "zelk/capture/testing/xvfb.hpp"
#include "zelk_ffi.h"
#include "x11_desktop.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr unsigned kW = 1920, kH = 1080;

// A reply as this consumer keeps it: the action, a text, a handle, the event kind.
struct Reply {
  // Item 0 of the posted list when it is an I32, otherwise -1. Callers here throw unless it is 0,
  // except BM_FfiAsyncCall, which expects 1.
  int action = -1;
  std::string text;
  // Set only when item 1 is a two-item list whose first item is an I64. make_app and the connect
  // step use it as the new handle, and 0 means none came.
  std::int64_t handle = 0;
  // Set only from a seven-item payload list whose first item is an I32, so plain replies keep -1
  // and never match wait_event's kind.
  int event = -1;
};

// Returns item i of a ZK_LIST. It gives null for a null value, for another kind, or when i is at
// or past the length.
const zk_value* at(const zk_value* v, intptr_t i) {
  return v && v->kind == ZK_LIST && i < v->v.list.len ? v->v.list.items[i] : nullptr;
}

// Walks a message depth first and calls each external byte block's release with its peer. Values
// of other kinds are left untouched.
void release_external(const zk_value* v) {
  if (!v) return;
  if (v->kind == ZK_EXT_BYTES && v->v.ext.release) v->v.ext.release(v->v.ext.peer);
  if (v->kind == ZK_LIST) {
    for (intptr_t i = 0; i < v->v.list.len; ++i) release_external(v->v.list.items[i]);
  }
}

// Routes the library's posts by port number. Each call gets a fresh port from open(), and the
// installed post function either counts a frame event of the counted port or turns the message
// into a Reply queued for wait().
class Ports {
 public:
  static Ports& get() {
    static Ports* ports = new Ports();  // the library may post until the process ends
    return *ports;
  }

  // Port numbers start at 1 and only grow, so no two calls share a queue.
  std::int64_t open() {
    std::lock_guard lock(mu_);
    return next_++;
  }

  // Every video event of `port` is counted and dropped; other posts of it are queued.
  void count_frames_of(std::int64_t port) { frame_port_ = port; }
  std::uint64_t frames() const { return frames_.load(); }
  unsigned last_width() const { return last_width_.load(); }

  // Blocks until the port's queue holds a Reply, or throws once `limit` passes. queues_[port]
  // creates an empty queue on first use, so a wait may start before any post, and replies come out
  // in the order take() queued them.
  Reply wait(std::int64_t port, std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, limit, [&] { return !queues_[port].empty(); })) {
      throw std::runtime_error("no reply on port " + std::to_string(port));
    }
    Reply r = std::move(queues_[port].front());
    queues_[port].pop_front();
    return r;
  }

  // Waits for an event of `kind` on `port`, dropping others.
  Reply wait_event(std::int64_t port, int kind, std::chrono::milliseconds limit) {
    // One deadline covers every pass, so skipped events use up the same budget. Once it has
    // passed, wait gets zero or negative time and throws unless a reply is already queued.
    const auto deadline = Clock::now() + limit;
    for (;;) {
      Reply r = wait(port, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
      if (r.event == kind) return r;
      // An event arrives with action 0. Any other action is treated as the end of the stream and
      // reported with its text instead of waited past.
      if (r.action != 0) throw std::runtime_error("the event stream ended: " + r.text);
    }
  }

  // Installed as the library's post function by Lib's constructor. It runs on whatever thread the
  // library posts from, which is why the counters are atomic and the queues are guarded by mu_.
  static bool post(std::int64_t port, const zk_value* message) { return get().take(port, message); }

 private:
  // Copies the action, text, handle and event kind out of an [action, payload] list. Because a
  // Reply keeps no pointer into the message, the message's external blocks can be released before
  // queueing. Returns true in both branches.
  bool take(std::int64_t port, const zk_value* message) {
    Reply r;
    const zk_value* action = at(message, 0);
    r.action = action && action->kind == ZK_I32 ? action->v.i32 : -1;
    const zk_value* payload = at(message, 1);
    if (payload && payload->kind == ZK_TEXT) r.text = payload->v.text;
    if (payload && payload->kind == ZK_LIST && payload->v.list.len == 2 && at(payload, 0)->kind == ZK_I64) {
      r.handle = at(payload, 0)->v.i64;
    }
    if (payload && payload->kind == ZK_LIST && payload->v.list.len == 7 && at(payload, 0)->kind == ZK_I32) {
      r.event = at(payload, 0)->v.i32;
    }
    // Counted frames skip the queue, so a busy sink never grows a deque. frame_port_ is -1 until
    // count_frames_of runs, and since ports start at 1, nothing matches before then.
    if (port == frame_port_.load() && r.event == 5) {
      const zk_value* frame = at(payload, 3);
      // The width is read as item 0 of payload item 3, taken as an I64, and is 0 when that item is
      // absent.
      last_width_ = static_cast<unsigned>(at(frame, 0) ? at(frame, 0)->v.i64 : 0);
      frames_.fetch_add(1);
      release_external(message);  // adopted, and dropped at once
      return true;
    }
    release_external(message);
    {
      std::lock_guard lock(mu_);
      queues_[port].push_back(std::move(r));
    }
    // Waiters on different ports share one condition variable, so all are woken and each rechecks
    // its own queue.
    cv_.notify_all();
    return true;
  }

  // Guards queues_ and next_. The frame counters are atomics and need no lock.
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::int64_t, std::deque<Reply>> queues_;
  std::int64_t next_ = 1;
  std::atomic<std::int64_t> frame_port_{-1};
  std::atomic<std::uint64_t> frames_{0};
  std::atomic<unsigned> last_width_{0};
};

// Binds the library's exports by name and throws if any symbol is missing. The post function is
// installed before any other export is called.
struct Lib {
  void* dl = nullptr;
  template <typename F>
  F bind(const char* name) {
    void* f = dlsym(dl, name);
    if (!f) throw std::runtime_error(std::string(name) + " is not exported");
    return reinterpret_cast<F>(f);
  }

  decltype(&zelkapp_store_post_fn) store_post_fn;
  decltype(&zelkapp_new_byte_buffer) new_byte_buffer;
  decltype(&zelkapp_app_retain) app_retain;
  decltype(&zelkapp_session_retain) session_retain;
  decltype(&zelkapp_free_sync_result) free_sync_result;
  decltype(&zelkapp_new_box_ffi_permissions) new_permissions;
  decltype(&zelkapp_wire_zelk_app_new) app_new;
  decltype(&zelkapp_wire_ZelkApp_my_id) my_id;
  decltype(&zelkapp_wire_ZelkApp_set_session_password) set_session_password;
  decltype(&zelkapp_wire_ZelkApp_set_consent) set_consent;
  decltype(&zelkapp_wire_ZelkApp_start_hosting) start_hosting;
  decltype(&zelkapp_wire_ZelkApp_connect) connect;
  decltype(&zelkapp_wire_ZelkApp_host_send_chat) host_send_chat;
  decltype(&zelkapp_wire_ZelkSession_events) events;
  decltype(&zelkapp_wire_agent_request) agent_request;

  // RTLD_NOW resolves every symbol at load time, so a library with unresolved dependencies fails
  // here rather than mid-benchmark.
  explicit Lib(const char* path) : dl(dlopen(path, RTLD_NOW | RTLD_LOCAL)) {
    if (!dl) throw std::runtime_error(std::string("dlopen: ") + dlerror());
    store_post_fn = bind<decltype(store_post_fn)>("zelkapp_store_post_fn");
    new_byte_buffer = bind<decltype(new_byte_buffer)>("zelkapp_new_byte_buffer");
    app_retain = bind<decltype(app_retain)>("zelkapp_app_retain");
    session_retain = bind<decltype(session_retain)>("zelkapp_session_retain");
    free_sync_result = bind<decltype(free_sync_result)>("zelkapp_free_sync_result");
    new_permissions = bind<decltype(new_permissions)>("zelkapp_new_box_ffi_permissions");
    app_new = bind<decltype(app_new)>("zelkapp_wire_zelk_app_new");
    my_id = bind<decltype(my_id)>("zelkapp_wire_ZelkApp_my_id");
    set_session_password = bind<decltype(set_session_password)>("zelkapp_wire_ZelkApp_set_session_password");
    set_consent = bind<decltype(set_consent)>("zelkapp_wire_ZelkApp_set_consent");
    start_hosting = bind<decltype(start_hosting)>("zelkapp_wire_ZelkApp_start_hosting");
    connect = bind<decltype(connect)>("zelkapp_wire_ZelkApp_connect");
    host_send_chat = bind<decltype(host_send_chat)>("zelkapp_wire_ZelkApp_host_send_chat");
    events = bind<decltype(events)>("zelkapp_wire_ZelkSession_events");
    agent_request = bind<decltype(agent_request)>("zelkapp_wire_agent_request");
    store_post_fn(&Ports::post);
  }

  // Allocates a library buffer of exactly s.size() bytes and copies the string in. memcpy is
  // skipped for an empty string.
  zk_byte_buffer* text(const std::string& s) {
    zk_byte_buffer* b = new_byte_buffer(static_cast<std::int32_t>(s.size()));
    if (!s.empty()) std::memcpy(b->ptr, s.data(), s.size());
    return b;
  }

  // Takes one extra reference on the handle just before it is passed to a call, which takes one
  // reference over. The app's own reference therefore survives every call.
  std::uintptr_t app(std::uintptr_t a) {
    app_retain(a);
    return a;
  }

  // Creates an app through the asynchronous constructor on a fresh port and waits up to 60 s. The
  // reply must have action 0 and a nonzero handle.
  std::uintptr_t make_app(const std::string& rendezvous, const std::string& role, const std::string& dir) {
    const auto port = Ports::get().open();
    app_new(port, text(rendezvous), text("Bench"), text(role), text(dir), 0);
    Reply r = Ports::get().wait(port, 60s);
    if (r.action != 0 || !r.handle) throw std::runtime_error("zelk_app_new failed: " + r.text);
    return static_cast<std::uintptr_t>(r.handle);
  }

  // Copies the TEXT at item 1 of a synchronous result, then frees the result, so callers only hold
  // the copy.
  std::string sync_text(zk_value* reply) {
    std::string out;
    const zk_value* payload = at(reply, 1);
    if (payload && payload->kind == ZK_TEXT) out = payload->v.text;
    free_sync_result(reply);
    return out;
  }
};

// Repaints the whole screen in a new colour every few milliseconds, so every capture differs.
std::unique_ptr<zelk::bench::XAnimator> repaint_every_few_ms(const std::string& display) {
  // The animator calls this every 5 ms with a counter t. The root background becomes t times a
  // constant, masked to 24 bits, and XClearWindow repaints the whole screen with it.
  return std::make_unique<zelk::bench::XAnimator>(display, 5ms, [](Display* d, unsigned long t) {
    const Window root = DefaultRootWindow(d);
    XSetWindowBackground(d, root, (t * 0x010307) & 0xffffff);
    XClearWindow(d, root);
  });
}

// One process-wide set-up: the library keeps its runtimes until the process ends.
struct World {
  // A scratch directory under TMPDIR, or /tmp when TMPDIR is unset or empty. It becomes HOME and
  // holds each app's data directory.
  std::filesystem::path home;
  std::unique_ptr<zelk::capture::testing::Xvfb> screen;
  std::unique_ptr<zelk::bench::XAnimator> animator;
  std::unique_ptr<zelk::rendezvous::testing::RendezvousProcess> server;
  std::unique_ptr<Lib> lib;
  std::uintptr_t host = 0;
  std::uintptr_t viewer = 0;
  // Stays 0 until open_frame_session has connected the viewer.
  std::uintptr_t session = 0;

  static World& get() {
    // Built on first use, so whichever benchmark runs first pays for the rendezvous server and
    // both apps.
    static World* world = new World();
    return *world;
  }

  World() {
    const char* tmp = std::getenv("TMPDIR");
    std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/zelk-ffi-bench-XXXXXX";
    if (!mkdtemp(templ.data())) throw std::runtime_error("mkdtemp failed");
    home = templ;
    // These are set before the library is loaded and the apps are made. ZELK_LOG is passed with
    // overwrite 0, so a value already in the environment wins.
    setenv("HOME", home.c_str(), 1);
    setenv("ZELK_VIDEO_CODEC", "passthrough", 1);
    setenv("ZELK_INPUT_SINK", "noop", 1);
    setenv("ZELK_LOG", "warn", 0);
    server = std::make_unique<zelk::rendezvous::testing::RendezvousProcess>();
    lib = std::make_unique<Lib>(ZELK_FFI_LIB);
    host = lib->make_app(server->rendezvous_text(), "host", (home / "host").string());
    viewer = lib->make_app(server->rendezvous_text(), "viewer", (home / "viewer").string());
  }

  ~World() {
    std::error_code ec;
    std::filesystem::remove_all(home, ec);
  }

  // A session from `viewer` to `host` whose stream is counted; starts the screen on first use.
  void open_frame_session() {
    // A non-null screen marks the session as already opened, so later benchmarks reuse it.
    if (screen) return;
    auto started = zelk::capture::testing::Xvfb::start({.width = kW, .height = kH});
    if (!started) throw std::runtime_error("Xvfb is not available: " + started.error());
    screen = std::move(*started);
    // Points DISPLAY at the new Xvfb before hosting starts.
    setenv("DISPLAY", screen->display().c_str(), 1);
    animator = repaint_every_few_ms(screen->display());

    Ports& ports = Ports::get();
    lib->free_sync_result(lib->set_session_password(lib->app(host), lib->text("135246")));
    const auto host_sink = ports.open(), start_port = ports.open();
    // The host's events go to host_sink, named by its port number as text, while start_port only
    // receives the call's own reply.
    lib->start_hosting(start_port, lib->app(host), lib->text(std::to_string(host_sink)));
    if (ports.wait(start_port, 30s).action != 0) throw std::runtime_error("start_hosting failed");
    const std::string id = lib->sync_text(lib->my_id(lib->app(host)));

    const auto connect_port = ports.open();
    lib->connect(connect_port, lib->app(viewer), lib->text(id), lib->text("135246"));
    // The connect reply is awaited only after this event has arrived and consent has been set.
    ports.wait_event(host_sink, 3, 30s);  // consentRequested
    std::uint8_t* grant = lib->new_permissions();
    // All five bytes of the permissions block are set to 1.
    std::memset(grant, 1, 5);
    lib->free_sync_result(lib->set_consent(lib->app(host), 1, grant));
    Reply connected = ports.wait(connect_port, 60s);
    if (connected.action != 0 || !connected.handle) throw std::runtime_error("connect failed: " + connected.text);

    const auto sink = ports.open(), events_port = ports.open();
    // Counting is switched on before events() is called, so the first frames are counted too.
    ports.count_frames_of(sink);
    // The call takes one reference over; the session's own (kept for the process) stays.
    session = static_cast<std::uintptr_t>(connected.handle);
    lib->session_retain(session);
    lib->events(events_port, session, lib->text(std::to_string(sink)));
    if (ports.wait(events_port, 30s).action != 0) throw std::runtime_error("events failed");
  }
};

// Waits up to 20 s for a first frame, then 1 s more. Each of the two iterations sleeps 5 s and
// turns the frame count into a rate. fps is the mean of those rates, so 150 and 160 frames over
// 5.0 s each give 30 and 32, and fps is 31.
void BM_FfiFrames1080p(benchmark::State& state) {
  try {
    World& w = World::get();
    w.open_frame_session();
    Ports& ports = Ports::get();
    const auto first = Clock::now() + 20s;
    while (ports.frames() == 0 && Clock::now() < first) std::this_thread::sleep_for(10ms);
    if (ports.frames() == 0) throw std::runtime_error("no frame within 20 s");
    std::this_thread::sleep_for(1s);  // past the first frames of a fresh congestion window
    double fps_sum = 0;
    for (auto _ : state) {
      const std::uint64_t before = ports.frames();
      const auto start = Clock::now();
      std::this_thread::sleep_for(5s);
      const double secs = std::chrono::duration<double>(Clock::now() - start).count();
      // With UseManualTime, the measured sleep is the reported time, not the loop's own overhead.
      state.SetIterationTime(secs);
      fps_sum += static_cast<double>(ports.frames() - before) / secs;
    }
    // Only the last counted frame's width is checked.
    if (ports.last_width() != kW) throw std::runtime_error("frames of another width arrived");
    const double fps = fps_sum / static_cast<double>(state.iterations());
    state.counters["fps"] = fps;
    state.counters["MB/s"] = fps * kW * kH * 4 / 1e6;
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
  }
}
BENCHMARK(BM_FfiFrames1080p)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(2);

void BM_FfiSyncCall(benchmark::State& state) {
  try {
    World& w = World::get();
    for (auto _ : state) {
      // Each iteration retains the viewer, calls my_id and frees the result, so the timing covers
      // all three.
      zk_value* reply = w.lib->my_id(w.lib->app(w.viewer));
      benchmark::DoNotOptimize(reply);
      w.lib->free_sync_result(reply);
    }
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
  }
}
BENCHMARK(BM_FfiSyncCall);

void BM_FfiAsyncCall(benchmark::State& state) {
  try {
    World& w = World::get();
    Ports& ports = Ports::get();
    const bool hop = state.range(0) != 0;
    // One port serves every iteration. Each reply is awaited before the next call, so replies
    // cannot mix.
    const auto port = ports.open();
    for (auto _ : state) {
      if (hop) {
        w.lib->host_send_chat(port, w.lib->app(w.viewer), w.lib->text("x"));
      } else {
        w.lib->agent_request(port, w.lib->text("{}"));
      }
      Reply r = ports.wait(port, 10s);
      // Both variants must answer with action 1, the error reply described at the top of the file.
      if (r.action != 1) throw std::runtime_error("expected an error reply, got action " + std::to_string(r.action));
    }
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
  }
}
// Arg 0 times agent_request and arg 1 times host_send_chat.
BENCHMARK(BM_FfiAsyncCall)->ArgName("hop")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace

#endif  // ZELK_FFI_LIB
