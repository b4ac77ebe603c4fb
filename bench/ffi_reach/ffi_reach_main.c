/* zelk-bench-ffi-reach: how soon a host PC takes a viewer again after viewers
 * went away, each way they go. Built from the C test's parts (core/zelk-ffi/test:
 * harness, bridge, peers); every party is a process of its own that loads
 * libzelk_ffi.so by name, so LD_LIBRARY_PATH picks the library of another build,
 * and ZELK_RENDEZVOUS_BIN the server. A zelk-rendezvous with its relay and a
 * host PC (not personal, a fixed session password) run on loopback; viewers are
 * children of this program run as "viewer", each with a HOME and data folder of
 * its own, so each is a device of its own. The person at the host declines the
 * devices named "Departed ..." and lets every other viewer in.
 *
 *   departed [N]   N devices (8) ask to connect at once and are killed 4.8 s
 *                  after they started (a crashed or abandoned viewer); right
 *                  after, another device connects once.
 *                  present_ok, present_seconds, present_reply
 *   killed         a viewer in session is killed; a fresh device tries at once and
 *                  every 3 s after (one connect each, up to 60 s), until one is in
 *                  or 120 s pass.
 *                  attempt K START_S END_S RESULT..., got_in, first_success_seconds
 *   viewer_quits   a viewer in session calls zelkapp_shutdown 0.3 s in; another
 *                  device connects right after, again 1 s after each refusal.
 *                  shutdown_seconds, host_ended_seconds, next_in_seconds, next_tries
 *   host_quits     the host releases its app and shuts the library down 0.3 s
 *                  into a session.
 *                  viewer_ended_seconds, viewer_ended_by, host_exit_seconds
 *
 * Figures go to stdout as "name value" lines, seconds as decimals, and at the
 * end the host's events as "host_event T TEXT", T counted from the scenario's
 * moment (the departed devices' start, the kill, the shutdown call, the quit).
 * stderr logs every party's lines as they come. A refused viewer is a figure,
 * not a failure: the program exits 0 whenever the scenario ran.
 *
 * A viewer child takes commands on stdin ("connect", "shutdown") and answers
 * with lines stamped with CLOCK_MONOTONIC, which all processes share:
 *   ready T | connected T_CALL T_REPLY | refused T_CALL T_REPLY TEXT |
 *   event T KIND [TEXT] | shutdown T_CALL T_RETURN
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "ffi_test.h"

extern char** environ;

static const char kPassword[] = "135246";
static const char kDeparted[] = "Departed";

/* ---- a viewer, child side ---- */

/* A reply's text on one line: its payload's text, or the whole tree shown. */
static char* reply_line(const zk_value* reply) {
  const char* text = text_of(reply_payload(reply));
  char* out = text ? xstrdup(text) : value_show(reply);
  for (char* c = out; *c; ++c) {
    if (*c == '\n' || *c == '\r') *c = ' ';
  }
  return out;
}

/* The session's events, stamped: the first frame once, statistics never. */
static void* say_events(void* arg) {
  const int64_t sink = (int64_t)(intptr_t)arg;
  bool framed = false;
  for (;;) {
    zk_value* ev = port_next(sink, 3600);
    if (!ev) continue;
    const double t = now_seconds();
    const int kind = event_kind(ev);
    if (reply_action(ev) == 2) {
      say("event %.6f end", t);
      value_free(ev);
      return NULL;
    }
    if (kind == EV_VIDEO && !framed) say("event %.6f video", t), framed = true;
    else if (kind != EV_VIDEO && kind != EV_STATS) {
      const char* text = text_of(item(event_of(ev), 1));
      say("event %.6f %s %s", t, event_name(kind), text ? text : "");
    }
    value_free(ev);
  }
}

