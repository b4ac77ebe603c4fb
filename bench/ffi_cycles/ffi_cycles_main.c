/* zelk-bench-ffi-sessions: the memory a C program that uses libzelk_ffi.so keeps
 * once its sessions have ended. It is built from the C test's own parts
 * (core/zelk-ffi/test: harness, bridge, peers) and, like that test, loads the
 * library by name with dlopen; it sets no allocator option of its own.
 *
 *   cycles N
 *       A zelk-rendezvous and a host PC in a child process (this program run
 *       as "host", with the C test's synthetic screen), both on loopback. One
 *       personal application handle pairs with the host once, then runs N
 *       sessions: connect, the first frame, disconnect, release. Prints the
 *       figures below as "name value" lines.
 *   view RENDEZVOUS HOST_ID CODE PASSWORD SESSIONS SECONDS
 *       A personal viewer of a host that some other program runs (the desktop
 *       application, say): pairs with CODE, then holds SESSIONS sessions of
 *       SECONDS each, taking every frame, one after the other.
 *   host ...
 *       The host child of "cycles" (peers.c).
 *
 * Figures of "cycles" (kB and counts of this process, from /proc/self):
 *   rss_start_kb   after the handle exists and has paired, before the first session
 *   rss_kb_at I    after I sessions (ten points along the way)
 *   rss_end_kb     after the last session, its stream ended and the handle idle 5 s
 *   arenas_*       malloc heaps (glibc's malloc_info), threads_*, fds_*
 *   host_rss_*     the host child's resident size, before and after
 *   seconds        the wall time of the N sessions
 */
#define _GNU_SOURCE
#include <dirent.h>
#include <errno.h>
#include <malloc.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "ffi_test.h"

static const char kPassword[] = "135246";
static const unsigned kIdleSeconds = 5;

/* A field of /proc/<pid>/status in kB (VmRSS) or as a count (Threads); -1 when absent. */
static long status_field(pid_t pid, const char* field) {
  char path[64];
  if (pid) snprintf(path, sizeof path, "/proc/%d/status", (int)pid);
  else snprintf(path, sizeof path, "/proc/self/status");
  FILE* f = fopen(path, "r");
  if (!f) return -1;
  char line[256];
  long value = -1;
  const size_t n = strlen(field);
  while (fgets(line, sizeof line, f)) {
    if (strncmp(line, field, n) == 0 && line[n] == ':') {
      value = strtol(line + n + 1, NULL, 10);
      break;
    }
  }
  fclose(f);
  return value;
}

static long open_fds(void) {
  DIR* d = opendir("/proc/self/fd");
  if (!d) return -1;
  long n = 0;
  for (struct dirent* e; (e = readdir(d));) n += e->d_name[0] != '.';
  closedir(d);
  return n - 1; /* the listing's own */
}

/* How many heaps (arenas) glibc's malloc keeps: the <heap nr=...> entries of malloc_info. */
static long malloc_arenas(void) {
  char* xml = NULL;
  size_t len = 0;
  FILE* f = open_memstream(&xml, &len);
  if (!f) return -1;
  malloc_info(0, f);
  fclose(f);
  long n = 0;
  for (const char* p = xml; (p = strstr(p, "<heap nr=")); ++p) ++n;
  free(xml);
  return n;
}

static void host_clear_events(Host* h) {
  for (size_t i = 0; i < h->n_events; ++i) free(h->events[i]);
  free(h->events);
  h->events = NULL;
  h->n_events = 0;
}

/* Waits for the one reply of an asynchronous call and checks it is [0, ...]. */
static void expect_ok(int64_t port, const char* what) {
  zk_value* reply = await_reply(port, 30, what);
  char* shown = value_show(reply);
  REQUIRE(reply_action(reply) == 0, "%s: %s", what, shown);
  free(shown);
  value_free(reply);
}

typedef struct Session {
  uintptr_t handle;
  int64_t sink;
} Session;

static Session session_open(uintptr_t app, const char* host_id, const char* password) {
  const int64_t port = new_port();
  L.connect(port, app_ref(app), buf_text(host_id), buf_text(password));
  zk_value* connected = await_reply(port, 60, "connect");
  Session s = {handle_of(connected), new_port()};
  char* shown = value_show(connected);
  REQUIRE(s.handle != 0, "connect: expected a handle result, got %s", shown);
  free(shown);
  value_free(connected);
  const int64_t events = new_port();
  L.events(events, session_ref(s.handle), buf_port(s.sink));
  expect_ok(events, "events");
  return s;
}

/* Frames of the session until `seconds` have passed (at least the first one); how many. */
static long session_watch(const Session* s, double seconds) {
  const double end = now_seconds() + seconds;
  long frames = 0;
  do {
    zk_value* ev = port_next(s->sink, 30);
    REQUIRE(ev != NULL, "no event within 30 s");
    REQUIRE(reply_action(ev) == 0, "the session's stream ended early");
    frames += event_kind(ev) == EV_VIDEO;
    value_free(ev);
  } while (frames == 0 || now_seconds() < end);
  return frames;
}

/* Streams of released sessions that have not ended yet. A stream ends up to a
   statistics period (2 s) after its session closed: rather than wait for each,
   the next session starts and the ended ones are collected on the way. */
static int64_t g_closing[256];
static size_t g_n_closing;

