/* libzelk_ffi.so driven from C: loaded by name, every export bound by symbol,
 * against a real zelk-rendezvous and a host PC in a second process.
 *
 *   ffi_c_test CASE        runs one case of the table below (CTest runs each on its own)
 *   ffi_c_test host ...    the host PC of a case (started by the case itself)
 */
#define _GNU_SOURCE
#include <ctype.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <inttypes.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "ffi_test.h"
#include "zelk_ffi_content_hash.h"

static const char* const kPassword = "482913";
static const double kConnectWait = 60; /* a whole connect is bounded below this by the engine */

/* ---- small checks on replies ---- */

static void expect_reply(zk_value* reply, int action, const char* text, const char* what) {
  const char* got = text_of(reply_payload(reply));
  if (reply_action(reply) != action || !got || strcmp(got, text) != 0) {
    char* shown = value_show(reply);
    CHECK(false, "%s: expected [%d, \"%s\"], got %s", what, action, text, shown);
    free(shown);
  }
  value_free(reply);
}

static void expect_reply_prefix(zk_value* reply, int action, const char* prefix, const char* what) {
  if (reply_action(reply) != action || !starts_with(text_of(reply_payload(reply)), prefix)) {
    char* shown = value_show(reply);
    CHECK(false, "%s: expected [%d, \"%s...\"], got %s", what, action, prefix, shown);
    free(shown);
  }
  value_free(reply);
}

static void expect_null_ok(zk_value* reply, const char* what) {
  if (reply_action(reply) != 0 || !is_kind(reply_payload(reply), ZK_NULL) || list_len(reply) != 2) {
    char* shown = value_show(reply);
    CHECK(false, "%s: expected [0, null], got %s", what, shown);
    free(shown);
  }
  value_free(reply);
}

static void expect_bool(zk_value* reply, bool want, const char* what) {
  if (reply_action(reply) != 0 || !is_kind(reply_payload(reply), ZK_BOOL) || bool_of(reply_payload(reply)) != want) {
    char* shown = value_show(reply);
    CHECK(false, "%s: expected [0, %s], got %s", what, want ? "true" : "false", shown);
    free(shown);
  }
  value_free(reply);
}

static void expect_shown(const zk_value* v, const char* want, const char* what) {
  char* shown = value_show(v);
  CHECK(strcmp(shown, want) == 0, "%s: expected %s, got %s", what, want, shown);
  free(shown);
}

static bool all_digits(const char* s, size_t n) {
  if (!s || strlen(s) != n) return false;
  for (size_t i = 0; i < n; ++i) {
    if (!isdigit((unsigned char)s[i])) return false;
  }
  return true;
}

/* Four groups of four lowercase hex digits. */
static bool is_fingerprint(const char* s) {
  if (!s || strlen(s) != 19) return false;
  for (int i = 0; i < 19; ++i) {
    if (i % 5 == 4 ? s[i] != ' ' : !(isdigit((unsigned char)s[i]) || (s[i] >= 'a' && s[i] <= 'f'))) return false;
  }
  return true;
}

static void expect_permissions(const zk_value* perms, const char* what) {
  expect_shown(perms, "[true, true, true, true, false]", what);
}

static zk_value* async_call_reply(int64_t port, const char* what) { return await_reply(port, 30, what); }

static int64_t g_port;
#define ASYNC(call, what) (g_port = new_port(), (call), async_call_reply(g_port, what))
#define P g_port

static void expect_library_thread_names(const char* when);

/* ---- cases without a server ---- */

/* The built library exports exactly the table: every operation and support export, a few
   optional ones, and nothing that is not ours. */
static void case_exports(void) {
  const char* lib = getenv("ZELK_FFI_LIB");
  REQUIRE(lib && *lib, "ZELK_FFI_LIB is not set");
  char* cmd = xasprintf("nm -D --defined-only '%s'", lib);
  FILE* nm = popen(cmd, "r");
  REQUIRE(nm != NULL, "cannot run %s", cmd);
  char line[1024];
  char* seen[512];
  int n_seen = 0;
  while (fgets(line, sizeof line, nm)) {
    char addr[64], type[8], name[512];
    if (sscanf(line, "%63s %7s %511s", addr, type, name) != 3) continue;
    char* at = strchr(name, '@');
    if (at) *at = '\0';
    if (n_seen < 512) seen[n_seen++] = xstrdup(name);
  }
  CHECK(pclose(nm) == 0, "%s failed", cmd);
  free(cmd);
  REQUIRE(n_seen > 0, "nm listed no symbols");

  for (const char* const* want = kRequiredExports; *want; ++want) {
    bool found = false;
    for (int i = 0; i < n_seen && !found; ++i) found = strcmp(seen[i], *want) == 0;
    CHECK(found, "%s is missing from the library's exports", *want);
  }
  for (int i = 0; i < n_seen; ++i) {
    bool known = false;
    for (const char* const* e = kRequiredExports; *e && !known; ++e) known = strcmp(seen[i], *e) == 0;
    for (const char* const* e = kOptionalExports; *e && !known; ++e) known = strcmp(seen[i], *e) == 0;
    CHECK(known, "the library exports %s, which is not in the table%s", seen[i],
          starts_with(seen[i], "zelkapp_") ? "" : " (only zelkapp_* names may be exported)");
    free(seen[i]);
  }
}

/* The digest is the one this program was built with, and it never changes. */
static void case_digest(void) {
  const int32_t first = L.content_hash();
  CHECK(L.content_hash() == first, "zelkapp_content_hash changes between calls");
  CHECK(first == ZELK_FFI_CONTENT_HASH, "digest %" PRId32 " differs from the one built in (%" PRId32 ")", first,
        (int32_t)ZELK_FFI_CONTENT_HASH);
}

/* Byte buffers as the allocator hands them out; null and negative lengths of a text argument,
   and the free operation's own argument errors, answered without a server. */
static void case_buffers(void) {
  zk_byte_buffer* empty = L.new_byte_buffer(0);
  REQUIRE(empty != NULL, "zelkapp_new_byte_buffer(0) returned NULL");
  CHECK(empty->len == 0 && empty->ptr != NULL, "a 0-length buffer has length 0 and a non-null data address");
  zk_byte_buffer* negative = L.new_byte_buffer(-7);
  REQUIRE(negative != NULL, "zelkapp_new_byte_buffer(-7) returned NULL");
  CHECK(negative->len == 0 && negative->ptr != NULL, "a negative length gives a 0-length buffer");
  L.free_sync_result(NULL);

  /* Passed on, both are the empty text: the address check then fails on "". */
  expect_reply(ASYNC(L.zelk_app_new(P, empty, buf_text("n"), buf_text("viewer"), buf_text(""), 0), "empty"), 1,
               "rendezvous address must be host:port, got ", "zelk_app_new with an empty address");
  expect_reply(ASYNC(L.zelk_app_new(P, buf_text("  127.0.0.1  "), buf_text("n"), negative, buf_text(""), 0), "blank"),
               1, "rendezvous address must be host:port, got 127.0.0.1", "zelk_app_new without a port");
  expect_reply(ASYNC(L.zelk_app_new(P, buf_text("localhost:70000"), buf_text("n"), buf_text("v"), buf_text(""), 0), "p"),
               1, "invalid port in rendezvous address: localhost:70000", "zelk_app_new with port 70000");
  expect_reply(ASYNC(L.zelk_app_new(P, buf_text("localhost:"), buf_text("n"), buf_text("v"), buf_text(""), 0), "p"), 1,
               "invalid port in rendezvous address: localhost:", "zelk_app_new with an empty port");

  /* Null and negative-length text arguments are faults of the call, never a crash. */
  expect_reply_prefix(ASYNC(L.zelk_app_new(P, NULL, buf_text("n"), buf_text("v"), buf_text(""), 0), "null"), 3, "",
                      "zelk_app_new with a null text");
  zk_byte_buffer* bad = buf_text("127.0.0.1:1");
  bad->len = -1;
  expect_reply_prefix(ASYNC(L.zelk_app_new(P, bad, buf_text("n"), buf_text("v"), buf_text(""), 0), "neg"), 3, "",
                      "zelk_app_new with a negative length");
  expect_reply_prefix(ASYNC(L.agent_request(P, NULL), "agent null"), 3, "", "agent_request with a null text");
  expect_reply_prefix(ASYNC(L.agent_request(P, buf_bytes("{\"cmd\":\"st\xff\"}", 14)), "agent utf8"), 3, "",
                      "agent_request with invalid UTF-8");
}

/* ---- cases with a server ---- */

