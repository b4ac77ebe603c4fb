/* The library as a C consumer sees it: bound by name, answering through the post function. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <inttypes.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "ffi_test.h"

/* Function table that lib_open fills from the library's exported symbols. */
Lib L;

/* A symbol name paired with the address of the L field that receives its pointer. */
struct Binding {
  const char* name;
  void** slot;
};

#define BIND(field, name) {name, (void**)&L.field}
static const struct Binding kBindings[] = {
    BIND(store_post_fn, "zelkapp_store_post_fn"),
    BIND(init_ui_api, "zelkapp_init_ui_api"),
    BIND(shutdown, "zelkapp_shutdown"),
    BIND(free_sync_result, "zelkapp_free_sync_result"),
    BIND(new_byte_buffer, "zelkapp_new_byte_buffer"),
    BIND(app_retain, "zelkapp_app_retain"),
    BIND(session_retain, "zelkapp_session_retain"),
    BIND(app_release, "zelkapp_app_release"),
    BIND(session_release, "zelkapp_session_release"),
    BIND(content_hash, "zelkapp_content_hash"),
    BIND(new_box_ffi_permissions, "zelkapp_new_box_ffi_permissions"),
    BIND(my_id, "zelkapp_wire_ZelkApp_my_id"),
    BIND(fingerprint, "zelkapp_wire_ZelkApp_fingerprint"),
    BIND(is_host, "zelkapp_wire_ZelkApp_is_host"),
    BIND(is_personal, "zelkapp_wire_ZelkApp_is_personal"),
    BIND(session_password, "zelkapp_wire_ZelkApp_session_password"),
    BIND(set_session_password, "zelkapp_wire_ZelkApp_set_session_password"),
    BIND(set_consent, "zelkapp_wire_ZelkApp_set_consent"),
    BIND(end_hosting_session, "zelkapp_wire_ZelkApp_end_hosting_session"),
    BIND(start_pairing, "zelkapp_wire_ZelkApp_start_pairing"),
    BIND(cancel_pairing, "zelkapp_wire_ZelkApp_cancel_pairing"),
    BIND(active_pairing, "zelkapp_wire_ZelkApp_active_pairing"),
    BIND(paired_devices, "zelkapp_wire_ZelkApp_paired_devices"),
    BIND(unpair_device, "zelkapp_wire_ZelkApp_unpair_device"),
    BIND(pinned_hosts, "zelkapp_wire_ZelkApp_pinned_hosts"),
    BIND(forget_host, "zelkapp_wire_ZelkApp_forget_host"),
    BIND(connect, "zelkapp_wire_ZelkApp_connect"),
    BIND(pair, "zelkapp_wire_ZelkApp_pair"),
    BIND(host_send_chat, "zelkapp_wire_ZelkApp_host_send_chat"),
    BIND(host_send_file, "zelkapp_wire_ZelkApp_host_send_file"),
    BIND(start_hosting, "zelkapp_wire_ZelkApp_start_hosting"),
    BIND(events, "zelkapp_wire_ZelkSession_events"),
    BIND(link_path, "zelkapp_wire_ZelkSession_link_path"),
    BIND(permissions, "zelkapp_wire_ZelkSession_permissions"),
    BIND(remote_addr, "zelkapp_wire_ZelkSession_remote_addr"),
    BIND(send_pointer, "zelkapp_wire_ZelkSession_send_pointer"),
    BIND(send_scroll, "zelkapp_wire_ZelkSession_send_scroll"),
    BIND(send_key, "zelkapp_wire_ZelkSession_send_key"),
    BIND(set_monitor, "zelkapp_wire_ZelkSession_set_monitor"),
    BIND(set_quality, "zelkapp_wire_ZelkSession_set_quality"),
    BIND(reboot, "zelkapp_wire_ZelkSession_reboot"),
    BIND(send_chat, "zelkapp_wire_ZelkSession_send_chat"),
    BIND(send_file, "zelkapp_wire_ZelkSession_send_file"),
    BIND(disconnect, "zelkapp_wire_ZelkSession_disconnect"),
    BIND(zelk_app_new, "zelkapp_wire_zelk_app_new"),
    BIND(agent_request, "zelkapp_wire_agent_request"),
};
#undef BIND