static void viewer_connect(uintptr_t app, const char* host_id, const char* password) {
  const int64_t port = new_port();
  const double call = now_seconds();
  L.connect(port, app_ref(app), buf_text(host_id), buf_text(password));
  zk_value* reply = port_next(port, 3600);
  const double back = now_seconds();
  const uintptr_t session = handle_of(reply);
  if (!session) {
    char* text = reply ? reply_line(reply) : xstrdup("no reply");
    say("refused %.6f %.6f %s", call, back, text);
    free(text);
    value_free(reply);
    return;
  }
  value_free(reply);
  say("connected %.6f %.6f", call, back);
  /* The session handle stays held: the viewer is in session until it goes away. */
  const int64_t sink = new_port();
  const int64_t events = new_port();
  L.events(events, session_ref(session), buf_port(sink));
  zk_value* taken = await_reply(events, 30, "events");
  REQUIRE(reply_action(taken) == 0, "events: the session's stream was not given");
  value_free(taken);
  pthread_t printer;
  pthread_create(&printer, NULL, say_events, (void*)(intptr_t)sink);
  pthread_detach(printer);
}

/* viewer RENDEZVOUS HOST_ID PASSWORD NAME DIR */
static int viewer_main(int argc, char** argv) {
  if (argc != 7) {
    fprintf(stderr, "usage: %s viewer RENDEZVOUS HOST_ID PASSWORD NAME DIR\n", argv[0]);
    return 2;
  }
  const char *rendezvous = argv[2], *host_id = argv[3], *password = argv[4], *name = argv[5], *dir = argv[6];
  REQUIRE(chdir(dir) == 0, "chdir %s: %s", dir, strerror(errno));
  signal(SIGPIPE, SIG_IGN);
  lib_open();
  char* data = xasprintf("%s/data", dir);
  const uintptr_t app = app_new(rendezvous, name, "viewer", data, false);
  free(data);
  say("ready %.6f", now_seconds());
  char line[256];
  LineReader in = {.fd = STDIN_FILENO};
  while (read_line(&in, line, sizeof line, 3600)) {
    if (strcmp(line, "connect") == 0) {
      viewer_connect(app, host_id, password);
    } else if (strcmp(line, "shutdown") == 0) {
      /* As an application quits: its handles still held, the library shut down, the process gone. */
      const double call = now_seconds();
      L.shutdown();
      say("shutdown %.6f %.6f", call, now_seconds());
      _exit(0);
    }
  }
  _exit(0);
}

/* ---- the parties, parent side ---- */

typedef struct Viewer {
  pid_t pid;
  int to_child;
  LineReader from_child;
  char name[64];
  bool gone; /* its output ended, or it was killed */
} Viewer;

static Rendezvous g_rv;
static Host g_host;
static bool g_host_gone;
static double g_log_origin; /* when the parties started: the log's times count from here */
static double g_origin; /* the scenario's moment (its start, the kill, the quit): host events count from here */

enum { kMaxViewers = 48 };
static Viewer* g_viewers[kMaxViewers];
static int g_n_viewers;

/* Every host event after the start, kept to look up when a kind arrived. */
typedef struct HostEvent {
  double t;
  char* text;
} HostEvent;
static HostEvent* g_events;
static size_t g_n_events;

static Viewer* viewer_start(const char* name) {
  REQUIRE(g_n_viewers < kMaxViewers, "too many viewers at once");
  Viewer* v = calloc(1, sizeof *v);
  snprintf(v->name, sizeof v->name, "%s", name);
  char* dir = scratch_path(name);
  for (char* c = dir + strlen(scratch_dir()) + 1; *c; ++c) {
    if (*c == ' ') *c = '-';
  }
  REQUIRE(mkdir(dir, 0700) == 0, "mkdir %s: %s", dir, strerror(errno));

  size_t n_env = 0;
  for (char** e = environ; *e; ++e) ++n_env;
  char** envp = calloc(n_env + 2, sizeof(char*));
  size_t k = 0;
  for (char** e = environ; *e; ++e) {
    if (!starts_with(*e, "HOME=") && !starts_with(*e, "XDG_DATA_HOME=") && !starts_with(*e, "XDG_STATE_HOME=")) {
      envp[k++] = *e;
    }
  }
  char* home = xasprintf("HOME=%s", dir);
  envp[k++] = home;
  envp[k] = NULL;
  char* argv[] = {"/proc/self/exe", "viewer", g_rv.address, g_host.id, (char*)kPassword, v->name, dir, NULL};
  char* log = xasprintf("%s/stderr.log", dir);

  int to_child = -1, from_child = -1;
  const pid_t pid = spawn_child(argv, envp, &to_child, &from_child, log);
  v->pid = pid;
  v->to_child = to_child;
  v->from_child.fd = from_child;
  free(log);
  free(home);
  free(envp);
  free(dir);
  g_viewers[g_n_viewers++] = v;
  return v;
}