static Rendezvous g_rv;

static uintptr_t viewer_app(const char* role, bool personal) {
  char* dir = scratch_path("viewer-data");
  const uintptr_t app = app_new(g_rv.address, "Viewer Laptop", role, dir, personal);
  free(dir);
  return app;
}

/* A server, a host PC in its own process and this side's application handle. */
static Host g_host;

static uintptr_t world_start(bool host_personal, const char* relay_public, bool viewer_personal) {
  rendezvous_start_relay_at(&g_rv, true, relay_public);
  char* dir = scratch_path("host");
  host_start(&g_host, g_rv.address, dir, host_personal, kPassword);
  free(dir);
  return viewer_app("viewer", viewer_personal);
}

static void world_stop(uintptr_t app) {
  L.app_release(app);
  host_stop(&g_host);
  rendezvous_stop(&g_rv);
}

/* Pairs `app` with `host` by a code the host shows. */
static void pair_with(Host* host, uintptr_t app) {
  host_send(host, "pair");
  char* code = host_expect(host, "code ", 10);
  zk_value* pinned = ASYNC(L.pair(P, app_ref(app), buf_text(host->id), buf_text(code), buf_text("Office")), "pair");
  char* shown = value_show(pinned);
  REQUIRE(reply_action(pinned) == 0, "pairing failed: %s", shown);
  free(shown);
  value_free(pinned);
  free(code);
}

/* The synchronous queries and commands of an application handle, and its role flags. */
static void case_app_queries(void) {
  rendezvous_start(&g_rv, true);
  const uintptr_t app = viewer_app("technician", false);

  zk_value* id = sync_reply(L.my_id(app_ref(app)));
  CHECK(all_digits(ok_text(id, "my_id"), 9), "my_id is a nine-digit PC ID");
  value_free(id);
  zk_value* fp = sync_reply(L.fingerprint(app_ref(app)));
  CHECK(is_fingerprint(ok_text(fp, "fingerprint")), "fingerprint reads as four groups of four hex digits");
  value_free(fp);
  expect_bool(sync_reply(L.is_host(app_ref(app))), false, "is_host of a technician");
  expect_bool(sync_reply(L.is_personal(app_ref(app))), false, "is_personal");

  zk_value* pw = sync_reply(L.session_password(app_ref(app)));
  CHECK(all_digits(ok_text(pw, "session_password"), 6), "a new handle's session password is six digits");
  value_free(pw);
  expect_null_ok(sync_reply(L.set_session_password(app_ref(app), buf_text("246810"))), "set_session_password");
  expect_reply(sync_reply(L.session_password(app_ref(app))), 0, "246810", "session_password after a change");
  /* An empty buffer is the empty text, which is no session password. */
  expect_reply(sync_reply(L.set_session_password(app_ref(app), L.new_byte_buffer(0))), 1,
               "the session password must not be empty", "the empty session password");
  expect_reply(sync_reply(L.session_password(app_ref(app))), 0, "246810", "session_password after a refusal");
  expect_reply(sync_reply(L.unpair_device(app_ref(app), L.new_byte_buffer(0))), 1, "not a device key: ",
               "unpair_device with an empty buffer");

  uint8_t* perms = L.new_box_ffi_permissions();
  REQUIRE(perms != NULL, "zelkapp_new_box_ffi_permissions returned NULL");
  CHECK(perms[0] == 0 && perms[1] == 0 && perms[2] == 0 && perms[3] == 0 && perms[4] == 0,
        "the permissions record starts zeroed");
  memset(perms, 1, 5);
  expect_null_ok(sync_reply(L.set_consent(app_ref(app), 0, perms)), "set_consent with nothing pending");
  expect_bool(sync_reply(L.end_hosting_session(app_ref(app))), false, "end_hosting_session without a session");

  /* Pairing codes. */
  expect_null_ok(sync_reply(L.active_pairing(app_ref(app))), "active_pairing before any code");
  zk_value* code = sync_reply(L.start_pairing(app_ref(app)));
  const zk_value* rec = reply_payload(code);
  const char* digits = text_of(item(rec, 0));
  REQUIRE(reply_action(code) == 0 && list_len(rec) == 3 && all_digits(digits, 8), "start_pairing gives a code record");
  char display[16];
  snprintf(display, sizeof display, "%.4s %.4s", digits, digits + 4);
  CHECK_STR(text_of(item(rec, 1)), display);
  const int64_t expires = i64_of(item(rec, 2));
  CHECK(expires > unix_seconds() && expires <= unix_seconds() + 3600, "the code expires soon, in Unix seconds");
  zk_value* active = sync_reply(L.active_pairing(app_ref(app)));
  CHECK_STR(text_of(item(reply_payload(active), 0)), digits);
  value_free(active);
  value_free(code);
  expect_null_ok(sync_reply(L.cancel_pairing(app_ref(app))), "cancel_pairing");
  expect_null_ok(sync_reply(L.active_pairing(app_ref(app))), "active_pairing after cancel");

  /* Trust lists and their edits. */
  zk_value* devices = sync_reply(L.paired_devices(app_ref(app)));
  expect_shown(devices, "[0, []]", "paired_devices of a new device");
  value_free(devices);
  zk_value* hosts = sync_reply(L.pinned_hosts(app_ref(app)));
  expect_shown(hosts, "[0, []]", "pinned_hosts of a new device");
  value_free(hosts);
  const char* short_key = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcde";
  char* msg = xasprintf("not a device key: %s", short_key);
  expect_reply(sync_reply(L.unpair_device(app_ref(app), buf_text(short_key))), 1, msg, "unpair_device, 63 digits");
  free(msg);
  const char* not_hex = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdeg";
  msg = xasprintf("not a device key: %s", not_hex);
  expect_reply(sync_reply(L.unpair_device(app_ref(app), buf_text(not_hex))), 1, msg, "unpair_device, not hex");
  free(msg);
  expect_bool(sync_reply(L.unpair_device(app_ref(app),
                                         buf_text("0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF"))),
              false, "unpair_device of an unknown key in capitals");
  expect_bool(sync_reply(L.forget_host(app_ref(app), buf_text("123456789"))), false, "forget_host of an unknown PC");

  /* Host-side sends need a hosted session. */
  expect_reply(ASYNC(L.host_send_chat(P, app_ref(app), buf_text("hi")), "host_send_chat"), 1, "session stream closed",
               "host_send_chat without a session");
  expect_reply(ASYNC(L.host_send_file(P, app_ref(app), buf_text("/nonexistent/file")), "host_send_file"), 1,
               "session stream closed", "host_send_file without a session");

  /* The role decides is_host; case does not matter, blanks do. */
  const struct {
    const char* role;
    bool host;
  } roles[] = {{"customer", true}, {"AGENT", true}, {"HoSt", true}, {"viewer", false}, {"", false}, {" host", false}};
  for (size_t i = 0; i < sizeof roles / sizeof roles[0]; ++i) {
    char* dir = xasprintf("%s/role-%zu", scratch_dir(), i);
    const uintptr_t other = app_new(g_rv.address, "Role", roles[i].role, dir, i == 0);
    char* what = xasprintf("is_host for the role \"%s\"", roles[i].role);
    expect_bool(sync_reply(L.is_host(app_ref(other))), roles[i].host, what);
    free(what);
    if (i == 0) expect_bool(sync_reply(L.is_personal(app_ref(other))), true, "is_personal of a personal handle");
    L.app_release(other);
    free(dir);
  }

  /* A retain and a release leave the handle alive. */
  L.app_retain(app);
  L.app_release(app);
  zk_value* again = sync_reply(L.my_id(app_ref(app)));
  CHECK(reply_action(again) == 0, "the handle answers after a retain and a release");
  value_free(again);

  /* Releasing the last reference while a call is in flight: the call still answers. */
  const int64_t port = new_port();
  L.connect(port, app_ref(app), buf_text("100000001"), buf_text("000000"));
  L.app_release(app);
  expect_reply_prefix(await_reply(port, kConnectWait, "connect after the release"), 1, "offline|",
                      "connect in flight while the handle is released");
  rendezvous_stop(&g_rv);
}

/* A synchronous export on one of the library's threads: the post function calls it. */
typedef struct {
  uintptr_t app;
  zk_value* reply;
} SyncInPost;

static void call_sync_in_post(int64_t port, const zk_value* message, void* ctx) {
  (void)port, (void)message;
  SyncInPost* s = ctx;
  if (!s->reply) s->reply = sync_reply(L.my_id(app_ref(s->app)));
}