/* Null-terminated; case_exports checks that each of these names is exported. */
const char* const kRequiredExports[] = {
    "zelkapp_store_post_fn", "zelkapp_init_ui_api", "zelkapp_shutdown", "zelkapp_free_sync_result",
    "zelkapp_new_byte_buffer", "zelkapp_app_retain", "zelkapp_session_retain", "zelkapp_app_release",
    "zelkapp_session_release", "zelkapp_content_hash", "zelkapp_new_box_ffi_permissions",
    "zelkapp_wire_ZelkApp_my_id", "zelkapp_wire_ZelkApp_fingerprint", "zelkapp_wire_ZelkApp_is_host",
    "zelkapp_wire_ZelkApp_is_personal", "zelkapp_wire_ZelkApp_session_password",
    "zelkapp_wire_ZelkApp_set_session_password", "zelkapp_wire_ZelkApp_set_consent",
    "zelkapp_wire_ZelkApp_end_hosting_session", "zelkapp_wire_ZelkApp_start_pairing",
    "zelkapp_wire_ZelkApp_cancel_pairing", "zelkapp_wire_ZelkApp_active_pairing",
    "zelkapp_wire_ZelkApp_paired_devices", "zelkapp_wire_ZelkApp_unpair_device",
    "zelkapp_wire_ZelkApp_pinned_hosts", "zelkapp_wire_ZelkApp_forget_host", "zelkapp_wire_ZelkApp_connect",
    "zelkapp_wire_ZelkApp_pair", "zelkapp_wire_ZelkApp_host_send_chat", "zelkapp_wire_ZelkApp_host_send_file",
    "zelkapp_wire_ZelkApp_start_hosting", "zelkapp_wire_ZelkSession_events",
    "zelkapp_wire_ZelkSession_link_path", "zelkapp_wire_ZelkSession_permissions",
    "zelkapp_wire_ZelkSession_remote_addr", "zelkapp_wire_ZelkSession_send_pointer",
    "zelkapp_wire_ZelkSession_send_scroll", "zelkapp_wire_ZelkSession_send_key",
    "zelkapp_wire_ZelkSession_set_monitor", "zelkapp_wire_ZelkSession_set_quality",
    "zelkapp_wire_ZelkSession_reboot", "zelkapp_wire_ZelkSession_send_chat",
    "zelkapp_wire_ZelkSession_send_file", "zelkapp_wire_ZelkSession_disconnect", "zelkapp_wire_zelk_app_new",
    "zelkapp_wire_agent_request", NULL};

/* Names the library may export without failing case_exports; none is bound here. */
const char* const kOptionalExports[] = {
    "zelkapp_new_box_ffi_chat", "zelkapp_new_box_ffi_file", "zelkapp_new_box_ffi_frame",
    "zelkapp_new_box_ffi_pairing_code", "zelkapp_new_box_ffi_stats", "zelkapp_new_box_i64",
    "zelkapp_new_list_ffi_paired_device", "zelkapp_new_list_ffi_pinned_host", "zelkapp_deliver_callback_output",
    "zelkapp_dispatcher_primary", "zelkapp_dispatcher_sync", NULL};

/* ---- ports ---- */

typedef struct Message {
  /* A deep copy of a posted message, queued in arrival order from g_head to g_tail under g_mu. */
  int64_t port;
  zk_value* value;
  struct Message* next;
} Message;

typedef struct PortHook {
  int64_t port;
  PostHook hook;
  void* ctx;
} PortHook;

/* Guards every global below: the message queue, port counter, refusal count, hooks and counting
   state. */
static pthread_mutex_t g_mu = PTHREAD_MUTEX_INITIALIZER;
/* Initialized in lib_open on the monotonic clock, the clock port_next builds its deadline from. */
static pthread_cond_t g_cv;
static Message* g_head;
static Message* g_tail;
/* Ports start at 1000, so the -1 in g_counting_port never matches one from new_port. */
static int64_t g_next_port = 1000;
static int g_refused;
/* At most 16 hooks; set_post_hook ignores any more. */
static PortHook g_hooks[16];
static int g_n_hooks;
static int64_t g_counting_port = -1;
static uint64_t g_counted;

