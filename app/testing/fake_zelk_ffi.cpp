// A small stand-in for libzelk_ffi.so that answers like the core library
// (same header, same digest unless built as another build), so the
// application's loader, ports and typed client can be tested without an
// engine. Replies are posted from threads of its own, as the library does.
#include <zelk_ffi.h>
#include <zelk_ffi_content_hash.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#ifndef FAKE_DIGEST_DELTA
// Added to the content hash reported by zelkapp_content_hash, so a build with a nonzero delta
// reports a digest that differs from the header's.
#define FAKE_DIGEST_DELTA 0
#endif

// Exports each entry point unmangled and visible, so it can be looked up by its C name.
#define EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// The post function installed by the application; it is null before zelkapp_store_post_fn and
// after zelkapp_shutdown, and then post() delivers nothing.
std::atomic<zk_post_fn> g_post{nullptr};
// Counts ext buffers freed through releasePixels, as read by fake_released_frames.
std::atomic<int> g_released{0};
std::atomic<int> g_retains{0};
std::atomic<int> g_releases{0};
std::atomic<int> g_calls{0};
// Guards g_last and g_log, which record() writes on the caller's thread and the readers copy.
std::mutex g_mu;
std::string g_last;

// calloc zeroes the whole value, so members that a kind does not set stay zero.
zk_value* make(int32_t kind) {
  auto* v = static_cast<zk_value*>(std::calloc(1, sizeof(zk_value)));
  v->kind = kind;
  return v;
}
zk_value* i32(int32_t x) { auto* v = make(ZK_I32); v->v.i32 = x; return v; }
zk_value* i64(int64_t x) { auto* v = make(ZK_I64); v->v.i64 = x; return v; }
zk_value* f64(double x) { auto* v = make(ZK_F64); v->v.f64 = x; return v; }
zk_value* boolean(bool x) { auto* v = make(ZK_BOOL); v->v.b = x; return v; }
zk_value* null() { return make(ZK_NULL); }
zk_value* text(const std::string& s) {
  auto* v = make(ZK_TEXT);
  v->v.text = strdup(s.c_str());
  return v;
}
// The item array gets one extra zeroed slot after the last item; the list owns its items, and
// freeTree frees them with it.
zk_value* list(std::vector<zk_value*> items) {
  auto* v = make(ZK_LIST);
  v->v.list.len = static_cast<intptr_t>(items.size());
  v->v.list.items = static_cast<zk_value**>(std::calloc(items.size() + 1, sizeof(zk_value*)));
  for (size_t i = 0; i < items.size(); ++i) v->v.list.items[i] = items[i];
  return v;
}
void releasePixels(void* peer) {
  std::free(peer);
  g_released.fetch_add(1);
}
// The same allocation serves as data and peer, so the release call frees exactly these bytes and
// counts one release.
zk_value* extBytes(size_t n, uint8_t fill) {
  auto* v = make(ZK_EXT_BYTES);
  auto* data = static_cast<uint8_t*>(std::malloc(n));
  std::memset(data, fill, n);
  v->v.ext.len = static_cast<intptr_t>(n);
  v->v.ext.data = data;
  v->v.ext.peer = data;
  v->v.ext.release = &releasePixels;
  return v;
}

// Frees a value and everything under it; text, item arrays and nodes are always freed, while ext
// buffers are released only when releaseExt is set.
void freeTree(zk_value* v, bool releaseExt) {
  if (!v) return;
  if (v->kind == ZK_TEXT) std::free(v->v.text);
  if (v->kind == ZK_LIST) {
    for (intptr_t i = 0; i < v->v.list.len; ++i) freeTree(v->v.list.items[i], releaseExt);
    std::free(v->v.list.items);
  }
  if (v->kind == ZK_EXT_BYTES && releaseExt) v->v.ext.release(v->v.ext.peer);
  std::free(v);
}

// Frees the reply right after the post function returns, so a receiver that adopts it must copy
// any text or list contents during the call, as only its ext buffers survive; a refused or
// undeliverable reply has its ext buffers released too.
bool post(int64_t port, zk_value* message) {
  zk_post_fn fn = g_post.load();
  const bool adopted = fn && fn(port, message);
  freeTree(message, !adopted);
  return adopted;
}