/* Every fault the frame names: a fault reply, the body not run, the handle unharmed. */
static void case_faults(void) {
  rendezvous_start(&g_rv, false);
  const uintptr_t app = viewer_app("viewer", false);
  expect_null_ok(sync_reply(L.set_session_password(app_ref(app), buf_text("111111"))), "set_session_password");

  /* A null handle. */
  expect_reply_prefix(sync_reply(L.my_id(0)), 3, "assertion failed: raw != 0", "my_id(0)");
  expect_reply_prefix(sync_reply(L.set_session_password(0, buf_text("x"))), 3, "assertion failed: raw != 0",
                      "set_session_password(0)");
  expect_reply_prefix(ASYNC(L.connect(P, 0, buf_text("1"), buf_text("2")), "connect(0)"), 3,
                      "assertion failed: raw != 0", "connect with handle 0");
  expect_reply_prefix(ASYNC(L.disconnect(P, 0), "disconnect(0)"), 3, "assertion failed: raw != 0",
                      "disconnect with handle 0");
  const int64_t sink0 = new_port();
  expect_reply_prefix(ASYNC(L.events(P, 0, buf_port(sink0)), "events(0)"), 3, "assertion failed: raw != 0",
                      "events with handle 0");

  /* Invalid UTF-8: a fault, and the body does not run. */
  expect_reply_prefix(sync_reply(L.set_session_password(app_ref(app), buf_bytes("\xc3\x28", 2))), 3, "",
                      "set_session_password with invalid UTF-8");
  expect_reply(sync_reply(L.session_password(app_ref(app))), 0, "111111", "the password after a refused change");
  expect_reply_prefix(sync_reply(L.forget_host(app_ref(app), buf_bytes("12\xff", 3))), 3, "",
                      "forget_host with invalid UTF-8");
  expect_reply_prefix(ASYNC(L.connect(P, app_ref(app), buf_bytes("\xe2\x82", 2), buf_text("1")), "connect utf8"), 3, "",
                      "connect with invalid UTF-8");
  expect_reply_prefix(ASYNC(L.host_send_chat(P, app_ref(app), buf_bytes("\xed\xa0\x80", 3)), "chat utf8"), 3, "",
                      "host_send_chat with an encoded surrogate");

  /* A NUL byte inside a text: a fault, never a text cut short. */
  expect_reply_prefix(sync_reply(L.set_session_password(app_ref(app), buf_bytes("12\0 34", 6))), 3,
                      "text argument holds a NUL byte at offset 2", "set_session_password with a NUL byte");
  expect_reply(sync_reply(L.session_password(app_ref(app))), 0, "111111", "the password after a NUL byte");
  expect_reply_prefix(ASYNC(L.host_send_file(P, app_ref(app), buf_bytes("/etc/hosts\0.txt", 15)), "file nul"), 3,
                      "text argument holds a NUL byte", "host_send_file with a NUL byte");
  expect_reply_prefix(ASYNC(L.connect(P, app_ref(app), buf_bytes("1\0", 2), buf_text("1")), "connect nul"), 3,
                      "text argument holds a NUL byte", "connect with a NUL byte");

  /* Numbers that are no live handle of the export's type: faults; retain and release leave them alone. */
  const uintptr_t made_up[] = {0x10, app + 8, (uintptr_t)&g_rv};
  for (size_t i = 0; i < sizeof made_up / sizeof made_up[0]; ++i) {
    L.app_retain(made_up[i]);
    L.app_release(made_up[i]);
    L.session_release(made_up[i]);
    expect_reply(sync_reply(L.my_id(made_up[i])), 3, "not a live ZelkApp handle", "my_id with a made-up handle");
    expect_reply(ASYNC(L.connect(P, made_up[i], buf_text("1"), buf_text("2")), "connect made up"), 3,
                 "not a live ZelkApp handle", "connect with a made-up handle");
    expect_reply(ASYNC(L.send_chat(P, made_up[i], buf_text("hi")), "chat made up"), 3, "not a live ZelkSession handle",
                 "send_chat with a made-up handle");
  }
  /* A ZelkApp handle where a ZelkSession belongs (no reference passed: the call takes none). */
  expect_reply(ASYNC(L.disconnect(P, app), "disconnect app"), 3, "not a live ZelkSession handle",
               "disconnect with an application handle");
  L.session_release(app);

  /* Sinks whose text is not a signed decimal 64-bit number: a fault, and the sink port hears nothing. */
  const char* bad_sinks[] = {"12x", "", " 12", "99999999999999999999", "0x10"};
  for (size_t i = 0; i < sizeof bad_sinks / sizeof bad_sinks[0]; ++i) {
    char* what = xasprintf("start_hosting with the sink \"%s\"", bad_sinks[i]);
    expect_reply_prefix(ASYNC(L.start_hosting(P, app_ref(app), buf_text(bad_sinks[i])), what), 3, "", what);
    free(what);
  }
  expect_reply_prefix(ASYNC(L.start_hosting(P, app_ref(app), NULL), "null sink"), 3, "", "start_hosting, null sink");

  /* Null pointers and negative lengths. */
  expect_reply_prefix(sync_reply(L.set_session_password(app_ref(app), NULL)), 3, "", "set_session_password(NULL)");
  expect_reply_prefix(sync_reply(L.set_consent(app_ref(app), 1, NULL)), 3, "", "set_consent with no permissions");
  expect_reply_prefix(sync_reply(L.unpair_device(app_ref(app), NULL)), 3, "", "unpair_device(NULL)");
  zk_byte_buffer* negative = buf_text("222222");
  negative->len = -4;
  expect_reply_prefix(sync_reply(L.set_session_password(app_ref(app), negative)), 3, "",
                      "set_session_password with a negative length");
  expect_reply(sync_reply(L.session_password(app_ref(app))), 0, "111111", "the password after the faults");
  expect_reply_prefix(ASYNC(L.connect(P, app_ref(app), buf_text("123456789"), NULL), "connect null"), 3, "",
                      "connect with a null password");
  expect_reply_prefix(ASYNC(L.pair(P, app_ref(app), buf_text("123456789"), buf_text("12345678"), NULL), "pair null"),
                      3, "", "pair with a null name");
  zk_byte_buffer* neg_path = buf_text("/tmp/x");
  neg_path->len = -1;
  expect_reply_prefix(ASYNC(L.host_send_file(P, app_ref(app), neg_path), "file neg"), 3, "",
                      "host_send_file with a negative length");

  /* A synchronous export called on the library's own thread (inside the post function). */
  SyncInPost in_post = {.app = app};
  const int64_t port = new_port();
  set_post_hook(port, call_sync_in_post, &in_post);
  L.agent_request(port, buf_text("{\"cmd\":\"Status\"}"));
  value_free(await_reply(port, 30, "agent_request"));
  REQUIRE(in_post.reply != NULL, "the post hook did not run");
  expect_reply_prefix(in_post.reply, 3, "", "my_id called inside the post function");

  /* The stream whose handle was 0 never opened: its sink heard nothing, not even an end. */
  zk_value* stray = port_next(sink0, 0);
  CHECK(stray == NULL, "the sink of a refused stream call received a message");
  value_free(stray);

  /* After all of it the handle holds, and answers as before. */
  zk_value* id = sync_reply(L.my_id(app_ref(app)));
  CHECK(all_digits(ok_text(id, "my_id after the faults"), 9), "my_id after the faults");
  value_free(id);
  L.app_release(app);

  /* Released: the handle is gone, and every later use is a fault or ignored. */
  expect_reply(sync_reply(L.my_id(app)), 3, "not a live ZelkApp handle", "my_id on a released handle");
  expect_reply(ASYNC(L.pair(P, app, buf_text("1"), buf_text("2"), buf_text("3")), "pair released"), 3,
               "not a live ZelkApp handle", "pair on a released handle");
  L.app_retain(app);
  L.app_release(app);
  rendezvous_stop(&g_rv);
}