int64_t new_port(void) {
  pthread_mutex_lock(&g_mu);
  const int64_t port = g_next_port++;
  pthread_mutex_unlock(&g_mu);
  return port;
}

int posts_refused(void) {
  pthread_mutex_lock(&g_mu);
  const int n = g_refused;
  pthread_mutex_unlock(&g_mu);
  return n;
}

/* When one port has several hooks, post's loop keeps the last match, so the newest registration
   wins. */
void set_post_hook(int64_t port, PostHook hook, void* ctx) {
  pthread_mutex_lock(&g_mu);
  if (g_n_hooks < (int)(sizeof g_hooks / sizeof g_hooks[0])) g_hooks[g_n_hooks++] = (PortHook){port, hook, ctx};
  pthread_mutex_unlock(&g_mu);
}

/* Moves counting to another port and restarts its count at zero. */
void set_counting_port(int64_t port) {
  pthread_mutex_lock(&g_mu);
  g_counting_port = port;
  g_counted = 0;
  pthread_mutex_unlock(&g_mu);
}

uint64_t counted_posts(int64_t port) {
  pthread_mutex_lock(&g_mu);
  const uint64_t n = port == g_counting_port ? g_counted : 0;
  pthread_mutex_unlock(&g_mu);
  return n;
}

/* Calls release on every external byte list in the tree, recursing into lists. No node is freed
   here. */
static void release_ext(const zk_value* v) {
  if (!v) return;
  if (v->kind == ZK_EXT_BYTES && v->v.ext.release) v->v.ext.release(v->v.ext.peer);
  if (v->kind == ZK_LIST) {
    for (intptr_t i = 0; i < v->v.list.len; ++i) release_ext(v->v.list.items[i]);
  }
}

/* The function handed to the library as its post function. A null message counts as refused and
   returns false. On the counting port the message is counted and its external bytes released at
   once. Otherwise any hook runs first, then a deep copy is queued for port_next. */
static bool post(int64_t port, const zk_value* message) {
  if (!message) {
    pthread_mutex_lock(&g_mu);
    ++g_refused;
    pthread_mutex_unlock(&g_mu);
    return false;
  }
  pthread_mutex_lock(&g_mu);
  if (port == g_counting_port) {
    ++g_counted;
    pthread_mutex_unlock(&g_mu);
    /* Adopted and dropped at once: the consumer only counts. */
    release_ext(message);
    return true;
  }
  PostHook hook = NULL;
  void* ctx = NULL;
  for (int i = 0; i < g_n_hooks; ++i) {
    if (g_hooks[i].port == port) hook = g_hooks[i].hook, ctx = g_hooks[i].ctx;
  }
  pthread_mutex_unlock(&g_mu);
  /* The hook runs without g_mu, so it may call library exports, which can post again and take the
     lock. */
  if (hook) hook(port, message, ctx);

  /* value_copy keeps an external list's peer and release, so the queued copy's value_free is what
     releases those bytes. */
  Message* m = calloc(1, sizeof *m);
  m->port = port;
  m->value = value_copy(message);
  pthread_mutex_lock(&g_mu);
  if (g_tail) g_tail->next = m;
  else g_head = m;
  g_tail = m;
  /* Broadcast, since waiters may be waiting on different ports. */
  pthread_cond_broadcast(&g_cv);
  pthread_mutex_unlock(&g_mu);
  return true;
}

/* Turns the relative timeout into an absolute monotonic deadline. For example, at 5.7 s with a 0.5
   s timeout, end is 6.2, giving tv_sec 6 and tv_nsec near 200000000. It returns the oldest message
   for `port`, leaving messages for other ports queued. With a timeout of 0 it scans once and
   returns NULL. */