// Copies len bytes and frees both the bytes and the struct, so a buffer from
// zelkapp_new_byte_buffer must not be used after take.
std::string take(zk_byte_buffer* b) {
  std::string s(reinterpret_cast<char*>(b->ptr), static_cast<size_t>(b->len));
  std::free(b->ptr);
  std::free(b);
  return s;
}

// Replies are lists tagged 0 for success, with an optional payload, or 1 for failure with a
// message: ok(nullptr) gives [0], while ok(null()) gives [0, null].
zk_value* ok(zk_value* payload) { return payload ? list({i32(0), payload}) : list({i32(0)}); }
zk_value* err(const std::string& t) { return list({i32(1), text(t)}); }

// Every recorded call, each followed by ';', accumulated until fake_calls drains it.
std::string g_log;
void record(const std::string& s) {
  std::lock_guard lock(g_mu);
  g_last = s;
  g_log += s + ";";
}

// A pinned-host entry: the given id and name, then a fixed fingerprint text and a fixed 64-bit
// number.
zk_value* pinned(const std::string& id, const std::string& name) {
  return list({text(id), text(name), text("9f3c 1a7e 44d2 b806"), i64(1700000000)});
}

// Every event is a seven-slot list whose first slot is the kind; missing parts become null, and
// slots 2 and 5 are always null, so each event has the same length.
zk_value* event(int kind, zk_value* textPart, zk_value* frame = nullptr, zk_value* chat = nullptr, zk_value* file = nullptr) {
  return list({i32(kind), textPart ? textPart : null(), null(), frame ? frame : null(), chat ? chat : null(), null(),
               file ? file : null()});
}

// Events of a script, posted in order from one thread, then the end.
void runScript(int64_t sink, const std::string& script) {
  // A single detached thread posts the whole script, so its events arrive in order but only after
  // the starting call has returned; an unknown script name falls through to the last branch.
  std::thread([sink, script] {
    if (script == "session") {
      // The 32 bytes sit in an ext buffer, so fake_released_frames shows whether they were
      // released, whether by the receiver or by post() on a refusal.
      post(sink, ok(event(5, nullptr, list({i64(4), i64(2), extBytes(4 * 4 * 2, 0x7f)}))));
      post(sink, ok(event(6, nullptr, nullptr, list({text("1"), text("hi"), i64(1700000000000), boolean(false)}))));
      post(sink, ok(event(9, nullptr, nullptr, nullptr,
                          list({text("t1"), text("a.txt"), i64(-1), i64(-1), boolean(true), text("/tmp/a.txt"), null()}))));
      post(sink, ok(event(11, text("host ended the session"))));
      // A list tagged 2 ends the stream.
      post(sink, list({i32(2)}));
    } else if (script == "bad-kind") {
      // This script never posts the closing tag 2.
      for (int i = 0; i < 3; ++i) post(sink, ok(event(12, text(std::to_string(i)))));
      post(sink, ok(event(13, nullptr)));
      post(sink, ok(event(12, text("after"))));
    } else if (script == "idle") {
      // posts nothing: the session stays open
    } else if (script == "short") {
      // A payload of six slots, one fewer than event() builds.
      post(sink, ok(list({i32(1), null(), null(), null(), null(), null()})));
    } else if (script == "host-round") {
      post(sink, ok(event(3, nullptr)));
      post(sink, ok(event(0, text("AAAAAAAA"))));
      post(sink, ok(event(1, text("Phone"))));
      post(sink, ok(event(2, nullptr)));
      post(sink, ok(event(4, nullptr)));
      post(sink, ok(event(11, text("viewer left"))));
      post(sink, list({i32(2)}));
    } else {  // hosting: many events in order
      // Two hundred numbered events followed by the end tag, so a reader can check that none was
      // lost or reordered.
      for (int i = 0; i < 200; ++i) post(sink, ok(event(12, text(std::to_string(i)))));
      post(sink, list({i32(2)}));
    }
  }).detach();
}

std::string g_sessionScript = "session";
std::string g_hostScript = "hosting";
std::atomic<int> g_hostingRuns{0};
// The sink port of the latest start_hosting call.
std::atomic<int64_t> g_lastHostingSink{0};

}  // namespace