/* Pairing by code: the refusal without a code, a wrong code, the pinned record on both sides. */
static void case_pairing(void) {
  const uintptr_t app = world_start(true, NULL, true);
  Host* const h = &g_host;

  expect_reply(ASYNC(L.pair(P, app_ref(app), buf_text(h->id), buf_text("12345678"), buf_text("Office PC")), "pair"),
               1, "no_pairing|no pairing is in progress on that PC (or the code expired)", "pair with no code active");

  host_send(h, "pair");
  char* code = host_expect(h, "code ", 10);
  const char* wrong = strcmp(code, "00000000") == 0 ? "11111111" : "00000000";
  expect_reply(ASYNC(L.pair(P, app_ref(app), buf_text(h->id), buf_text(wrong), buf_text("Office PC")), "pair"), 1,
               "auth_failed|authentication failed: key confirmation mismatch (wrong password?)",
               "pair with a wrong code");

  /* The PC ID as a person types it: grouped by blanks. */
  char typed[40];
  snprintf(typed, sizeof typed, "%.3s %.3s-%s", h->id, h->id + 3, h->id + 6);
  zk_value* pinned =
      ASYNC(L.pair(P, app_ref(app), buf_text(typed), buf_text(code), buf_text("Office PC")), "pair with the code");
  const zk_value* rec = reply_payload(pinned);
  char* shown = value_show(pinned);
  REQUIRE(reply_action(pinned) == 0 && list_len(rec) == 4, "pair: expected [0, FfiPinnedHost], got %s", shown);
  free(shown);
  CHECK_STR(text_of(item(rec, 0)), h->id);
  CHECK_STR(text_of(item(rec, 1)), "Office PC");
  CHECK_STR(text_of(item(rec, 2)), h->fingerprint);
  CHECK(llabs(i64_of(item(rec, 3)) - unix_seconds()) < 120, "paired_at is now, in Unix seconds");

  zk_value* hosts = sync_reply(L.pinned_hosts(app_ref(app)));
  CHECK(list_len(reply_payload(hosts)) == 1, "pinned_hosts holds the new host");
  char* record = value_show(rec);
  expect_shown(item(reply_payload(hosts), 0), record, "pinned_hosts' record");
  free(record);
  value_free(hosts);
  value_free(pinned);

  /* The host saw the pairing and lists the device, which never connected. */
  free(host_expect_event(h, "paired ", 10));
  host_send(h, "devices");
  char* devices = host_expect(h, "reply 0 ", 10);
  zk_value* fp = sync_reply(L.fingerprint(app_ref(app)));
  char* want = xasprintf("\", \"%s\", \"Viewer Laptop\", ", text_of(reply_payload(fp)));
  CHECK(strstr(devices, want) != NULL && strstr(devices, ", null]]") != NULL,
        "the host lists the viewer as paired and never seen: %s", devices);
  free(want);
  value_free(fp);
  free(devices);

  /* A paired personal viewer gets into a personal host at once. */
  zk_value* connected = ASYNC(L.connect(P, app_ref(app), buf_text(h->id), buf_text(kPassword)), "connect");
  const uintptr_t session = handle_of(connected);
  shown = value_show(connected);
  REQUIRE(session != 0, "connect after pairing: expected a handle result, got %s", shown);
  free(shown);
  value_free(connected);
  expect_null_ok(ASYNC(L.disconnect(P, session_ref(session)), "disconnect"), "disconnect");
  L.session_release(session);

  expect_bool(sync_reply(L.forget_host(app_ref(app), buf_text(h->id))), true, "forget_host of the paired host");
  hosts = sync_reply(L.pinned_hosts(app_ref(app)));
  expect_shown(hosts, "[0, []]", "pinned_hosts after forget_host");
  value_free(hosts);

  free(code);
  world_stop(app);
}

static zk_value* connect_reply(uintptr_t app, const char* id, const char* password) {
  const int64_t port = new_port();
  L.connect(port, app_ref(app), buf_text(id), buf_text(password));
  return await_reply(port, kConnectWait, "connect");
}

/* The coded errors of connect that a host outside personal mode gives, and the PC nobody hosts. */
static void case_connect_refusals(void) {
  const uintptr_t app = world_start(false, NULL, false);
  Host* const h = &g_host;

  /* A PC ID that no device holds. */
  const char* nobody = strcmp(h->id, "100000001") == 0 ? "100000002" : "100000001";
  expect_reply(connect_reply(app, nobody, kPassword), 1, "offline|rendezvous rejected the request: offline",
               "connect to a PC ID nobody holds");

  expect_reply(connect_reply(app, h->id, "000000"), 1,
               "auth_failed|authentication failed: key confirmation mismatch (wrong password?)",
               "connect with a wrong password");

  /* The right password raises a consent request, which the person at the host refuses. */
  const int64_t port = new_port();
  L.connect(port, app_ref(app), buf_text(h->id), buf_text(kPassword));
  free(host_expect_event(h, "consentRequested ", 30));
  host_send(h, "consent 0");
  free(host_expect(h, "reply 0 null", 10));
  expect_reply(await_reply(port, kConnectWait, "connect"), 1, "declined|declined by the host",
               "connect refused at the host");

  /* A personal viewer connects only to PCs it paired with; nothing goes out. */
  char* pdir = scratch_path("personal-viewer");
  const uintptr_t personal = app_new(g_rv.address, "Personal", "viewer", pdir, true);
  expect_reply(connect_reply(personal, h->id, kPassword), 1,
               "not_paired_locally|this device is not paired with that PC yet; pair it first",
               "a personal viewer connecting to a PC it never paired with");
  L.app_release(personal);
  free(pdir);

  /* Every attempt announced itself to the host first. */
  size_t incoming = 0;
  for (size_t i = 0; i < h->n_events; ++i) incoming += starts_with(h->events[i], "incomingConnect ");
  CHECK(incoming >= 2, "the host saw %zu incomingConnect events for two attempts", incoming);
  world_stop(app);
}

/* The refusals of a personal host: a device it does not know, then a paired one that guesses. */
static void case_connect_personal_host(void) {
  const uintptr_t app = world_start(true, NULL, false);
  Host* const h = &g_host;

  expect_reply(connect_reply(app, h->id, kPassword), 1, "not_paired|this device is not paired with this PC",
               "connect from a device the host does not know");

  pair_with(h, app);

  /* Five wrong passwords, then even the right one is locked out. */
  for (int i = 0; i < 5; ++i) {
    char* what = xasprintf("wrong password %d", i + 1);
    expect_reply(connect_reply(app, h->id, "000000"), 1,
                 "auth_failed|authentication failed: key confirmation mismatch (wrong password?)", what);
    free(what);
  }
  expect_reply(connect_reply(app, h->id, kPassword), 1, "locked_out|too many wrong passwords; try again in 15 minutes",
               "the right password after five wrong ones");
  free(host_expect_event(h, "securityAlert ", 10));
  world_stop(app);
}

/* A host with another identity under the PC ID this device pinned: the server's database gives
   the pinned ID to a new device, as after a reinstall on a different machine. */
static void case_connect_host_key_mismatch(void) {
  rendezvous_start(&g_rv, true);
  Host first, second;
  char* first_dir = scratch_path("first-host");
  char* second_dir = scratch_path("second-host");
  host_start(&first, g_rv.address, first_dir, true, kPassword);
  char pinned_id[32];
  snprintf(pinned_id, sizeof pinned_id, "%s", first.id);
  uintptr_t app = viewer_app("viewer", true);
  pair_with(&first, app);
  L.app_release(app);
  host_stop(&first);

  /* Outside personal mode, so that it proves its key to a device it does not know. */
  host_start(&second, g_rv.address, second_dir, false, kPassword);
  char second_id[32];
  snprintf(second_id, sizeof second_id, "%s", second.id);
  host_stop(&second);

  rendezvous_stop(&g_rv);
  rendezvous_move_id(&g_rv, second_id, pinned_id);
  rendezvous_restart(&g_rv);

  host_start(&second, g_rv.address, second_dir, false, kPassword);
  CHECK_STR(second.id, pinned_id);
  app = viewer_app("viewer", true);
  expect_reply(connect_reply(app, pinned_id, kPassword), 1,
               "host_key_mismatch|this is not the PC you paired with (its identity key does not match)",
               "connect to the pinned PC ID held by another identity");

  free(first_dir);
  free(second_dir);
  L.app_release(app);
  host_stop(&second);
  rendezvous_stop(&g_rv);
}

/* No path reaches the host: the viewer may only use the relay, and the relay the server names
   speaks another QUIC version. */
static void case_connect_no_link(void) {
  char* relay = other_quic_start();
  const uintptr_t app = world_start(false, relay, false);
  free(relay);
  setenv("ZELK_PEER_PATH", "relay", 1); /* here, not in the host */
  expect_reply_prefix(connect_reply(app, g_host.id, kPassword), 1, "no_link|could not establish a peer link to ",
                      "connect with no path to the host");
  world_stop(app);
}

/* ---- a whole session ---- */