static void viewer_send(Viewer* v, const char* command) {
  char line[64];
  const int n = snprintf(line, sizeof line, "%s\n", command);
  if (!v->gone && write(v->to_child, line, (size_t)n) != n) fprintf(stderr, "%s: cannot send %s\n", v->name, command);
}

/* Kills the viewer at once (as a crash would) and forgets it. */
static void viewer_kill(Viewer* v) {
  if (v->pid > 0) {
    kill(v->pid, SIGKILL);
    wait_exit(v->pid, 5);
    v->pid = 0;
  }
  v->gone = true;
  close(v->to_child);
  close(v->from_child.fd);
  for (int i = 0; i < g_n_viewers; ++i) {
    if (g_viewers[i] == v) g_viewers[i] = g_viewers[--g_n_viewers];
  }
  free(v);
}

/* What the person at the host does: declines the departed devices, lets everyone else in. */
static void host_line(const char* line) {
  const double t = now_seconds();
  if (!starts_with(line, "event ")) {
    fprintf(stderr, "[%.3f] host: %s\n", t - g_log_origin, line);
    return;
  }
  const char* ev = line + 6;
  if (starts_with(ev, "video") || starts_with(ev, "stats")) return;
  fprintf(stderr, "[%.3f] host: %s\n", t - g_log_origin, line);
  g_events = realloc(g_events, (g_n_events + 1) * sizeof *g_events);
  g_events[g_n_events++] = (HostEvent){t, xstrdup(ev)};
  if (starts_with(ev, "consentRequested ")) {
    host_send(&g_host, starts_with(ev + strlen("consentRequested "), kDeparted) ? "consent 0" : "consent 1");
  }
}

/* The time of the first host event of `kind` at or after `since`; 0 when none came. */
static double host_event_at(const char* kind, double since) {
  for (size_t i = 0; i < g_n_events; ++i) {
    if (g_events[i].t >= since && starts_with(g_events[i].text, kind)) return g_events[i].t;
  }
  return 0;
}

/* The next line of a viewer until `deadline`, the host's handled on the way; NULL at the
   deadline. A viewer whose output ended gives the line "gone" once. */
static Viewer* next_viewer_line(double deadline, char* line, size_t cap) {
  for (;;) {
    while (!g_host_gone && take_line(&g_host.from_child, line, cap)) host_line(line);
    for (int i = 0; i < g_n_viewers; ++i) {
      Viewer* v = g_viewers[i];
      if (!v->gone && take_line(&v->from_child, line, cap)) {
        fprintf(stderr, "[%.3f] %s: %s\n", now_seconds() - g_log_origin, v->name, line);
        return v;
      }
    }
    const double left = deadline - now_seconds();
    if (left <= 0) return NULL;
    struct pollfd fds[kMaxViewers + 1];
    LineReader* readers[kMaxViewers + 1];
    Viewer* owners[kMaxViewers + 1];
    int n = 0;
    if (!g_host_gone) fds[n] = (struct pollfd){g_host.from_child.fd, POLLIN, 0}, readers[n] = &g_host.from_child,
                      owners[n++] = NULL;
    for (int i = 0; i < g_n_viewers; ++i) {
      if (!g_viewers[i]->gone) {
        fds[n] = (struct pollfd){g_viewers[i]->from_child.fd, POLLIN, 0};
        readers[n] = &g_viewers[i]->from_child;
        owners[n++] = g_viewers[i];
      }
    }
    const int ready = poll(fds, (nfds_t)n, (int)(left * 1000) + 1);
    if (ready <= 0) continue;
    for (int i = 0; i < n; ++i) {
      if (!fds[i].revents) continue;
      LineReader* r = readers[i];
      const ssize_t got = read(r->fd, r->buf + r->len, sizeof r->buf - r->len);
      if (got > 0) {
        r->len += (size_t)got;
      } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        if (!owners[i]) {
          g_host_gone = true;
          continue;
        }
        owners[i]->gone = true;
        snprintf(line, cap, "gone");
        return owners[i];
      }
    }
  }
}