/* Takes what the closing streams hold; waits up to `timeout_s` on each for its end. */
static void collect_closing(double timeout_s) {
  size_t kept = 0;
  for (size_t i = 0; i < g_n_closing; ++i) {
    bool ended = false;
    for (zk_value* ev; !ended && (ev = port_next(g_closing[i], timeout_s));) {
      ended = reply_action(ev) == 2;
      value_free(ev);
    }
    REQUIRE(ended || timeout_s == 0, "a session stream did not end after its handle was released");
    if (!ended) g_closing[kept++] = g_closing[i];
  }
  g_n_closing = kept;
}

/* Disconnects and releases the handle; its stream ends later (collect_closing). */
static void session_close(Session* s) {
  const int64_t port = new_port();
  L.disconnect(port, session_ref(s->handle));
  expect_ok(port, "disconnect");
  L.session_release(s->handle);
  if (g_n_closing == sizeof g_closing / sizeof g_closing[0]) collect_closing(30);
  g_closing[g_n_closing++] = s->sink;
}

static uintptr_t paired_viewer(const char* rendezvous, const char* host_id, const char* code) {
  char* dir = scratch_path("viewer-data");
  const uintptr_t app = app_new(rendezvous, "Bench Viewer", "viewer", dir, true);
  free(dir);
  const int64_t port = new_port();
  L.pair(port, app_ref(app), buf_text(host_id), buf_text(code), buf_text("Bench host"));
  expect_ok(port, "pair");
  return app;
}

static void print_process(const char* when) {
  printf("rss_%s_kb %ld\n", when, status_field(0, "VmRSS"));
  printf("threads_%s %ld\n", when, status_field(0, "Threads"));
  printf("fds_%s %ld\n", when, open_fds());
  printf("arenas_%s %ld\n", when, malloc_arenas());
  fflush(stdout);
}

static int cycles_main(long n) {
  /* A session a few tens of milliseconds long: more connect requests than a server lets one device make. */
  static const char* const kUnlimited[] = {"--device-connects", "1000000/1", "--target-connects", "1000000/1", NULL};
  rendezvous_options(kUnlimited);
  Rendezvous rv;
  rendezvous_start(&rv, false);
  Host h;
  char* dir = scratch_path("host");
  host_start(&h, rv.address, dir, true, kPassword);
  free(dir);
  host_send(&h, "pair");
  char* code = host_expect(&h, "code ", 10);
  const uintptr_t app = paired_viewer(rv.address, h.id, code);
  free(code);
  free(host_expect_event(&h, "paired ", 10));
  host_clear_events(&h);

  print_process("start");
  printf("host_rss_start_kb %ld\n", status_field(h.pid, "VmRSS"));
  printf("host_threads_start %ld\n", status_field(h.pid, "Threads"));
  const double t0 = now_seconds();
  for (long i = 1; i <= n; ++i) {
    Session s = session_open(app, h.id, kPassword);
    session_watch(&s, 0);
    session_close(&s);
    free(host_expect_event(&h, "ended ", 30));
    host_clear_events(&h);
    collect_closing(0);
    if (i % (n >= 10 ? n / 10 : 1) == 0) {
      printf("rss_kb_at %ld %ld\n", i, status_field(0, "VmRSS"));
      fflush(stdout);
    }
  }
  collect_closing(30);
  printf("seconds %.1f\n", now_seconds() - t0);
  /* Idle a while, as a program between sessions is: what the library does once they ended counts. */
  sleep(kIdleSeconds);
  print_process("end");
  printf("host_rss_end_kb %ld\n", status_field(h.pid, "VmRSS"));
  printf("host_threads_end %ld\n", status_field(h.pid, "Threads"));
  printf("cycles %ld\n", n);
  fflush(stdout);

  L.app_release(app);
  host_stop(&h);
  rendezvous_stop(&rv);
  return g_failures ? 1 : 0;
}

static int view_main(char** argv) {
  const char* rendezvous = argv[2];
  const char* host_id = argv[3];
  const char* code = argv[4];
  const char* password = argv[5];
  const long sessions = strtol(argv[6], NULL, 10);
  const double seconds = strtod(argv[7], NULL);
  const uintptr_t app = paired_viewer(rendezvous, host_id, code);
  for (long i = 1; i <= sessions; ++i) {
    Session s = session_open(app, host_id, password);
    const long frames = session_watch(&s, seconds);
    session_close(&s);
    collect_closing(30);
    printf("session %ld frames %ld\n", i, frames);
    fflush(stdout);
  }
  L.app_release(app);
  return g_failures ? 1 : 0;
}

int main(int argc, char** argv) {
  if (argc >= 2 && strcmp(argv[1], "host") == 0) return host_main(argc, argv);
  const bool cycles = argc == 3 && strcmp(argv[1], "cycles") == 0;
  const bool view = argc == 8 && strcmp(argv[1], "view") == 0;
  if (!cycles && !view) {
    fprintf(stderr, "usage: %s cycles N | view RENDEZVOUS HOST_ID CODE PASSWORD SESSIONS SECONDS\n", argv[0]);
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);
  setenv("ZELK_RENDEZVOUS_BIN", ZELK_RENDEZVOUS_BIN, 0);
  char* home = scratch_path("viewer-home");
  REQUIRE(mkdir(home, 0700) == 0, "mkdir %s: %s", home, strerror(errno));
  setenv("HOME", home, 1);
  unsetenv("XDG_DATA_HOME");
  unsetenv("XDG_STATE_HOME");
  REQUIRE(chdir(scratch_dir()) == 0, "chdir: %s", strerror(errno));
  free(home);

  lib_open();
  const int code = cycles ? cycles_main(strtol(argv[2], NULL, 10)) : view_main(argv);
  L.shutdown();
  return code;
}