static void expect_frame(const zk_value* reply) {
  const zk_value* ev = event_of(reply);
  const zk_value* frame = item(ev, 3);
  const int64_t w = i64_of(item(frame, 0)), h = i64_of(item(frame, 1));
  const zk_value* pixels = item(frame, 2);
  REQUIRE(list_len(frame) == 3 && w > 0 && h > 0, "a video event carries [width, height, pixels]");
  REQUIRE(is_kind(pixels, ZK_EXT_BYTES), "the pixels arrive as external bytes, not copied");
  CHECK(pixels->v.ext.len == w * h * 4, "a %" PRId64 "x%" PRId64 " frame has %" PRId64 " bytes, got %jd", w, h,
        w * h * 4, (intmax_t)pixels->v.ext.len);
  bool opaque = true;
  for (intptr_t i = 3; i < pixels->v.ext.len && opaque; i += 4) opaque = pixels->v.ext.data[i] == 255;
  CHECK(opaque, "decoded pixels are R, G, B, A with A 255");
  for (int k = 0; k < 7; ++k) {
    if (k != 0 && k != 3) CHECK(is_kind(item(ev, k), ZK_NULL), "a video event has only its frame (field %d)", k);
  }
}

static const zk_value* chat_of(const zk_value* reply) { return item(event_of(reply), 4); }
static const zk_value* file_of(const zk_value* reply) { return item(event_of(reply), 6); }

static void make_file(const char* path, size_t size, unsigned seed) {
  unsigned char* data = malloc(size);
  for (size_t i = 0; i < size; ++i) data[i] = (unsigned char)((i * 131 + seed * 7 + (i >> 9)) & 0xff);
  write_file(path, data, size);
  free(data);
}

static void expect_same_file(const char* got, const char* want) {
  size_t n1 = 0, n2 = 0;
  char* a = read_file(got, &n1);
  char* b = read_file(want, &n2);
  CHECK(a && b && n1 == n2 && memcmp(a, b, n1) == 0, "%s arrived as a copy of %s", got ? got : "(none)", want);
  free(a);
  free(b);
}

/* Kinds of the host's event lines, with runs of one kind (progress, video, stats) shown once. */
static char* host_event_kinds(const Host* h) {
  char* out = xstrdup("");
  char last[32] = "";
  for (size_t i = 0; i < h->n_events; ++i) {
    char kind[32];
    sscanf(h->events[i], "%31s", kind);
    if (strcmp(kind, "video") == 0 || strcmp(kind, "stats") == 0) continue;
    if (strcmp(kind, last) == 0 && strcmp(kind, "fileProgress") == 0) continue;
    snprintf(last, sizeof last, "%s", kind);
    char* more = xasprintf("%s%s%s", out, *out ? " " : "", kind);
    free(out);
    out = more;
  }
  return out;
}

/* The session of the connect answering on `port`, once the host's user has admitted the viewer. */
static uintptr_t admitted(Host* h, int64_t port) {
  free(host_expect_event(h, "consentRequested ", 30));
  host_send(h, "consent 1");
  free(host_expect(h, "reply 0 null", 10));
  zk_value* connected = await_reply(port, kConnectWait, "connect");
  const uintptr_t session = handle_of(connected);
  char* shown = value_show(connected);
  REQUIRE(session != 0, "connect: expected a handle result [address, 64], got %s", shown);
  free(shown);
  value_free(connected);
  return session;
}