/* Handles lines until `deadline`, keeping none but the host's. */
static void idle_until(double deadline) {
  char line[1024];
  while (next_viewer_line(deadline, line, sizeof line)) {
  }
}

/* Waits for a line of `v` starting with `prefix` (other viewers' lines are dropped); its rest,
   or NULL when the deadline passed or the viewer went. */
static char* expect_from(Viewer* v, const char* prefix, double deadline) {
  static char line[1024];
  for (Viewer* from; (from = next_viewer_line(deadline, line, sizeof line));) {
    if (from != v) continue;
    if (starts_with(line, prefix)) return line + strlen(prefix);
    if (strcmp(line, "gone") == 0) return NULL;
  }
  return NULL;
}

static void world_start(void) {
  rendezvous_start(&g_rv, true);
  char* dir = scratch_path("host");
  host_start(&g_host, g_rv.address, dir, false, kPassword);
  free(dir);
  g_log_origin = g_origin = now_seconds();
}

/* Prints the host's events, then ends every party. */
static void world_stop(void) {
  for (size_t i = 0; i < g_n_events; ++i) printf("host_event %.3f %s\n", g_events[i].t - g_origin, g_events[i].text);
  fflush(stdout);
  while (g_n_viewers) viewer_kill(g_viewers[0]);
  host_kill(&g_host);
  rendezvous_stop(&g_rv);
}

static Viewer* ready_viewer(const char* name) {
  Viewer* v = viewer_start(name);
  REQUIRE(expect_from(v, "ready ", now_seconds() + 60), "%s did not start (see its stderr.log)", name);
  return v;
}

/* A connect's answer: in, refused with a text, or none by the deadline. */
typedef struct Outcome {
  enum { NO_REPLY, IN, REFUSED } result;
  double call, reply;
  char text[512];
} Outcome;

static Outcome parse_outcome(const char* line) {
  Outcome o = {.result = NO_REPLY};
  int used = 0;
  if (sscanf(line, "connected %lf %lf", &o.call, &o.reply) == 2) {
    o.result = IN;
  } else if (sscanf(line, "refused %lf %lf %n", &o.call, &o.reply, &used) == 2) {
    o.result = REFUSED;
    snprintf(o.text, sizeof o.text, "%s", line + used);
  }
  return o;
}

static Outcome await_outcome(Viewer* v, double deadline) {
  static char line[1024];
  for (Viewer* from; (from = next_viewer_line(deadline, line, sizeof line));) {
    if (from != v) continue;
    if (strcmp(line, "gone") == 0) break;
    Outcome o = parse_outcome(line);
    if (o.result != NO_REPLY) return o;
  }
  return (Outcome){.result = NO_REPLY};
}

static double earliest(double a, double b) { return a < b ? a : b; }

/* Handles lines until the host has told of an event of `kind` at or after `since`, or the
   deadline; its time, 0 when none came. */
static double await_host_event(const char* kind, double since, double deadline) {
  double at = 0;
  while (!(at = host_event_at(kind, since)) && now_seconds() < deadline) {
    idle_until(earliest(now_seconds() + 0.05, deadline));
  }
  return at;
}

/* A viewer in session: connected, its first frame seen; the time of its connect reply. */
static double in_session(Viewer* v) {
  viewer_send(v, "connect");
  const Outcome o = await_outcome(v, now_seconds() + 60);
  REQUIRE(o.result == IN, "%s could not connect: %s", v->name, o.result == REFUSED ? o.text : "no reply");
  const double deadline = now_seconds() + 30;
  for (const char* ev; (ev = expect_from(v, "event ", deadline));) {
    if (strstr(ev, " video")) return o.reply;
  }
  fail_at(__FILE__, __LINE__, "%s saw no frame within 30 s", v->name);
}

/* ---- the scenarios ---- */