zk_value* port_next(int64_t port, double timeout_s) {
  struct timespec deadline;
  clock_gettime(CLOCK_MONOTONIC, &deadline);
  const double end = (double)deadline.tv_sec + (double)deadline.tv_nsec / 1e9 + timeout_s;
  deadline.tv_sec = (time_t)end;
  deadline.tv_nsec = (long)((end - (double)deadline.tv_sec) * 1e9);
  pthread_mutex_lock(&g_mu);
  for (;;) {
    Message* prev = NULL;
    for (Message* m = g_head; m; prev = m, m = m->next) {
      if (m->port != port) continue;
      if (prev) prev->next = m->next;
      else g_head = m->next;
      /* Removing the last message moves the tail back to its predecessor, or to null when the
         queue empties. */
      if (g_tail == m) g_tail = prev;
      pthread_mutex_unlock(&g_mu);
      zk_value* v = m->value;
      free(m);
      return v;
    }
    /* Any nonzero result, timeout included, ends the wait with NULL. */
    if (pthread_cond_timedwait(&g_cv, &g_mu, &deadline) != 0) {
      pthread_mutex_unlock(&g_mu);
      return NULL;
    }
  }
}

/* ---- binding ---- */

void lib_open(void) {
  pthread_condattr_t attr;
  pthread_condattr_init(&attr);
  pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
  pthread_cond_init(&g_cv, &attr);

  /* By name, as every consumer loads it: the search path finds it. */
  L.dl = dlopen("libzelk_ffi.so", RTLD_NOW | RTLD_LOCAL);
  REQUIRE(L.dl != NULL, "dlopen(libzelk_ffi.so): %s", dlerror());
  /* dlerror is cleared before each lookup, so a failure reports that symbol's own error. */
  for (size_t i = 0; i < sizeof kBindings / sizeof kBindings[0]; ++i) {
    dlerror();
    *kBindings[i].slot = dlsym(L.dl, kBindings[i].name);
    REQUIRE(*kBindings[i].slot != NULL, "%s is not exported: %s", kBindings[i].name, dlerror());
  }
  /* The check runs before the post function is stored, so the library has none yet when this call
     runs. */
  CHECK(L.init_ui_api(NULL) == 0, "zelkapp_init_ui_api(NULL) must answer 0");
  L.store_post_fn(post);
}

/* Stores the post function again, as case_shutdown does after zelkapp_shutdown. */
void lib_install_post(void) { L.store_post_fn(post); }

/* ---- values ---- */

zk_value* value_copy(const zk_value* v) {
  if (!v) return NULL;
  zk_value* c = calloc(1, sizeof *c);
  *c = *v;
  switch (v->kind) {
    case ZK_TEXT: c->v.text = xstrdup(v->v.text); break;
    case ZK_LIST:
      /* At least one slot, so items is non-null for an empty list. */
      c->v.list.items = calloc((size_t)(v->v.list.len > 0 ? v->v.list.len : 1), sizeof(zk_value*));
      for (intptr_t i = 0; i < v->v.list.len; ++i) c->v.list.items[i] = value_copy(v->v.list.items[i]);
      break;
    case ZK_BYTES:
      /* One byte for an empty list, so data is never null. */
      c->v.bytes.data = malloc((size_t)(v->v.bytes.len > 0 ? v->v.bytes.len : 1));
      if (v->v.bytes.len > 0) memcpy(c->v.bytes.data, v->v.bytes.data, (size_t)v->v.bytes.len);
      break;
    default: break; /* scalars; ZK_EXT_BYTES is adopted as it is */
  }
  return c;
}

/* Frees the way free_value does in Release mode: every external byte list is released. */
void value_free(zk_value* v) {
  if (!v) return;
  switch (v->kind) {
    case ZK_TEXT: free(v->v.text); break;
    case ZK_LIST:
      for (intptr_t i = 0; i < v->v.list.len; ++i) value_free(v->v.list.items[i]);
      free(v->v.list.items);
      break;
    case ZK_BYTES: free(v->v.bytes.data); break;
    case ZK_EXT_BYTES:
      if (v->v.ext.release) v->v.ext.release(v->v.ext.peer);
      break;
    default: break;
  }
  free(v);
}

/* Prints the tree recursively: i64 values get an L suffix, byte lists only their length, and
   unknown kinds their number. For example, [i32 0, null] prints as "[0, null]". */