static void case_session(void) {
  const uintptr_t app = world_start(false, NULL, false);
  Host* const h = &g_host;

  /* Connect: the host asks its user, who admits the viewer. */
  const int64_t port = new_port();
  L.connect(port, app_ref(app), buf_text(h->id), buf_text(kPassword));
  char* incoming = host_expect_event(h, "incomingConnect ", 30);
  zk_value* fp = sync_reply(L.fingerprint(app_ref(app)));
  char short_fp[17];
  int k = 0;
  for (const char* c = text_of(reply_payload(fp)); c && *c && k < 16; ++c) {
    if (*c != ' ') short_fp[k++] = *c;
  }
  short_fp[k] = '\0';
  CHECK(strlen(incoming) == 16 && strcmp(incoming, short_fp) == 0,
        "incomingConnect names the viewer's short fingerprint %s, got %s", short_fp, incoming);
  free(incoming);
  value_free(fp);
  const uintptr_t session = admitted(h, port);
  free(host_expect_event(h, "authenticated 11110", 10));

  /* The stream: taken once; its first event is the grant. */
  const int64_t sink = new_port();
  expect_null_ok(ASYNC(L.events(P, session_ref(session), buf_port(sink)), "events"), "events");
  const int64_t sink2 = new_port();
  expect_reply(ASYNC(L.events(P, session_ref(session), buf_port(sink2)), "events again"), 1,
               "session events already taken", "a second events call");
  zk_value* end2 = port_next(sink2, 10);
  expect_shown(end2, "[2]", "the second stream ends at once");
  value_free(end2);
  zk_value* first = port_next(sink, 30);
  REQUIRE(first != NULL, "no first event on the session stream");
  expect_shown(first, "[0, [4, null, [true, true, true, true, false], null, null, null, null]]",
               "the first event of a session");
  value_free(first);

  /* Frames, delivered without a copy. */
  for (int i = 0; i < 5; ++i) {
    zk_value* frame = await_event(sink, EV_VIDEO, SKIP(EV_STATS), 30);
    expect_frame(frame);
    value_free(frame);
  }

  /* Queries of the session. */
  zk_value* path = ASYNC(L.link_path(P, session_ref(session)), "link_path");
  const char* p = ok_text(path, "link_path");
  CHECK(p && (strcmp(p, "direct-lan") == 0 || strcmp(p, "direct") == 0 || strcmp(p, "relay") == 0),
        "link_path is direct-lan, direct or relay");
  value_free(path);
  zk_value* perms = ASYNC(L.permissions(P, session_ref(session)), "permissions");
  CHECK(reply_action(perms) == 0, "permissions answers success");
  expect_permissions(reply_payload(perms), "the session's permissions");
  value_free(perms);
  zk_value* addr = ASYNC(L.remote_addr(P, session_ref(session)), "remote_addr");
  const char* a = ok_text(addr, "remote_addr");
  unsigned o1, o2, o3, o4, port_no;
  CHECK(a && ((sscanf(a, "%u.%u.%u.%u:%u", &o1, &o2, &o3, &o4, &port_no) == 5 && port_no > 0 && port_no < 65536) ||
              (a[0] == '[' && strstr(a, "]:"))),
        "remote_addr is an address with a port: %s", a ? a : "(none)");
  value_free(addr);

  /* Input and choices: each one control message, answered [0, null]. */
  expect_null_ok(ASYNC(L.send_pointer(P, session_ref(session), 0.25, 0.75, -1, 0), "move"), "pointer move");
  expect_null_ok(ASYNC(L.send_pointer(P, session_ref(session), 0.25, 0.75, 0, 1), "press"), "pointer press");
  expect_null_ok(ASYNC(L.send_pointer(P, session_ref(session), 0.25, 0.75, 0, 0), "release"), "pointer release");
  expect_null_ok(ASYNC(L.send_scroll(P, session_ref(session), 0, -3), "scroll"), "scroll");
  expect_null_ok(ASYNC(L.send_key(P, session_ref(session), 4, 1, 1), "key down"), "key down");
  expect_null_ok(ASYNC(L.send_key(P, session_ref(session), 4, 0, 1), "key up"), "key up");
  expect_null_ok(ASYNC(L.set_monitor(P, session_ref(session), 0), "monitor"), "set_monitor(0)");
  for (int q = 0; q <= 2; ++q) expect_null_ok(ASYNC(L.set_quality(P, session_ref(session), q), "quality"), "quality");
  expect_null_ok(ASYNC(L.reboot(P, session_ref(session), 0), "reboot"), "reboot request");
  const int32_t bad_quality[] = {3, -1};
  for (int i = 0; i < 2; ++i) {
    char* want = xasprintf("internal error: entered unreachable code: Invalid variant for FfiQuality: %d",
                           bad_quality[i]);
    expect_reply_prefix(ASYNC(L.set_quality(P, session_ref(session), bad_quality[i]), want), 3, want, want);
    free(want);
  }

  /* Chat both ways: the viewer's line echoes with the id of its time; the host's line arrives. */
  const int64_t before = unix_millis();
  expect_null_ok(ASYNC(L.send_chat(P, session_ref(session), buf_text("hello host")), "send_chat"), "send_chat");
  zk_value* echo = await_event(sink, EV_CHAT, SKIP(EV_VIDEO) | SKIP(EV_STATS), 10);
  const zk_value* chat = chat_of(echo);
  CHECK_STR(text_of(item(chat, 1)), "hello host");
  CHECK(bool_of(item(chat, 3)), "the viewer's own line is mine");
  const int64_t t = i64_of(item(chat, 2));
  CHECK(t >= before - 1000 && t <= unix_millis() + 1000, "the line's time is now, in Unix milliseconds");
  const char* id = text_of(item(chat, 0));
  char* id_end = NULL;
  const long long id_ms = id ? strtoll(id, &id_end, 16) : 0;
  bool lower = id && *id;
  for (const char* c = id; c && *c; ++c) lower = lower && (isdigit((unsigned char)*c) || (*c >= 'a' && *c <= 'f'));
  CHECK(lower && id_end && *id_end == '\0' && llabs(id_ms - t) < 1000,
        "the chat id is a millisecond time close to %" PRId64 " in lowercase hex, got %s", t, id ? id : "(none)");
  char* host_line = host_expect_event(h, "chat 0 ", 10);
  char* want_line = xasprintf("%s %" PRId64 " hello host", id ? id : "?", t);
  CHECK_STR(host_line, want_line);
  free(want_line);
  free(host_line);
  value_free(echo);

  host_send(h, "chat hi viewer");
  free(host_expect(h, "reply 0 null", 10));
  zk_value* from_host = await_event(sink, EV_CHAT, SKIP(EV_VIDEO) | SKIP(EV_STATS), 10);
  chat = chat_of(from_host);
  CHECK_STR(text_of(item(chat, 1)), "hi viewer");
  CHECK(!bool_of(item(chat, 3)), "the host's line is not mine");
  CHECK(starts_with(text_of(item(chat, 0)), "h"), "a host's chat id begins with h");
  value_free(from_host);
  free(host_expect_event(h, "chat 1 h", 10));

  /* Files both ways, compared byte for byte. */
  char* to_host = scratch_path("to-host.bin");
  make_file(to_host, 300 * 1000 + 17, 1);
  expect_null_ok(ASYNC(L.send_file(P, session_ref(session), buf_text(to_host)), "send_file"), "send_file");
  zk_value* sent = await_event(sink, EV_FILE_DONE, SKIP(EV_VIDEO) | SKIP(EV_STATS) | SKIP(EV_FILE_PROGRESS), 60);
  const zk_value* f = file_of(sent);
  CHECK_STR(text_of(item(f, 1)), "to-host.bin");
  CHECK(!bool_of(item(f, 4)), "a file this side sends is not incoming");
  CHECK(i64_of(item(f, 2)) == 0 && i64_of(item(f, 3)) == 0, "fileDone reports done and total as 0");
  value_free(sent);
  char* received = host_expect_event(h, "fileDone 1 to-host.bin ", 30);
  expect_same_file(received, to_host);
  free(received);

  char* from_host_path = xasprintf("%s/from-host.bin", h->dir);
  make_file(from_host_path, 123457, 2);
  host_send(h, "file %s", from_host_path);
  free(host_expect(h, "reply 0 null", 30));
  zk_value* progress = await_event(sink, EV_FILE_PROGRESS, SKIP(EV_VIDEO) | SKIP(EV_STATS), 60);
  f = file_of(progress);
  CHECK(bool_of(item(f, 4)) && i64_of(item(f, 3)) == 123457, "progress of an incoming file carries its size");
  CHECK(is_kind(item(f, 5), ZK_NULL) && is_kind(item(f, 6), ZK_NULL), "progress has no path and no error");
  value_free(progress);
  zk_value* arrived = await_event(sink, EV_FILE_DONE, SKIP(EV_VIDEO) | SKIP(EV_STATS) | SKIP(EV_FILE_PROGRESS), 60);
  f = file_of(arrived);
  CHECK(bool_of(item(f, 4)), "a file this side receives is incoming");
  CHECK_STR(text_of(item(f, 1)), "from-host.bin");
  char* downloads = xasprintf("%s/Downloads/ZelkApp/from-host.bin", getenv("HOME"));
  CHECK_STR(text_of(item(f, 5)), downloads);
  expect_same_file(text_of(item(f, 5)), from_host_path);
  free(downloads);
  value_free(arrived);
  free(host_expect_event(h, "fileDone 0 from-host.bin ", 30));

  /* The end: the host hears why; later sends fail, a second disconnect succeeds. */
  expect_null_ok(ASYNC(L.disconnect(P, session_ref(session)), "disconnect"), "disconnect");
  char* ended = host_expect_event(h, "ended ", 30);
  CHECK_STR(ended, "viewer ended session: viewer disconnected");
  free(ended);
  zk_value* late = ASYNC(L.send_chat(P, session_ref(session), buf_text("too late")), "late chat");
  CHECK(reply_action(late) == 1, "a chat line after disconnect is an error reply");
  value_free(late);
  expect_null_ok(ASYNC(L.disconnect(P, session_ref(session)), "disconnect again"), "a second disconnect");
  zk_value* perms_after = ASYNC(L.permissions(P, session_ref(session)), "permissions after");
  expect_permissions(reply_payload(perms_after), "permissions after the end");
  value_free(perms_after);

  /* Releasing the handle lets the stream end. */
  L.session_release(session);
  for (;;) {
    zk_value* ev = port_next(sink, 30);
    REQUIRE(ev != NULL, "the session stream did not end after the handle was released");
    const int action = reply_action(ev);
    const int kind = event_kind(ev);
    CHECK(action == 2 || kind == EV_VIDEO || kind == EV_STATS || kind == EV_ENDED,
          "only frames, statistics and the end follow the disconnect (got %s)", event_name(kind));
    value_free(ev);
    if (action == 2) break;
  }

  expect_library_thread_names("after a session with file transfers");

  char* kinds = host_event_kinds(h);
  CHECK_STR(kinds,
            "incomingConnect consentRequested authenticated chat chat fileProgress fileDone fileProgress fileDone ended");
  free(kinds);

  free(to_host);
  free(from_host_path);
  world_stop(app);
}

/* ---- the agent's control socket ---- */

static void case_agent_request(void) {
  char* socket_path = scratch_path("agent.sock");
  setenv("ZELKAPP_AGENT_SOCKET", socket_path, 1);

  const char* key = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  char* status = xasprintf("{\"reply\":\"status\",\"bonus\":[1,2],\"version\":\"1.2.3\",\"device_id\":\"123456789\","
                           "\"public_key\":\"%s\",\"online\":true,\"paired\":[{\"key\":\"%s\",\"name\":\"Laptop\","
                           "\"paired_at\":1700000000,\"extra\":1}],\"events\":[{\"seq\":1,\"kind\":\"paired\","
                           "\"text\":\"Laptop \\\"paired\\\"\"}]}",
                           key, key);
  const char* replies[] = {status, "{\"reply\":\"error\",\"message\":\"not a device key\"}", NULL,
                           "{\"reply\":\"done\",\"changed\":true}\r"};
  AgentServer* server = agent_server_start(socket_path, replies, 4);

  char* want = xasprintf("{\"reply\":\"status\",\"version\":\"1.2.3\",\"device_id\":\"123456789\",\"public_key\":\"%s\","
                         "\"online\":true,\"connected\":null,\"pairing\":null,\"paired\":[{\"key\":\"%s\","
                         "\"name\":\"Laptop\",\"paired_at\":1700000000,\"last_seen\":null}],\"events\":[{\"seq\":1,"
                         "\"kind\":\"paired\",\"text\":\"Laptop \\\"paired\\\"\"}]}",
                         key, key);
  expect_reply(ASYNC(L.agent_request(P, buf_text("{\"extra\":5,\"cmd\":\"status\"}")), "status"), 0, want,
               "status, rewritten in the written form");
  free(want);
  expect_reply(ASYNC(L.agent_request(P, buf_text("{\"key\":\"abc\",\"cmd\":\"unpair\"}")), "unpair"), 0,
               "{\"reply\":\"error\",\"message\":\"not a device key\"}", "the agent's error reply is a success");
  zk_value* closed = ASYNC(L.agent_request(P, buf_text("{\"cmd\":\"disconnect\"}")), "closed");
  expect_reply_prefix(value_copy(closed), 1, "the Brevane service sent a bad reply\n\nCaused by:\n    ",
                      "an agent that closes without a reply");
  value_free(closed);
  expect_reply(ASYNC(L.agent_request(P, buf_text("{\"cmd\":\"set_password\",\"password\":\"p\\\"w\\t\\u00e9\\u0001\"}")),
                     "set_password"),
               0, "{\"reply\":\"done\",\"changed\":true}", "set_password");
  int n = 0;
  char** requests = agent_server_finish(server, &n);
  REQUIRE(n == 4, "the agent read %d requests, expected 4", n);
  CHECK_STR(requests[0], "{\"cmd\":\"status\"}");
  CHECK_STR(requests[1], "{\"cmd\":\"unpair\",\"key\":\"abc\"}");
  CHECK_STR(requests[2], "{\"cmd\":\"disconnect\"}");
  CHECK_STR(requests[3], "{\"cmd\":\"set_password\",\"password\":\"p\\\"w\\t\xc3\xa9\\u0001\"}");
  for (int i = 0; i < n; ++i) free(requests[i]);
  free(requests);

  /* Requests that cannot be read are error replies, and nothing is sent. */
  expect_reply_prefix(ASYNC(L.agent_request(P, buf_text("{\"cmd\":\"Status\"}")), "bad cmd"), 1,
                      "unknown variant `Status`, expected one of", "a command in the wrong case");
  expect_reply_prefix(ASYNC(L.agent_request(P, buf_text("{\"cmd\":\"unpair\"}")), "no key"), 1, "missing field `key`",
                      "unpair without a key");
  expect_reply_prefix(ASYNC(L.agent_request(P, buf_text("not json")), "not json"), 1, "", "a text that is no JSON");

  /* Nobody listening. */
  unlink(socket_path);
  expect_reply_prefix(ASYNC(L.agent_request(P, buf_text("{\"cmd\":\"status\"}")), "no agent"), 1,
                      "the Brevane service is not running", "no agent running");
  free(status);
  free(socket_path);
}