static void departed(long n) {
  enum { kMaxDeparted = 40 };
  REQUIRE(n >= 0 && n <= kMaxDeparted, "departed: at most %d devices", kMaxDeparted);
  world_start();
  Viewer* present = ready_viewer("Present viewer");

  g_origin = now_seconds();
  Viewer* gone[kMaxDeparted];
  double kill_at[kMaxDeparted];
  for (long i = 0; i < n; ++i) {
    char name[32];
    snprintf(name, sizeof name, "%s viewer %ld", kDeparted, i + 1);
    gone[i] = viewer_start(name);
    kill_at[i] = now_seconds() + 4.8;
    viewer_send(gone[i], "connect");
  }
  for (long i = 0; i < n; ++i) {
    idle_until(kill_at[i]);
    viewer_kill(gone[i]);
  }
  printf("departed %ld\n", n);
  printf("killed_at_seconds %.3f\n", now_seconds() - g_origin);
  fflush(stdout);

  viewer_send(present, "connect");
  const Outcome o = await_outcome(present, now_seconds() + 120);
  printf("present_ok %d\n", o.result == IN);
  if (o.result != NO_REPLY) {
    printf("present_start_seconds %.3f\n", o.call - g_origin);
    printf("present_seconds %.3f\n", o.reply - o.call);
  }
  printf("present_reply %s\n", o.result == IN ? "in" : o.result == REFUSED ? o.text : "none within 120 s");
  fflush(stdout);
  world_stop();
}

static void killed(void) {
  enum { kMaxAttempts = 40 };
  world_start();
  Viewer* first = ready_viewer("Viewer in session");
  in_session(first);
  viewer_kill(first);
  const double killed_at = g_origin = now_seconds();
  const double end = killed_at + 120;

  /* Each attempt: its viewer while it runs, when its connect was called (its start until
     then) and answered (or given up), and how it went. */
  Viewer* tries[kMaxAttempts] = {0};
  double from_t[kMaxAttempts], to_t[kMaxAttempts];
  char* result[kMaxAttempts];
  int n = 0;
  double in_at = 0;
  char line[1024];
  while (!in_at && now_seconds() < end) {
    if (n < kMaxAttempts && now_seconds() >= killed_at + 3.0 * n) {
      char name[32];
      snprintf(name, sizeof name, "Viewer %d", n + 1);
      tries[n] = viewer_start(name);
      from_t[n] = now_seconds();
      result[n] = NULL;
      viewer_send(tries[n], "connect");
      ++n;
    }
    for (int i = 0; i < n; ++i) {
      if (tries[i] && now_seconds() > from_t[i] + 60) {
        to_t[i] = now_seconds();
        result[i] = xstrdup("none within 60 s");
        viewer_kill(tries[i]);
        tries[i] = NULL;
      }
    }
    Viewer* from = next_viewer_line(earliest(killed_at + 3.0 * n, end), line, sizeof line);
    for (int i = 0; from && i < n; ++i) {
      if (tries[i] != from) continue;
      const Outcome o = parse_outcome(line);
      if (o.result == NO_REPLY && strcmp(line, "gone") != 0) break;
      if (o.result == NO_REPLY) {
        to_t[i] = now_seconds();
        result[i] = xstrdup("gone");
      } else {
        from_t[i] = o.call;
        to_t[i] = o.reply;
        result[i] = xstrdup(o.result == IN ? "in" : o.text);
        if (o.result == IN) in_at = o.reply;
      }
      viewer_kill(tries[i]);
      tries[i] = NULL;
    }
  }
  for (int i = 0; i < n; ++i) {
    if (tries[i]) {
      to_t[i] = now_seconds();
      result[i] = xstrdup(in_at ? "none yet" : "none within 120 s");
      viewer_kill(tries[i]);
    }
    printf("attempt %d %.3f %.3f %s\n", i + 1, from_t[i] - killed_at, to_t[i] - killed_at, result[i]);
    free(result[i]);
  }
  printf("attempts %d\n", n);
  printf("got_in %d\n", in_at > 0);
  if (in_at > 0) printf("first_success_seconds %.3f\n", in_at - killed_at);
  fflush(stdout);
  world_stop();
}