// ---- runtime ----
EXPORT void zelkapp_store_post_fn(zk_post_fn fn) { g_post.store(fn); }
EXPORT intptr_t zelkapp_init_ui_api(void*) { return 0; }
// After shutdown, replies still in flight are freed together with their ext buffers instead of
// being delivered.
EXPORT void zelkapp_shutdown(void) { g_post.store(nullptr); }
// Frees a reply returned by a synchronous entry point, ext buffers included.
EXPORT void zelkapp_free_sync_result(zk_value* reply) { freeTree(reply, true); }
// A negative length becomes 0, and the bytes get one zeroed byte beyond len.
EXPORT zk_byte_buffer* zelkapp_new_byte_buffer(int32_t len) {
  auto* b = static_cast<zk_byte_buffer*>(std::calloc(1, sizeof(zk_byte_buffer)));
  b->len = len < 0 ? 0 : len;
  b->ptr = static_cast<uint8_t*>(std::calloc(static_cast<size_t>(b->len) + 1, 1));
  return b;
}
// Retain and release only count calls and never look at the handle.
EXPORT void zelkapp_app_retain(uintptr_t) { g_retains.fetch_add(1); }
EXPORT void zelkapp_session_retain(uintptr_t) { g_retains.fetch_add(1); }
EXPORT void zelkapp_app_release(uintptr_t) { g_releases.fetch_add(1); }
EXPORT void zelkapp_session_release(uintptr_t) { g_releases.fetch_add(1); }
EXPORT int32_t zelkapp_content_hash(void) {
  g_calls.fetch_add(1);
  return ZELK_FFI_CONTENT_HASH + FAKE_DIGEST_DELTA;
}
// Five zeroed bytes; zelkapp_wire_ZelkApp_set_consent frees the pointer it is given.
EXPORT uint8_t* zelkapp_new_box_ffi_permissions(void) { return static_cast<uint8_t*>(std::calloc(5, 1)); }

// ---- what tests read ----
EXPORT int fake_released_frames() { return g_released.load(); }
EXPORT int fake_retains() { return g_retains.load(); }
EXPORT int fake_releases() { return g_releases.load(); }
// Copies under the lock into a static string, so the pointer stays valid until the next
// fake_last_call.
EXPORT const char* fake_last_call() {
  static std::string copy;
  std::lock_guard lock(g_mu);
  copy = g_last;
  return copy.c_str();
}
EXPORT bool fake_post_installed() { return g_post.load() != nullptr; }
EXPORT void fake_set_session_script(const char* s) { g_sessionScript = s; }
EXPORT void fake_set_host_script(const char* s) { g_hostScript = s; }
EXPORT int fake_hosting_runs() { return g_hostingRuns.load(); }
EXPORT int64_t fake_last_hosting_sink() { return g_lastHostingSink.load(); }
// Returns and clears the log, so each call sees only what was recorded since the previous one; the
// pointer lasts until the next call.
EXPORT const char* fake_calls() {
  static std::string copy;
  std::lock_guard lock(g_mu);
  copy = g_log;
  g_log.clear();
  return copy.c_str();
}