/* ---- the library's threads, log and shutdown ---- */

/* The names of this process's threads other than the main one, blank-separated (malloc'd). */
static char* other_thread_names(void) {
  char* names = xstrdup("");
  DIR* tasks = opendir("/proc/self/task");
  REQUIRE(tasks != NULL, "opendir /proc/self/task: %s", strerror(errno));
  const long self = (long)getpid();
  for (struct dirent* e; (e = readdir(tasks)) != NULL;) {
    if (e->d_name[0] == '.' || strtol(e->d_name, NULL, 10) == self) continue;
    char* path = xasprintf("/proc/self/task/%s/comm", e->d_name);
    char* comm = read_file(path, NULL);
    free(path);
    if (!comm) continue; /* ended meanwhile */
    comm[strcspn(comm, "\n")] = '\0';
    char* longer = xasprintf("%s%s%s", names, *names ? " " : "", comm);
    free(names);
    free(comm);
    names = longer;
  }
  closedir(tasks);
  return names;
}

/* Every thread the library started carries one of its own names. */
static void expect_library_thread_names(const char* when) {
  char* names = other_thread_names();
  char* rest = names;
  for (char* name; (name = strtok_r(rest, " ", &rest)) != NULL;) {
    CHECK(strcmp(name, "zelk-engine") == 0 || strcmp(name, "zelk-bridge") == 0,
          "%s: a thread of the library is named \"%s\"", when, name);
  }
  free(names);
}

/* The library writes its lines to its own file only: the program's standard error stays clean,
   and the file starts with the start-up line. */
static void case_log(void) {
  rendezvous_start(&g_rv, false); /* the server child keeps the real standard error */
  char* captured_path = scratch_path("stderr.txt");
  fflush(stderr);
  const int saved = dup(STDERR_FILENO);
  const int captured = open(captured_path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  REQUIRE(saved >= 0 && captured >= 0 && dup2(captured, STDERR_FILENO) >= 0, "redirecting stderr: %s",
          strerror(errno));
  lib_open();
  const uintptr_t app = viewer_app("viewer", false); /* the engine logs its registration */
  zk_value* refused = ASYNC(L.agent_request(P, buf_text("{\"cmd\":\"status\"}")), "agent_request");
  value_free(refused);
  L.app_release(app);
  fflush(stderr);
  dup2(saved, STDERR_FILENO);
  close(saved);
  close(captured);

  char* written = read_file(captured_path, NULL);
  REQUIRE(written != NULL, "cannot read %s", captured_path);
  CHECK(strstr(written, "zelk") == NULL, "the library wrote to the program's standard error:\n%s", written);
  free(written);

  char* log_path = xasprintf("%s/.local/state/ZelkApp/logs/zelk-ffi.log", getenv("HOME"));
  char* log = read_file(log_path, NULL);
  REQUIRE(log != NULL, "no log file at %s", log_path);
  const char* start = strstr(log, " INFO zelk_ffi: zelk-ffi engine runtime starting pid=");
  REQUIRE(start != NULL, "no start-up line in the log:\n%s", log);
  const char* fields = strstr(start, "pid=") + 4;
  const size_t digits = strspn(fields, "0123456789");
  CHECK(digits > 0 && strncmp(fields + digits, " version=\"0.1.0\"\n", 17) == 0,
        "the start-up line ends \"%.40s\"", fields);
  CHECK(strstr(log, "registered with rendezvous") != NULL, "the engine's lines are missing from the log file");
  free(log);
  free(log_path);
  free(captured_path);
  rendezvous_stop(&g_rv);
}

/* zelkapp_shutdown joins every thread of the library, and later calls are answered with a fault
   (an asynchronous one only when a post function has been installed again: without one the fault
   goes nowhere, then or later). */
static void case_shutdown(void) {
  rendezvous_start(&g_rv, false);
  const uintptr_t app = viewer_app("viewer", false);
  char* socket_path = scratch_path("no-agent.sock");
  setenv("ZELKAPP_AGENT_SOCKET", socket_path, 1);
  free(socket_path);
  zk_value* refused = ASYNC(L.agent_request(P, buf_text("{\"cmd\":\"status\"}")), "agent_request");
  expect_reply_prefix(refused, 1, "the Brevane service is not running", "agent_request without an agent");
  expect_library_thread_names("before the shutdown");

  L.shutdown();
  char* left = other_thread_names();
  CHECK(*left == '\0', "threads left after zelkapp_shutdown: %s", left);
  free(left);

  const int64_t unheard = new_port();
  L.agent_request(unheard, buf_text("{\"cmd\":\"status\"}"));
  lib_install_post();
  expect_reply(sync_reply(L.my_id(app_ref(app))), 3, "the library has been shut down (zelkapp_shutdown)",
               "my_id after the shutdown");
  const int64_t port = new_port();
  L.agent_request(port, buf_text("{\"cmd\":\"status\"}"));
  expect_reply(await_reply(port, 10, "agent_request after the shutdown"), 3,
               "the library has been shut down (zelkapp_shutdown)", "agent_request after the shutdown");
  /* Checked after a later call's reply came, so that one kept back and posted late would be here. */
  zk_value* late = port_next(unheard, 0);
  CHECK(late == NULL, "agent_request made without a post function was answered once one was installed");
  value_free(late);
  rendezvous_stop(&g_rv);
}

/* Connects `app` to the host, whose user admits it; the session, its events on `sink`, its first frame seen. */
static uintptr_t admitted_session(Host* h, uintptr_t app, int64_t sink) {
  const int64_t port = new_port();
  L.connect(port, app_ref(app), buf_text(h->id), buf_text(kPassword));
  const uintptr_t session = admitted(h, port);
  expect_null_ok(ASYNC(L.events(P, session_ref(session), buf_port(sink)), "events"), "events");
  value_free(await_event(sink, EV_VIDEO, SKIP(EV_AUTHENTICATED) | SKIP(EV_STATS), 30));
  return session;
}

/* A viewer that shuts the library down mid-session (an application quitting) ends the session as
   its disconnect does: the host reports the end at once, not at its idle timeout 30 s later, and
   lets the next viewer in, a device in a process of its own. */
static void case_shutdown_ends_session(void) {
  rendezvous_start(&g_rv, true);
  char* host_dir = scratch_path("host");
  host_start(&g_host, g_rv.address, host_dir, false, kPassword);
  free(host_dir);
  /* The next viewer, forked before this process loads the library; it connects once told to. */
  int go[2];
  REQUIRE(pipe(go) == 0, "pipe: %s", strerror(errno));
  fflush(NULL);
  const pid_t next = fork();
  REQUIRE(next >= 0, "fork: %s", strerror(errno));
  if (next == 0) {
    close(go[1]);
    char byte;
    if (read(go[0], &byte, 1) != 1) _exit(3);
    lib_open();
    char* dir = scratch_path("next-viewer-data");
    const uintptr_t app = app_new(g_rv.address, "Next Laptop", "viewer", dir, false);
    const int64_t port = new_port();
    L.connect(port, app_ref(app), buf_text(g_host.id), buf_text(kPassword));
    zk_value* connected = await_reply(port, kConnectWait, "the next viewer's connect");
    const bool in = handle_of(connected) != 0;
    char* shown = value_show(connected);
    if (!in) fprintf(stderr, "the next viewer was refused: %s\n", shown);
    fflush(NULL);
    _exit(in ? 0 : 1);
  }
  track_child(next);
  close(go[0]);

  lib_open();
  const uintptr_t app = viewer_app("viewer", false);
  const int64_t sink = new_port();
  const uintptr_t session = admitted_session(&g_host, app, sink);
  /* A line sent just before the shutdown (handed to the connection, perhaps not yet on its way)
     arrives before the end. */
  expect_null_ok(ASYNC(L.send_chat(P, session_ref(session), buf_text("last words")), "send_chat"), "send_chat");
  L.shutdown();
  char* ended = host_expect_event(&g_host, "ended ", 10);
  CHECK_STR(ended, "viewer ended session: viewer disconnected");
  free(ended);
  char* said = host_expect_event(&g_host, "chat 0 ", 1);
  CHECK(strstr(said, " last words") != NULL, "the host got the viewer's last line as %s", said);
  free(said);
  char* left = other_thread_names();
  CHECK(*left == '\0', "threads left after zelkapp_shutdown: %s", left);
  free(left);

  REQUIRE(write(go[1], "x", 1) == 1, "cannot start the next viewer");
  close(go[1]);
  free(host_expect_event(&g_host, "consentRequested Next Laptop", 30));
  host_send(&g_host, "consent 1");
  const int status = wait_exit(next, kConnectWait + 30);
  CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0, "the next viewer did not get in (status %#x)",
        (unsigned)status);
  host_stop(&g_host);
  rendezvous_stop(&g_rv);
}