static void viewer_quits(void) {
  world_start();
  Viewer* leaving = ready_viewer("Viewer leaving");
  Viewer* next = ready_viewer("Viewer next");
  idle_until(in_session(leaving) + 0.3);
  viewer_send(leaving, "shutdown");
  const char* done = expect_from(leaving, "shutdown ", now_seconds() + 120);
  double call = 0, back = 0;
  REQUIRE(done && sscanf(done, "%lf %lf", &call, &back) == 2, "the leaving viewer's shutdown did not return in 120 s");
  g_origin = call;
  printf("shutdown_seconds %.3f\n", back - call);
  fflush(stdout);

  /* Another device, as soon as the first is gone; again a second after each refusal. */
  const double give_up = call + 90;
  int tries = 0;
  Outcome o = {.result = NO_REPLY};
  while (now_seconds() < give_up) {
    ++tries;
    viewer_send(next, "connect");
    o = await_outcome(next, give_up);
    if (o.result != REFUSED) break;
    printf("next_refused %.3f %s\n", o.reply - call, o.text);
    fflush(stdout);
    idle_until(earliest(o.reply + 1, give_up));
  }
  /* The host may tell of the first session's end only after the next viewer is in. */
  const double ended = await_host_event("ended", call, call + 120);
  printf("host_ended %d\n", ended > 0);
  if (ended > 0) printf("host_ended_seconds %.3f\n", ended - call);
  printf("next_tries %d\n", tries);
  printf("next_in %d\n", o.result == IN);
  if (o.result == IN) printf("next_in_seconds %.3f\n", o.reply - call);
  fflush(stdout);
  world_stop();
}

static void host_quits(void) {
  world_start();
  Viewer* v = ready_viewer("Viewer");
  idle_until(in_session(v) + 0.3);
  const double quit = g_origin = now_seconds();
  host_send(&g_host, "quit");

  double ended = 0, host_exit = 0;
  char reason[512] = "";
  char line[1024];
  while ((!ended || !host_exit) && now_seconds() < quit + 120) {
    Viewer* from = next_viewer_line(now_seconds() + 0.05, line, sizeof line);
    double t = 0;
    int used = 0;
    if (from == v && !ended && sscanf(line, "event %lf %n", &t, &used) == 1 && used > 0 &&
        (starts_with(line + used, "ended") || strcmp(line + used, "end") == 0)) {
      ended = t;
      snprintf(reason, sizeof reason, "%s", line + used);
    }
    if (!host_exit && waitpid(g_host.pid, NULL, WNOHANG) == g_host.pid) {
      host_exit = now_seconds();
      untrack_child(g_host.pid);
      g_host.pid = 0;
    }
  }
  printf("viewer_ended %d\n", ended > 0);
  if (ended > 0) printf("viewer_ended_seconds %.3f\nviewer_ended_by %s\n", ended - quit, reason);
  if (host_exit > 0) printf("host_exit_seconds %.3f\n", host_exit - quit);
  fflush(stdout);
  world_stop();
}

int main(int argc, char** argv) {
  if (argc >= 2 && strcmp(argv[1], "host") == 0) return host_main(argc, argv);
  if (argc >= 2 && strcmp(argv[1], "viewer") == 0) return viewer_main(argc, argv);
  const char* mode = argc >= 2 ? argv[1] : "";
  const bool known = (strcmp(mode, "departed") == 0 && argc <= 3) ||
                     ((strcmp(mode, "killed") == 0 || strcmp(mode, "viewer_quits") == 0 ||
                       strcmp(mode, "host_quits") == 0) && argc == 2);
  if (!known) {
    fprintf(stderr, "usage: %s departed [N] | killed | viewer_quits | host_quits\n", argv[0]);
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);
  setenv("ZELK_RENDEZVOUS_BIN", ZELK_RENDEZVOUS_BIN, 0);
  REQUIRE(chdir(scratch_dir()) == 0, "chdir: %s", strerror(errno));

  if (strcmp(mode, "departed") == 0) departed(argc == 3 ? strtol(argv[2], NULL, 10) : 8);
  else if (strcmp(mode, "killed") == 0) killed();
  else if (strcmp(mode, "viewer_quits") == 0) viewer_quits();
  else host_quits();
  return 0;
}