static void show(const zk_value* v, char** out, size_t* len, FILE* f) {
  (void)out, (void)len;
  if (!v) {
    fputs("<missing>", f);
    return;
  }
  switch (v->kind) {
    case ZK_NULL: fputs("null", f); break;
    case ZK_BOOL: fputs(v->v.b ? "true" : "false", f); break;
    case ZK_I32: fprintf(f, "%" PRId32, v->v.i32); break;
    case ZK_I64: fprintf(f, "%" PRId64 "L", v->v.i64); break;
    case ZK_F64: fprintf(f, "%g", v->v.f64); break;
    case ZK_TEXT: fprintf(f, "\"%s\"", v->v.text); break;
    case ZK_BYTES: fprintf(f, "bytes(%jd)", (intmax_t)v->v.bytes.len); break;
    case ZK_EXT_BYTES: fprintf(f, "ext_bytes(%jd)", (intmax_t)v->v.ext.len); break;
    case ZK_LIST:
      fputc('[', f);
      for (intptr_t i = 0; i < v->v.list.len; ++i) {
        if (i) fputs(", ", f);
        show(v->v.list.items[i], out, len, f);
      }
      fputc(']', f);
      break;
    default: fprintf(f, "<kind %d>", v->kind); break;
  }
}

/* open_memstream grows the buffer as show writes, and fclose finalizes out. The caller frees the
   result. */
char* value_show(const zk_value* v) {
  char* out = NULL;
  size_t len = 0;
  FILE* f = open_memstream(&out, &len);
  show(v, &out, &len, f);
  fclose(f);
  return out;
}

/* Returns NULL for a null or non-list value or an index out of range, so chained calls yield NULL
   instead of reading outside a list. */
const zk_value* item(const zk_value* list, intptr_t i) {
  if (!list || list->kind != ZK_LIST || i < 0 || i >= list->v.list.len) return NULL;
  return list->v.list.items[i];
}

/* -1 for anything that is not a list, so comparisons against an expected length fail. */
intptr_t list_len(const zk_value* v) { return v && v->kind == ZK_LIST ? v->v.list.len : -1; }
bool is_kind(const zk_value* v, int kind) { return v && v->kind == kind; }
const char* text_of(const zk_value* v) { return v && v->kind == ZK_TEXT ? v->v.text : NULL; }

/* INT64_MIN marks a missing value or one of another kind; an i32 is widened. */
int64_t i64_of(const zk_value* v) {
  if (!v) return INT64_MIN;
  if (v->kind == ZK_I64) return v->v.i64;
  if (v->kind == ZK_I32) return v->v.i32;
  return INT64_MIN;
}

/* True only for a bool node holding true. */
bool bool_of(const zk_value* v) { return v && v->kind == ZK_BOOL && v->v.b; }

/* -1 unless the first item is an i32. */
int reply_action(const zk_value* reply) {
  const zk_value* action = item(reply, 0);
  return action && action->kind == ZK_I32 ? action->v.i32 : -1;
}

const zk_value* reply_payload(const zk_value* reply) { return item(reply, 1); }

/* On a mismatch the failure is recorded and NULL is returned; the case goes on. */
const char* ok_text(const zk_value* reply, const char* what) {
  const char* t = reply_action(reply) == 0 ? text_of(reply_payload(reply)) : NULL;
  if (!t) {
    char* shown = value_show(reply);
    CHECK(false, "%s: expected [0, text], got %s", what, shown);
    free(shown);
  }
  return t;
}

/* ---- arguments and handles ---- */

zk_byte_buffer* buf_bytes(const void* data, int32_t len) {
  /* The buffer comes from the library's own allocator. REQUIRE checks that it has exactly the
     asked length before the bytes are copied in. */
  zk_byte_buffer* b = L.new_byte_buffer(len);
  REQUIRE(b != NULL && b->len == len && b->ptr != NULL, "zelkapp_new_byte_buffer(%d) gave no usable buffer", len);
  if (len > 0) memcpy(b->ptr, data, (size_t)len);
  return b;
}

zk_byte_buffer* buf_text(const char* s) { return buf_bytes(s, (int32_t)strlen(s)); }