// ---- operations ----
EXPORT void zelkapp_wire_zelk_app_new(int64_t port, zk_byte_buffer* rv, zk_byte_buffer* name, zk_byte_buffer* role,
                                      zk_byte_buffer* dir, uint8_t personal) {
  // Records the four buffers and the flag separated by spaces, then replies from its own thread
  // with a two-number list.
  record("new " + take(rv) + " " + take(name) + " " + take(role) + " " + take(dir) + " " + std::to_string(personal));
  std::thread([port] { post(port, ok(list({i64(0x1000), i64(64)}))); }).detach();
}
// Relays to the agent's socket ($ZELKAPP_AGENT_SOCKET: one line each way),
// or echoes the request when no socket is named.
EXPORT void zelkapp_wire_agent_request(int64_t port, zk_byte_buffer* request) {
  // The request is consumed first, so the buffer is freed on both paths.
  const auto r = take(request);
  const char* path = std::getenv("ZELKAPP_AGENT_SOCKET");
  if (!path || !*path) {
    // With no socket named, the request is wrapped unchanged, so a request "1" yields {"echo":1}.
    std::thread([port, r] { post(port, ok(text("{\"echo\":" + r + "}"))); }).detach();
    return;
  }
  // The path is copied into the thread rather than keeping getenv's pointer.
  std::thread([port, r, socketPath = std::string(path)] {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The address starts zeroed and at most sizeof(sun_path) - 1 bytes are copied, so the path
    // stays terminated; a longer path is cut short.
    std::strncpy(addr.sun_path, socketPath.c_str(), sizeof(addr.sun_path) - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
      ::close(fd);
      post(port, err("cannot reach the agent at " + socketPath));
      return;
    }
    const std::string line = r + "\n";
    (void)!::write(fd, line.data(), line.size());
    std::string reply;
    char c;
    while (::read(fd, &c, 1) == 1 && c != '\n') reply += c;
    ::close(fd);
    if (reply.empty()) post(port, err("the agent closed the connection"));
    else post(port, ok(text(reply)));
  }).detach();
}
// Synchronous entry points return their reply instead of posting it.
EXPORT zk_value* zelkapp_wire_ZelkApp_my_id(uintptr_t) { return ok(text("123456789")); }
EXPORT zk_value* zelkapp_wire_ZelkApp_fingerprint(uintptr_t) { return ok(text("a1b2 c3d4 e5f6 0718")); }
EXPORT zk_value* zelkapp_wire_ZelkApp_is_host(uintptr_t) { return ok(boolean(true)); }
EXPORT zk_value* zelkapp_wire_ZelkApp_is_personal(uintptr_t) { return ok(boolean(true)); }
EXPORT zk_value* zelkapp_wire_ZelkApp_session_password(uintptr_t) { return ok(text("123456")); }
// Every attempt is recorded, including an empty password, which is refused.
EXPORT zk_value* zelkapp_wire_ZelkApp_set_session_password(uintptr_t, zk_byte_buffer* pw) {
  const std::string password = take(pw);
  record("password " + password);
  if (password.empty()) return err("the session password must not be empty");
  return ok(nullptr);
}
EXPORT zk_value* zelkapp_wire_ZelkApp_set_consent(uintptr_t, uint8_t, uint8_t* p) {
  std::free(p);
  return ok(nullptr);
}
EXPORT zk_value* zelkapp_wire_ZelkApp_end_hosting_session(uintptr_t) { return ok(boolean(false)); }
EXPORT zk_value* zelkapp_wire_ZelkApp_start_pairing(uintptr_t) {
  return ok(list({text("12345678"), text("1234 5678"), i64(1700000300)}));
}
EXPORT zk_value* zelkapp_wire_ZelkApp_cancel_pairing(uintptr_t) { return ok(nullptr); }
// Answers [0, null]: a success whose payload is present but null.
EXPORT zk_value* zelkapp_wire_ZelkApp_active_pairing(uintptr_t) { return ok(null()); }
EXPORT zk_value* zelkapp_wire_ZelkApp_paired_devices(uintptr_t) {
  return ok(list({list({text(std::string(64, 'a')), text("aaaa aaaa aaaa aaaa"), text("Phone"), i64(1700000000), null()})}));
}
// Consumes the key and always fails.
EXPORT zk_value* zelkapp_wire_ZelkApp_unpair_device(uintptr_t, zk_byte_buffer* key) {
  take(key);
  return err("no such device");
}
EXPORT zk_value* zelkapp_wire_ZelkApp_pinned_hosts(uintptr_t) {
  return ok(list({pinned("111222333", "Office"), pinned("444555666", "Home")}));
}
EXPORT zk_value* zelkapp_wire_ZelkApp_forget_host(uintptr_t, zk_byte_buffer* id) {
  take(id);
  return ok(boolean(true));
}
// Only the password "right" connects; any other gets an error text holding a code and a message
// separated by '|'.
EXPORT void zelkapp_wire_ZelkApp_connect(int64_t port, uintptr_t, zk_byte_buffer* id, zk_byte_buffer* pw) {
  const auto peer = take(id), password = take(pw);
  std::thread([=] {
    if (password == "right") post(port, ok(list({i64(0x2000), i64(64)})));
    else post(port, err("auth_failed|wrong password"));
  }).detach();
}
// Only one fixed code pairs, and success returns a pinned entry built from the given id and name.
EXPORT void zelkapp_wire_ZelkApp_pair(int64_t port, uintptr_t, zk_byte_buffer* id, zk_byte_buffer* code,
                                      zk_byte_buffer* name) {
  const auto peer = take(id), c = take(code), n = take(name);
  std::thread([=] {
    if (c == "60917250") post(port, ok(pinned(peer, n)));
    else post(port, err("auth_failed|wrong pairing code|x"));
  }).detach();
}
// These post on the calling thread before returning.
EXPORT void zelkapp_wire_ZelkApp_host_send_chat(int64_t port, uintptr_t, zk_byte_buffer* t) {
  take(t);
  post(port, ok(nullptr));
}
EXPORT void zelkapp_wire_ZelkApp_host_send_file(int64_t port, uintptr_t, zk_byte_buffer* p) {
  take(p);
  post(port, ok(nullptr));
}
// The sink arrives as decimal text; the run is counted and the sink stored before the immediate ok
// reply, then the host script posts its events to that sink.
EXPORT void zelkapp_wire_ZelkApp_start_hosting(int64_t port, uintptr_t, zk_byte_buffer* sink) {
  const int64_t s = std::stoll(take(sink));
  g_hostingRuns.fetch_add(1);
  g_lastHostingSink.store(s);
  post(port, ok(nullptr));
  runScript(s, g_hostScript);
}
// Replies ok to the port first, then the session script posts its events to the sink.
EXPORT void zelkapp_wire_ZelkSession_events(int64_t port, uintptr_t, zk_byte_buffer* sink) {
  const int64_t s = std::stoll(take(sink));
  post(port, ok(nullptr));
  runScript(s, g_sessionScript);
}
EXPORT void zelkapp_wire_ZelkSession_link_path(int64_t port, uintptr_t) {
  std::thread([port] { post(port, ok(text("relay"))); }).detach();
}
// Posts a bare one-item list that carries neither ok's nor err's tag.
EXPORT void zelkapp_wire_ZelkSession_permissions(int64_t port, uintptr_t) { post(port, list({i32(7)})); }
EXPORT void zelkapp_wire_ZelkSession_remote_addr(int64_t port, uintptr_t) { post(port, ok(text("127.0.0.1:1"))); }
// Each input call records its numbers as std::to_string formats them, then replies ok.
EXPORT void zelkapp_wire_ZelkSession_send_pointer(int64_t port, uintptr_t, double x, double y, int32_t b, uint8_t d) {
  record("pointer " + std::to_string(x) + " " + std::to_string(y) + " " + std::to_string(b) + " " + std::to_string(d));
  post(port, ok(nullptr));
}
EXPORT void zelkapp_wire_ZelkSession_send_scroll(int64_t port, uintptr_t, double dx, double dy) {
  record("scroll " + std::to_string(dx) + " " + std::to_string(dy));
  post(port, ok(nullptr));
}
EXPORT void zelkapp_wire_ZelkSession_send_key(int64_t port, uintptr_t, uint32_t u, uint8_t d, uint32_t m) {
  record("key " + std::to_string(u) + " " + std::to_string(d) + " " + std::to_string(m));
  post(port, ok(nullptr));
}
EXPORT void zelkapp_wire_ZelkSession_set_monitor(int64_t port, uintptr_t, uint32_t i) {
  record("monitor " + std::to_string(i));
  post(port, ok(nullptr));
}
EXPORT void zelkapp_wire_ZelkSession_set_quality(int64_t port, uintptr_t, int32_t q) {
  record("quality " + std::to_string(q));
  post(port, ok(nullptr));
}
#ifndef FAKE_WITHOUT_REBOOT
EXPORT void zelkapp_wire_ZelkSession_reboot(int64_t port, uintptr_t, uint8_t safe) {
  record("reboot " + std::to_string(safe));
  post(port, ok(nullptr));
}
#endif
EXPORT void zelkapp_wire_ZelkSession_send_chat(int64_t port, uintptr_t, zk_byte_buffer* t) {
  record("chat " + take(t));
  post(port, ok(nullptr));
}
EXPORT void zelkapp_wire_ZelkSession_send_file(int64_t port, uintptr_t, zk_byte_buffer* p) {
  record("file " + take(p));
  // Records the path and always fails.
  post(port, err("no such file"));
}
EXPORT void zelkapp_wire_ZelkSession_disconnect(int64_t port, uintptr_t) {
  record("disconnect");
  post(port, ok(nullptr));
}