static void shut_down_in_post(int64_t port, const zk_value* message, void* ctx) {
  (void)port, (void)message;
  L.shutdown();
  *(bool*)ctx = true;
}

/* A shutdown called first on one of the library's own threads (inside the post function) cannot
   wait for the sessions to end; the application's own call afterwards still ends them: the host
   hears the viewer's disconnect at once. */
static void case_shutdown_after_one_on_a_library_thread(void) {
  rendezvous_start(&g_rv, true);
  char* host_dir = scratch_path("host");
  host_start(&g_host, g_rv.address, host_dir, false, kPassword);
  free(host_dir);
  lib_open();
  const uintptr_t app = viewer_app("viewer", false);
  const int64_t sink = new_port();
  admitted_session(&g_host, app, sink);
  bool shut_in_post = false;
  const int64_t port = new_port();
  set_post_hook(port, shut_down_in_post, &shut_in_post);
  L.agent_request(port, buf_text("{\"cmd\":\"Status\"}"));
  value_free(await_reply(port, 30, "agent_request"));
  REQUIRE(shut_in_post, "the post hook did not run");
  L.shutdown();
  char* ended = host_expect_event(&g_host, "ended ", 10);
  CHECK_STR(ended, "viewer ended session: viewer disconnected");
  free(ended);
  char* left = other_thread_names();
  CHECK(*left == '\0', "threads left after zelkapp_shutdown: %s", left);
  free(left);
  host_stop(&g_host);
  rendezvous_stop(&g_rv);
}

/* A host that quits mid-session (its application releases its handle and shuts the library down)
   tells its viewer at once. */
static void case_host_quit_ends_session(void) {
  const uintptr_t app = world_start(false, NULL, false);
  const int64_t sink = new_port();
  const uintptr_t session = admitted_session(&g_host, app, sink);
  host_stop(&g_host);
  zk_value* ended = await_event(sink, EV_ENDED, SKIP(EV_VIDEO) | SKIP(EV_STATS), 10);
  CHECK_STR(text_of(item(event_of(ended), 1)), "host ended session");
  value_free(ended);
  L.session_release(session);
  L.app_release(app);
  rendezvous_stop(&g_rv);
}

static void* shut_down_past(void* barrier) {
  pthread_barrier_wait(barrier);
  L.shutdown();
  return NULL;
}

/* Four threads of the program shut the library down at once: each call returns once the library's
   threads have ended, with no hang and no abort. Each round is a process of its own, since a
   shutdown is for good. */
static void case_concurrent_shutdown(void) {
  enum { kRounds = 50, kThreads = 4 };
  rendezvous_start(&g_rv, false);
  for (int round = 0; round < kRounds && g_failures == 0; ++round) {
    fflush(NULL);
    const pid_t child = fork();
    REQUIRE(child >= 0, "fork: %s", strerror(errno));
    if (child == 0) {
      lib_open();
      const uintptr_t app = viewer_app("viewer", false);
      value_free(sync_reply(L.my_id(app_ref(app))));
      pthread_barrier_t barrier;
      pthread_barrier_init(&barrier, NULL, kThreads);
      pthread_t threads[kThreads];
      for (int i = 0; i < kThreads; ++i) pthread_create(&threads[i], NULL, shut_down_past, &barrier);
      for (int i = 0; i < kThreads; ++i) pthread_join(threads[i], NULL);
      char* left = other_thread_names();
      CHECK(*left == '\0', "round %d: threads left after the shutdowns returned: %s", round, left);
      fflush(NULL);
      _exit(g_failures ? 1 : 0);
    }
    track_child(child);
    const int status = wait_exit(child, 60);
    const bool hung = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
    CHECK(!hung, "round %d: the shutdowns still had not returned after 60 s", round);
    CHECK(hung || (WIFEXITED(status) && WEXITSTATUS(status) == 0), "round %d: the process ended with status %#x",
          round, (unsigned)status);
  }
  rendezvous_stop(&g_rv);
}

/* ---- the table ---- */

typedef struct {
  const char* name;
  void (*run)(void);
  bool loads; /* binds the library first */
} Case;

static const Case kCases[] = {
    {"exports", case_exports, false},
    {"digest", case_digest, true},
    {"buffers", case_buffers, true},
    {"app_queries", case_app_queries, true},
    {"faults", case_faults, true},
    {"pairing", case_pairing, true},
    {"connect_refusals", case_connect_refusals, true},
    {"connect_personal_host", case_connect_personal_host, true},
    {"connect_host_key_mismatch", case_connect_host_key_mismatch, true},
    {"connect_no_link", case_connect_no_link, true},
    {"session", case_session, true},
    {"agent_request", case_agent_request, true},
    {"log", case_log, false},
    {"shutdown", case_shutdown, true},
    {"concurrent_shutdown", case_concurrent_shutdown, false},
    {"shutdown_ends_session", case_shutdown_ends_session, false},
    {"shutdown_after_one_on_a_library_thread", case_shutdown_after_one_on_a_library_thread, false},
    {"host_quit_ends_session", case_host_quit_ends_session, true},
};

int main(int argc, char** argv) {
  if (argc >= 2 && strcmp(argv[1], "host") == 0) return host_main(argc, argv);
  if (argc == 2 && strcmp(argv[1], "--list") == 0) {
    for (size_t i = 0; i < sizeof kCases / sizeof kCases[0]; ++i) puts(kCases[i].name);
    return 0;
  }
  const Case* chosen = NULL;
  for (size_t i = 0; argc == 2 && i < sizeof kCases / sizeof kCases[0]; ++i) {
    if (strcmp(argv[1], kCases[i].name) == 0) chosen = &kCases[i];
  }
  if (!chosen) {
    fprintf(stderr, "usage: %s CASE (--list shows them)\n", argv[0]);
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);

  /* The viewer side's HOME (downloads) and working folder (the library's log) are the case's own. */
  char* home = scratch_path("viewer-home");
  REQUIRE(mkdir(home, 0700) == 0, "mkdir %s: %s", home, strerror(errno));
  setenv("HOME", home, 1);
  unsetenv("XDG_DATA_HOME");
  unsetenv("XDG_STATE_HOME"); /* the library's log then lands under HOME */
  REQUIRE(chdir(scratch_dir()) == 0, "chdir: %s", strerror(errno));
  free(home);

  if (chosen->loads) lib_open();
  chosen->run();
  CHECK(posts_refused() == 0, "the library posted %d null messages", posts_refused());
  if (chosen->loads) L.shutdown();
  fprintf(stderr, "%s: %s\n", chosen->name, g_failures ? "FAILED" : "passed");
  return g_failures ? 1 : 0;
}