/* The port as signed decimal text, e.g. 1003 becomes "1003". */
zk_byte_buffer* buf_port(int64_t port) {
  char text[32];
  snprintf(text, sizeof text, "%" PRId64, port);
  return buf_text(text);
}

/* Retains once and returns the handle unchanged, for use directly as a call argument. */
uintptr_t app_ref(uintptr_t app) {
  L.app_retain(app);
  return app;
}

uintptr_t session_ref(uintptr_t session) {
  L.session_retain(session);
  return session;
}

/* Returns 0 unless the reply is [0, [i64, 64]]. The second element is compared only as a number,
   so an i32 64 also passes. */
uintptr_t handle_of(const zk_value* reply) {
  if (reply_action(reply) != 0) return 0;
  const zk_value* h = reply_payload(reply);
  if (list_len(h) != 2 || !is_kind(item(h, 0), ZK_I64) || i64_of(item(h, 1)) != 64) return 0;
  return (uintptr_t)i64_of(item(h, 0));
}

/* Copies the reply before handing the library's own tree to free_sync_result, so the caller owns
   the copy afterwards. */
zk_value* sync_reply(zk_value* reply) {
  zk_value* copy = value_copy(reply);
  L.free_sync_result(reply);
  return copy;
}

/* Ends the case when no reply arrives within timeout_s. */
zk_value* await_reply(int64_t port, double timeout_s, const char* what) {
  zk_value* reply = port_next(port, timeout_s);
  REQUIRE(reply != NULL, "%s: no reply within %.0f s", what, timeout_s);
  return reply;
}

/* Creates an application handle through the asynchronous export and waits up to 60 s. The reply is
   shown in the failure message when it holds no handle. */
uintptr_t app_new(const char* rendezvous, const char* name, const char* role, const char* data_dir, bool personal) {
  const int64_t port = new_port();
  L.zelk_app_new(port, buf_text(rendezvous), buf_text(name), buf_text(role), buf_text(data_dir), personal);
  zk_value* reply = await_reply(port, 60, "zelk_app_new");
  const uintptr_t app = handle_of(reply);
  char* shown = value_show(reply);
  REQUIRE(app != 0, "zelk_app_new(%s, %s): expected a handle result [address, 64], got %s", rendezvous, role, shown);
  free(shown);
  value_free(reply);
  return app;
}

/* ---- events ---- */

static const char* const kEventNames[] = {
    "incomingConnect", "paired", "securityAlert", "consentRequested", "authenticated", "video", "chat",
    "stats", "fileProgress", "fileDone", "fileFailed", "ended", "error",
};

/* Kinds outside the table print as "?". */
const char* event_name(int kind) {
  return kind >= 0 && kind < (int)(sizeof kEventNames / sizeof kEventNames[0]) ? kEventNames[kind] : "?";
}

const zk_value* event_of(const zk_value* reply) { return reply_action(reply) == 0 ? reply_payload(reply) : NULL; }

/* An event payload is a list of seven items headed by an i32 kind; anything else gives -1. */
int event_kind(const zk_value* reply) {
  const zk_value* ev = event_of(reply);
  if (list_len(ev) != 7 || !is_kind(item(ev, 0), ZK_I32)) return -1;
  return item(ev, 0)->v.i32;
}

/* One deadline covers all skipped events. A kind is skipped when bit `kind` of skip_mask is set;
   for example, kind 5 is skipped when the mask has the value 32 set. Kinds of -1 or 32 and above
   are never skipped. */
zk_value* await_event(int64_t sink, int kind, uint32_t skip_mask, double timeout_s) {
  const double deadline = now_seconds() + timeout_s;
  for (;;) {
    const double left = deadline - now_seconds();
    zk_value* reply = left > 0 ? port_next(sink, left) : NULL;
    REQUIRE(reply != NULL, "no %s event within %.0f s", event_name(kind), timeout_s);
    const int got = event_kind(reply);
    if (got == kind) return reply;
    if (got >= 0 && got < 32 && (skip_mask & (1u << got))) {
      value_free(reply);
      continue;
    }
    char* shown = value_show(reply);
    fail_at(__FILE__, __LINE__, "waiting for a %s event, got %s", event_name(kind), shown);
  }
}
