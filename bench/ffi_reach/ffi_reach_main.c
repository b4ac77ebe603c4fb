/* zelk-bench-ffi-reach: how soon a host PC takes a viewer again after viewers
 * went away, each way they go, and whether a viewer who is there gets in while
 * others knock, linger or flood. Built from the C test's parts (core/zelk-ffi/
 * test: harness, bridge, peers); every party is a process of its own that loads
 * libzelk_ffi.so by name, so LD_LIBRARY_PATH picks the library of another build,
 * and ZELK_RENDEZVOUS_BIN the server. Only the C ABI is used, so the program
 * measures older builds' libraries too. A zelk-rendezvous with its relay and a
 * host PC (not personal unless the scenario says so, a fixed session password)
 * run on loopback; viewers are children of this program run as "viewer", each
 * with a HOME and data folder of its own, so each is a device of its own. The
 * person at the host declines the devices named "Departed ..." and lets every
 * other viewer in.
 *
 *   departed [N] [--kill-after S] [--wrong-password] [--relay] [--delay-ms D [--jitter-ms J]]
 *            [--relay-path-only] [--present-after P]
 *                  N devices (8) ask to connect at once and are killed S s (4.8)
 *                  after they started (a crashed or abandoned viewer); with
 *                  --wrong-password they ask with a wrong password instead of
 *                  being declined; right after (or P s after they started),
 *                  another device connects once.
 *                  --delay-ms puts a round trip between every party and the
 *                  server: every datagram to and from the rendezvous server,
 *                  and to and from its relay, is held D ms each way plus up to
 *                  J ms (D/10) more, by a zelk-bench-delay-path in front of
 *                  each (the relay hints name the relay's), and every party
 *                  takes the path for one of 1500-byte frames
 *                  (ZELK_LINK_MTU). --relay-path-only leaves the rendezvous
 *                  server out: only the relay is a round trip away. With D 0
 *                  (the default) nothing is in between.
 *                  present_ok, present_seconds, present_reply; with a delay
 *                  also delay_ms, jitter_ms
 *   killed [--window S]
 *                  a viewer in session is killed; a fresh device tries at once and
 *                  every 3 s after (one connect each). Without --window until one
 *                  is in or 120 s pass. With it, new devices keep coming for S s
 *                  after the kill and every one is awaited; each that gets in
 *                  disconnects 1 s later so the next can be served.
 *                  attempt K START_S END_S RESULT..., got_in, first_success_seconds;
 *                  with --window also ended_seconds (the dead session's Ended),
 *                  in_count, turned_away, first_in_after_ended_seconds,
 *                  in_after_ended K SECONDS
 *   viewer_quits [--load K]
 *                  a viewer in session calls zelkapp_shutdown 0.3 s in; another
 *                  device connects right after, again 1 s after each refusal.
 *                  --load starts K busy-looping processes per core for the run.
 *                  shutdown_seconds, host_ended_seconds, next_in_seconds, next_tries
 *   host_quits     the host releases its app and shuts the library down 0.3 s
 *                  into a session.
 *                  viewer_ended_seconds, viewer_ended_by, host_exit_seconds
 *   interloper [--delay-ms D]
 *                  a personal host; a paired viewer connects, and D ms (0) later
 *                  a device that is not paired connects too, as any device does.
 *                  The paired viewer, once in, leaves 0.5 s later; the other
 *                  device's answer is awaited 30 s more.
 *                  paired_ok, paired_seconds, paired_reply, unpaired_reply
 *   wrongpw3       three devices ask at once with a wrong password; how long the
 *                  host goes on with each attempt after its viewer had its answer.
 *                  reply_K, host_end_K, lag_K (K in the order the viewers were
 *                  answered), lag_max
 *   relayback [--no-rearm]
 *                  everyone through the relay, whose hints name a forwarder in
 *                  this program. A viewer is in session; viewer A asks meanwhile,
 *                  so its request waits in line, and the forwarder holds A's
 *                  relay traffic. When that session ends the host takes A's
 *                  request, dials its relay hint and waits there for A; 0.5 s
 *                  later the host re-arms hosting (start_hosting again), which
 *                  gives the request back to the line; 0.5 s after, A's traffic
 *                  goes on. --no-rearm: the same without the re-arm.
 *                  ok, seconds (A's connect), release_to_reply_seconds, reply
 *   flood NETS [--relay] [--devices D] [--period S] [--present-at S[,S...]] [--silent-legs]
 *                  NETS networks (127.0.5.1, 127.0.6.1, ...) of D devices (10)
 *                  each ask the server for the host every S s (2) and never
 *                  dial (zelk-bench-reach-flood: a bare rendezvous client);
 *                  S s (15) in, a viewer on 127.0.0.1 connects once.
 *                  present_ok, present_seconds, present_reply, flood_requests,
 *                  flood_ok, flood_refused, host_knocks
 *                  With several times (up to 8) the viewer connects at each
 *                  (not before its attempt before is done), and once in leaves
 *                  1 s later: present_K_ok, present_K_start_seconds,
 *                  present_K_seconds, present_K_reply (K from 1), present_in_count.
 *                  --silent-legs: every flooding device dials the relay of each
 *                  answer that names one, from its own network's address, and
 *                  then keeps that leg open without a word until the relay
 *                  closes it: flood_legs_opened, flood_legs_refused_busy,
 *                  flood_legs_closed, flood_legs_failed
 *   present [N] [--relay] [--stay S]
 *                  N devices (6, at most 40), all started and ready, are told
 *                  to connect at the same moment; each is awaited 120 s from
 *                  its call, and each that gets in stays S s (1) and then
 *                  disconnects, so that the host can take the next.
 *                  viewer K START_S END_S RESULT (from that moment; "in", the
 *                  refusal or "none"), in_count, refused_count, no_reply_count,
 *                  last_in_seconds, first_refused_seconds
 *   door [--strangers N]
 *                  a personal host; paired viewer A is in session and paired
 *                  viewer B connects meanwhile, so B waits at the host's door;
 *                  2 s later N devices (32, at most 40) that are not paired
 *                  connect once each, 0.2 s apart (all on 127.0.0.1, which the
 *                  server allows 30 requests for one PC at once and 1 a second
 *                  more). A leaves 5 s after the last of them started. B is
 *                  awaited 120 s from its call, the others 60 s more (past B's
 *                  answer or A's leaving, the later).
 *                  b_ok, b_seconds, b_reply, a_left_seconds, strangers,
 *                  strangers_answered, strangers_answered_while_a_in,
 *                  strangers_not_paired, strangers_refused_by_server (too many
 *                  requests), strangers_other, strangers_median_answer_seconds,
 *                  stranger K START_S END_S RESULT (times from B's call)
 *
 * Figures go to stdout as "name value" lines, seconds as decimals, and at the
 * end the host's events as "host_event T TEXT", T counted from the scenario's
 * moment (the departed devices' start, the kill, the shutdown call, the quit,
 * the common connect, B's call).
 * stderr logs every party's lines as they come. A refused viewer is a figure,
 * not a failure: the program exits 0 whenever the scenario ran.
 *
 * A viewer child takes commands on stdin ("connect", "disconnect", "pair CODE",
 * "shutdown") and answers with lines stamped with CLOCK_MONOTONIC, which all
 * processes share:
 *   ready T | connected T_CALL T_REPLY | refused T_CALL T_REPLY TEXT |
 *   event T KIND [TEXT] | shutdown T_CALL T_RETURN | disconnected T_CALL T_REPLY |
 *   paired T_CALL T_REPLY | pair_failed T_CALL T_REPLY TEXT
 * The host child (this program run as "host") is the C test's host; its
 * "rearm" starts hosting again on the same app, as an application that
 * re-arms hosting does ("rearmed T_CALL T_REPLY OK").
 */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "ffi_test.h"

#ifndef ZELK_REACH_FLOOD_BIN
#define ZELK_REACH_FLOOD_BIN "zelk-bench-reach-flood"
#endif
#ifndef ZELK_REACH_DELAY_PATH_BIN
#define ZELK_REACH_DELAY_PATH_BIN "zelk-bench-delay-path"
#endif

extern char** environ;

static const char kPassword[] = "135246";
static const char kWrongPassword[] = "975312";
static const char kDeparted[] = "Departed";

/* A reply's text on one line: its payload's text, or the whole tree shown. */
static char* reply_line(const zk_value* reply) {
  const char* text = text_of(reply_payload(reply));
  char* out = text ? xstrdup(text) : value_show(reply);
  for (char* c = out; *c; ++c) {
    if (*c == '\n' || *c == '\r') *c = ' ';
  }
  return out;
}

/* ---- a viewer, child side ---- */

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

static uintptr_t g_session; /* the viewer's last session, held until it disconnects */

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
  g_session = session;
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

static void viewer_pair(uintptr_t app, const char* host_id, const char* code, const char* name) {
  const int64_t port = new_port();
  const double call = now_seconds();
  L.pair(port, app_ref(app), buf_text(host_id), buf_text(code), buf_text(name));
  zk_value* reply = port_next(port, 120);
  const double back = now_seconds();
  if (reply && reply_action(reply) == 0) {
    say("paired %.6f %.6f", call, back);
  } else {
    char* text = reply ? reply_line(reply) : xstrdup("no reply");
    say("pair_failed %.6f %.6f %s", call, back, text);
    free(text);
  }
  value_free(reply);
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
    } else if (starts_with(line, "pair ")) {
      viewer_pair(app, host_id, line + 5, name);
    } else if (strcmp(line, "disconnect") == 0) {
      const double call = now_seconds();
      if (g_session) {
        const int64_t port = new_port();
        L.disconnect(port, session_ref(g_session));
        value_free(port_next(port, 30));
        L.session_release(g_session);
        g_session = 0;
      }
      say("disconnected %.6f %.6f", call, now_seconds());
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
/* The host's last answer lines that are not events ("code ...", "rearmed ..."), with their arrival. */
static char g_host_code[64];
static char g_host_rearmed[128];

/* ---- a round trip in front of the server ----
 * With a delay set, the rendezvous server and its relay each sit behind a
 * zelk-bench-delay-path of their own, and every party reaches them through it. */

typedef struct DelayPath {
  pid_t pid;
  int to_child; /* the path ends when this closes */
  char front[64];
} DelayPath;

static long g_delay_ms, g_jitter_ms;
static bool g_relay_path_only; /* the rendezvous server is reached directly */
static DelayPath g_relay_path, g_rendezvous_path;

/* The rendezvous address the host and viewers are given. */
static const char* reach_address(void) { return g_rendezvous_path.pid ? g_rendezvous_path.front : g_rv.address; }

static void delay_path_start(DelayPath* p, const char* to, const char* log_name) {
  char delay[24], jitter[24];
  snprintf(delay, sizeof delay, "%ld", g_delay_ms);
  snprintf(jitter, sizeof jitter, "%ld", g_jitter_ms);
  char* argv[] = {(char*)ZELK_REACH_DELAY_PATH_BIN, "--delay-ms", delay, "--jitter-ms", jitter, "--to", (char*)to,
                  NULL};
  char* log = scratch_path(log_name);
  int from = -1;
  p->pid = spawn_child(argv, environ, &p->to_child, &from, log);
  LineReader reader = {.fd = from};
  char line[128];
  REQUIRE(read_line(&reader, line, sizeof line, 20) && sscanf(line, "front %63s", p->front) == 1,
          "the delay path to %s did not start (see %s)", to, log);
  close(from);
  free(log);
}

static void delay_path_stop(DelayPath* p) {
  if (p->pid <= 0) return;
  close(p->to_child);
  wait_exit(p->pid, 5);
  *p = (DelayPath){0};
}

/* A UDP socket bound to a free loopback port; the port in *port. */
static int loopback_udp_socket(unsigned* port) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  REQUIRE(fd >= 0, "socket: %s", strerror(errno));
  struct sockaddr_in a = {.sin_family = AF_INET, .sin_addr.s_addr = htonl(INADDR_LOOPBACK)};
  REQUIRE(bind(fd, (struct sockaddr*)&a, sizeof a) == 0, "bind: %s", strerror(errno));
  socklen_t len = sizeof a;
  getsockname(fd, (struct sockaddr*)&a, &len);
  *port = ntohs(a.sin_port);
  return fd;
}

/* A loopback UDP address nobody holds now, for a server port a path must know before the server starts. */
static void free_loopback_address(char* out, size_t cap) {
  unsigned port = 0;
  close(loopback_udp_socket(&port));
  snprintf(out, cap, "127.0.0.1:%u", port);
}

/* The server with its relay; with a delay, behind the two paths. */
static void server_start(void) {
  if (g_delay_ms <= 0) {
    rendezvous_start(&g_rv, true);
    return;
  }
  /* The paths stand in for a network: every party probes it as one of
   * 1500-byte frames, not with loopback's 64 KB datagrams (unless told
   * otherwise, to compare). */
  setenv("ZELK_LINK_MTU", "1500", 0);
  char relay[64];
  free_loopback_address(relay, sizeof relay);
  delay_path_start(&g_relay_path, relay, "relay-path.log");
  rendezvous_start_relay_on(&g_rv, relay, g_relay_path.front);
  if (!g_relay_path_only) delay_path_start(&g_rendezvous_path, g_rv.address, "rendezvous-path.log");
}

static Viewer* viewer_start_as(const char* name, const char* password) {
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
  char* argv[] = {"/proc/self/exe", "viewer", (char*)reach_address(), g_host.id, (char*)password, v->name, dir,
                  NULL};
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

static Viewer* viewer_start(const char* name) { return viewer_start_as(name, kPassword); }

static void viewer_send(Viewer* v, const char* command) {
  char line[128];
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
    if (starts_with(line, "code ")) snprintf(g_host_code, sizeof g_host_code, "%s", line + 5);
    if (starts_with(line, "rearmed ")) snprintf(g_host_rearmed, sizeof g_host_rearmed, "%s", line + 8);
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

/* How many host events of `kind` came at or after `since`. */
static int host_events_since(const char* kind, double since) {
  int n = 0;
  for (size_t i = 0; i < g_n_events; ++i) n += g_events[i].t >= since && starts_with(g_events[i].text, kind);
  return n;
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

static void world_start_as(bool personal) {
  server_start();
  char* dir = scratch_path("host");
  host_start(&g_host, reach_address(), dir, personal, kPassword);
  free(dir);
  g_log_origin = g_origin = now_seconds();
}

static void world_start(void) { world_start_as(false); }

/* Busy-looping processes that load the machine while a scenario runs. */
static pid_t g_spinners[64];
static int g_n_spinners;

static void load_start(long per_core) {
  const long cores = sysconf(_SC_NPROCESSORS_ONLN);
  for (long i = 0; i < per_core * cores && g_n_spinners < 64; ++i) {
    const pid_t pid = fork();
    REQUIRE(pid >= 0, "fork: %s", strerror(errno));
    if (pid == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      for (volatile unsigned long spin = 0;; spin = spin + 1) {
      }
    }
    track_child(pid);
    g_spinners[g_n_spinners++] = pid;
  }
  printf("load_processes %d\n", g_n_spinners);
  fflush(stdout);
}

static void load_stop(void) {
  for (int i = 0; i < g_n_spinners; ++i) {
    kill(g_spinners[i], SIGKILL);
    wait_exit(g_spinners[i], 5);
  }
  g_n_spinners = 0;
}

/* Prints the host's events, then ends every party. */
static void world_stop(void) {
  load_stop();
  for (size_t i = 0; i < g_n_events; ++i) printf("host_event %.3f %s\n", g_events[i].t - g_origin, g_events[i].text);
  fflush(stdout);
  while (g_n_viewers) viewer_kill(g_viewers[0]);
  host_kill(&g_host);
  rendezvous_stop(&g_rv);
  delay_path_stop(&g_rendezvous_path);
  delay_path_stop(&g_relay_path);
}

static Viewer* ready_viewer_as(const char* name, const char* password) {
  Viewer* v = viewer_start_as(name, password);
  REQUIRE(expect_from(v, "ready ", now_seconds() + 60), "%s did not start (see its stderr.log)", name);
  return v;
}

static Viewer* ready_viewer(const char* name) { return ready_viewer_as(name, kPassword); }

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

/* Handles lines until `deadline`, keeping the first connect answer of `v` in `o` (whenever it
   comes); true once it has one. */
static bool idle_watching(Viewer* v, Outcome* o, double deadline) {
  static char line[1024];
  for (Viewer* from; o->result == NO_REPLY && (from = next_viewer_line(deadline, line, sizeof line));) {
    if (from == v) *o = parse_outcome(line);
  }
  if (o->result == NO_REPLY) idle_until(deadline);
  return o->result != NO_REPLY;
}

/* The answers of several viewers' connects, each kept as it comes, until all have one or the
   deadline passed. */
static void await_outcomes(Viewer** vs, int n, Outcome* out, double deadline) {
  static char line[1024];
  int left = n;
  for (int i = 0; i < n; ++i) out[i] = (Outcome){.result = NO_REPLY};
  bool done[64] = {0};
  for (Viewer* from; left > 0 && (from = next_viewer_line(deadline, line, sizeof line));) {
    for (int i = 0; i < n; ++i) {
      if (vs[i] != from || done[i]) continue;
      const Outcome o = parse_outcome(line);
      if (o.result != NO_REPLY || strcmp(line, "gone") == 0) out[i] = o, done[i] = true, --left;
    }
  }
}

static const char* outcome_text(const Outcome* o) {
  return o->result == IN ? "in" : o->result == REFUSED ? o->text : "none";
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

/* ZELK_PEER_PATH=relay for every party started from now on (the server ignores it). */
static void force_relay(void) {
  setenv("ZELK_PEER_PATH", "relay", 1);
  printf("relay_forced 1\n");
  fflush(stdout);
}

/* A present viewer's answer as PREFIX_ok, PREFIX_start_seconds, PREFIX_seconds and PREFIX_reply. */
static void print_present_as(const char* prefix, const Outcome* o, double origin) {
  printf("%s_ok %d\n", prefix, o->result == IN);
  if (o->result != NO_REPLY) {
    printf("%s_start_seconds %.3f\n", prefix, o->call - origin);
    printf("%s_seconds %.3f\n", prefix, o->reply - o->call);
  }
  printf("%s_reply %s\n", prefix, o->result == IN ? "in" : o->result == REFUSED ? o->text : "none within 120 s");
  fflush(stdout);
}

static void print_present(const Outcome* o, double origin) { print_present_as("present", o, origin); }

static int compare_doubles(const void* a, const void* b) {
  const double x = *(const double*)a, y = *(const double*)b;
  return (x > y) - (x < y);
}

/* ---- connects followed to their end ----
 * A device's connect, awaited up to a limit from its call. One that gets in stays
 * a while, disconnects (so the host, which serves one viewer at a time, can take
 * the next) and is ended 3 s later; one refused, gone or given up is ended at
 * once. A kept viewer is not ended: it connects again later, and is let go as
 * soon as it sent its disconnect. */
typedef struct Attempt {
  Viewer* v;       /* its viewer while the attempt runs */
  double from, to; /* its call (when it was sent, until the viewer tells) and its answer or giving up */
  double limit;    /* how long after its call it is awaited */
  double stay;     /* once in, how long before it disconnects */
  double leave_at;
  Outcome o;
  bool answered, left, keep;
} Attempt;

static void attempt_start(Attempt* t, Viewer* v, double limit, double stay, bool keep) {
  *t = (Attempt){.v = v, .from = now_seconds(), .limit = limit, .stay = stay, .keep = keep};
  viewer_send(v, "connect");
}

static void attempt_let_go(Attempt* t) {
  if (!t->keep) viewer_kill(t->v);
  t->v = NULL;
}

/* Gives up the attempts past their limit, and sends away or ends those that are in when
   their time comes; the earliest of `wake` and the next time one of them is due. */
static double attempts_tend(Attempt* a, int n, double wake) {
  const double now = now_seconds();
  for (int i = 0; i < n; ++i) {
    Attempt* t = &a[i];
    if (!t->v) continue;
    if (!t->answered) {
      if (now > t->from + t->limit) t->answered = true, t->to = now, attempt_let_go(t);
      else wake = earliest(wake, t->from + t->limit);
      continue;
    }
    if (!t->left && now >= t->leave_at) viewer_send(t->v, "disconnect"), t->left = true;
    if (t->left && (t->keep || now >= t->leave_at + 3)) {
      attempt_let_go(t);
      continue;
    }
    wake = earliest(wake, t->left ? t->leave_at + 3 : t->leave_at);
  }
  return wake < now + 0.01 ? now + 0.01 : wake;
}

/* A viewer's line, taken as the answer of its first attempt still waiting (its connect's
   answer, or "gone"). */
static void attempts_take(Attempt* a, int n, const Viewer* from, const char* line) {
  for (int i = 0; from && i < n; ++i) {
    Attempt* t = &a[i];
    if (t->v != from || t->answered) continue;
    const Outcome o = parse_outcome(line);
    if (o.result == NO_REPLY && strcmp(line, "gone") != 0) return;
    t->answered = true;
    t->o = o;
    t->to = o.result == NO_REPLY ? now_seconds() : o.reply;
    if (o.result != NO_REPLY) t->from = o.call;
    if (o.result == IN) t->leave_at = o.reply + t->stay;
    else attempt_let_go(t);
    return;
  }
}

/* Whether an attempt still waits for its answer or its viewer still runs. */
static bool attempts_open(const Attempt* a, int n) {
  for (int i = 0; i < n; ++i) {
    if (!a[i].answered || a[i].v) return true;
  }
  return false;
}

/* Lets go of every viewer still running; an attempt without an answer ends now. */
static void attempts_end(Attempt* a, int n) {
  for (int i = 0; i < n; ++i) {
    if (a[i].v) attempt_let_go(&a[i]);
    if (!a[i].answered) a[i].to = now_seconds();
  }
}

/* "LABEL K START_S END_S RESULT", times from `origin`; RESULT is "in", the refusal's text,
   `none` for one given up or gone, or "none yet" for one still waiting at the end. */
static void print_attempt(const char* label, int k, const Attempt* t, double origin, const char* none) {
  const char* result = !t->answered ? "none yet" : t->o.result == NO_REPLY ? none : outcome_text(&t->o);
  printf("%s %d %.3f %.3f %s\n", label, k, t->from - origin, t->to - origin, result);
}

/* The answers among the attempts: how many got in, were refused or got none; when the last one
   in and the first one refused were answered (0 when none). */
typedef struct Answers {
  int in, refused, none;
  double last_in, first_refused;
} Answers;

static Answers count_answers(const Attempt* a, int n) {
  Answers s = {0};
  for (int i = 0; i < n; ++i) {
    const Attempt* t = &a[i];
    if (t->o.result == IN) {
      ++s.in;
      if (t->to > s.last_in) s.last_in = t->to;
    } else if (t->o.result == REFUSED) {
      ++s.refused;
      if (!s.first_refused || t->to < s.first_refused) s.first_refused = t->to;
    } else {
      ++s.none;
    }
  }
  return s;
}

/* ---- the scenarios ---- */

static void departed(long n, double kill_after, bool wrong_password, double present_after) {
  enum { kMaxDeparted = 40 };
  REQUIRE(n >= 0 && n <= kMaxDeparted, "departed: at most %d devices", kMaxDeparted);
  REQUIRE(kill_after >= 0 && kill_after <= 600, "departed: --kill-after takes 0 to 600 seconds");
  world_start();
  Viewer* present = ready_viewer("Present viewer");

  g_origin = now_seconds();
  Viewer* gone[kMaxDeparted];
  double kill_at[kMaxDeparted];
  for (long i = 0; i < n; ++i) {
    char name[32];
    snprintf(name, sizeof name, "%s viewer %ld", kDeparted, i + 1);
    gone[i] = viewer_start_as(name, wrong_password ? kWrongPassword : kPassword);
    kill_at[i] = now_seconds() + kill_after;
    viewer_send(gone[i], "connect");
  }
  for (long i = 0; i < n; ++i) {
    idle_until(kill_at[i]);
    viewer_kill(gone[i]);
  }
  printf("departed %ld\n", n);
  if (g_delay_ms > 0) printf("delay_ms %ld\njitter_ms %ld\n", g_delay_ms, g_jitter_ms);
  printf("kill_after_seconds %.3f\n", kill_after);
  printf("killed_at_seconds %.3f\n", now_seconds() - g_origin);
  fflush(stdout);

  /* By default the present viewer asks once the departed are gone. */
  if (present_after > 0) idle_until(g_origin + present_after);
  printf("present_start_after_seconds %.3f\n", now_seconds() - g_origin);
  fflush(stdout);
  viewer_send(present, "connect");
  const Outcome o = await_outcome(present, now_seconds() + 120);
  print_present(&o, g_origin);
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

/* The killed scenario over a window: devices keep coming every 3 s for `window` seconds after
   the kill, each awaited; one that gets in disconnects a second later. */
static void killed_window(double window) {
  enum { kMaxAttempts = 40, kStay = 1, kAnswerLimit = 120 };
  REQUIRE(window > 0 && window <= 3.0 * (kMaxAttempts - 1), "killed: --window takes up to %d s", 3 * (kMaxAttempts - 1));
  world_start();
  Viewer* first = ready_viewer("Viewer in session");
  in_session(first);
  viewer_kill(first);
  const double killed_at = g_origin = now_seconds();
  const double hard_end = killed_at + window + kAnswerLimit + 10;

  Attempt a[kMaxAttempts];
  int n = 0;
  char line[1024];
  for (;;) {
    const double now = now_seconds();
    if (now >= hard_end || (!attempts_open(a, n) && now > killed_at + window)) break;
    if (n < kMaxAttempts && now <= killed_at + window && now >= killed_at + 3.0 * n) {
      char name[32];
      snprintf(name, sizeof name, "Viewer %d", n + 1);
      attempt_start(&a[n], viewer_start(name), kAnswerLimit, kStay, false);
      ++n;
    }
    const double wake = attempts_tend(a, n, earliest(killed_at + 3.0 * n, hard_end));
    Viewer* from = next_viewer_line(wake, line, sizeof line);
    attempts_take(a, n, from, line);
  }
  attempts_end(a, n);
  /* The dead session's end: the first Ended after the kill. */
  const double ended = host_event_at("ended", killed_at);
  double first_in = 0, first_in_after_ended = 0;
  for (int i = 0; i < n; ++i) {
    print_attempt("attempt", i + 1, &a[i], killed_at, "gone or none within 120 s");
    if (a[i].o.result == IN) {
      if (!first_in) first_in = a[i].to;
      if (ended > 0) {
        printf("in_after_ended %d %.3f\n", i + 1, a[i].to - ended);
        if (!first_in_after_ended && a[i].to >= ended) first_in_after_ended = a[i].to;
      }
    }
  }
  const Answers s = count_answers(a, n);
  printf("window_seconds %.1f\n", window);
  printf("attempts %d\n", n);
  printf("got_in %d\n", s.in > 0);
  printf("in_count %d\n", s.in);
  printf("turned_away %d\n", s.refused);
  printf("no_reply %d\n", s.none);
  printf("host_ended %d\n", ended > 0);
  if (ended > 0) printf("ended_seconds %.3f\n", ended - killed_at);
  if (first_in > 0) printf("first_success_seconds %.3f\n", first_in - killed_at);
  if (first_in_after_ended > 0) printf("first_in_after_ended_seconds %.3f\n", first_in_after_ended - ended);
  fflush(stdout);
  world_stop();
}

/* Devices that are all there ask at the same moment; each one in stays `stay` s and leaves. */
static void present(long n, double stay) {
  enum { kMaxPresent = 40, kAnswerLimit = 120 };
  REQUIRE(n >= 1 && n <= kMaxPresent, "present: 1 to %d devices", kMaxPresent);
  REQUIRE(stay >= 0 && stay <= 600, "present: --stay takes 0 to 600 seconds");
  world_start();
  Viewer* vs[kMaxPresent];
  for (long i = 0; i < n; ++i) {
    char name[32];
    snprintf(name, sizeof name, "Viewer %ld", i + 1);
    vs[i] = ready_viewer(name);
  }
  Attempt a[kMaxPresent];
  g_origin = now_seconds();
  for (long i = 0; i < n; ++i) attempt_start(&a[i], vs[i], kAnswerLimit, stay, false);
  char line[1024];
  while (attempts_open(a, (int)n)) {
    Viewer* from = next_viewer_line(attempts_tend(a, (int)n, now_seconds() + 1), line, sizeof line);
    attempts_take(a, (int)n, from, line);
  }
  for (long i = 0; i < n; ++i) print_attempt("viewer", (int)i + 1, &a[i], g_origin, "none");
  const Answers s = count_answers(a, (int)n);
  printf("viewers %ld\n", n);
  printf("stay_seconds %.1f\n", stay);
  printf("in_count %d\n", s.in);
  printf("refused_count %d\n", s.refused);
  printf("no_reply_count %d\n", s.none);
  if (s.in) printf("last_in_seconds %.3f\n", s.last_in - g_origin);
  if (s.refused) printf("first_refused_seconds %.3f\n", s.first_refused - g_origin);
  fflush(stdout);
  world_stop();
}

static void viewer_quits(long load_per_core) {
  world_start();
  Viewer* leaving = ready_viewer("Viewer leaving");
  Viewer* next = ready_viewer("Viewer next");
  if (load_per_core > 0) load_start(load_per_core);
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

/* Pairs `v` with the host: a code from the host, then the viewer's pairing connection. */
static void pair_viewer(Viewer* v) {
  g_host_code[0] = '\0';
  host_send(&g_host, "pair");
  const double deadline = now_seconds() + 30;
  while (!g_host_code[0] && now_seconds() < deadline) idle_until(now_seconds() + 0.05);
  REQUIRE(g_host_code[0], "the host gave no pairing code");
  char command[96];
  snprintf(command, sizeof command, "pair %s", g_host_code);
  viewer_send(v, command);
  static char line[1024];
  for (Viewer* from; (from = next_viewer_line(now_seconds() + 60, line, sizeof line));) {
    if (from != v) continue;
    REQUIRE(!starts_with(line, "pair_failed") && strcmp(line, "gone") != 0, "pairing failed: %s", line);
    if (starts_with(line, "paired ")) break;
  }
  /* The host tells of the pairing once the pairing connection is closed. */
  REQUIRE(await_host_event("paired", g_origin, now_seconds() + 30), "the host did not tell of the pairing");
}

static void interloper(long delay_ms) {
  REQUIRE(delay_ms >= 0 && delay_ms <= 60000, "interloper: --delay-ms takes 0 to 60000");
  world_start_as(true);
  Viewer* paired = ready_viewer("Paired viewer");
  pair_viewer(paired);
  Viewer* stranger = ready_viewer("Unpaired device");
  idle_until(now_seconds() + 1); /* the pairing connection's close has settled */

  g_origin = now_seconds();
  viewer_send(paired, "connect");
  if (delay_ms > 0) idle_until(g_origin + (double)delay_ms / 1000);
  viewer_send(stranger, "connect");
  /* Both answers; the paired viewer, once in, leaves half a second later so that the host can
     serve the other device, which gets 30 s more. */
  Outcome o[2] = {{.result = NO_REPLY}, {.result = NO_REPLY}};
  bool answered[2] = {false, false}, left = false;
  const double paired_deadline = now_seconds() + 120;
  double other_deadline = paired_deadline;
  static char line[1024];
  for (;;) {
    const double now = now_seconds();
    if (answered[0] ? answered[1] || now >= other_deadline : now >= paired_deadline) break;
    const double leave_at = answered[0] && o[0].result == IN && !left ? o[0].reply + 0.5 : 1e300;
    if (now >= leave_at) {
      viewer_send(paired, "disconnect");
      left = true;
      continue;
    }
    Viewer* from = next_viewer_line(earliest(leave_at, answered[0] ? other_deadline : paired_deadline), line,
                                    sizeof line);
    for (int i = 0; from && i < 2; ++i) {
      if (from != (i ? stranger : paired) || answered[i]) continue;
      const Outcome got = parse_outcome(line);
      if (got.result == NO_REPLY && strcmp(line, "gone") != 0) continue;
      o[i] = got, answered[i] = true;
      if (i == 0) other_deadline = earliest(paired_deadline, now_seconds() + 30);
    }
  }
  printf("delay_ms %ld\n", delay_ms);
  printf("paired_ok %d\n", o[0].result == IN);
  if (o[0].result != NO_REPLY) printf("paired_seconds %.3f\n", o[0].reply - o[0].call);
  printf("paired_reply %s\n", outcome_text(&o[0]));
  printf("unpaired_in %d\n", o[1].result == IN);
  if (o[1].result != NO_REPLY) {
    printf("unpaired_start_seconds %.3f\n", o[1].call - g_origin);
    printf("unpaired_seconds %.3f\n", o[1].reply - o[1].call);
  }
  printf("unpaired_reply %s\n", outcome_text(&o[1]));
  fflush(stdout);
  world_stop();
}

/* A personal host in session with paired viewer A; paired viewer B asks meanwhile and waits
   at the host's door, and then devices that are not paired come one by one. A leaves 5 s after
   the last of them started. */
static void door(long n) {
  enum { kMaxStrangers = 40, kBLimit = 120, kStrangersMore = 60 };
  REQUIRE(n >= 0 && n <= kMaxStrangers, "door: --strangers takes 0 to %d", kMaxStrangers);
  const double kHeld = 2, kPace = 0.2, kLeaveAfter = 5;
  world_start_as(true);
  Viewer* a = ready_viewer("Viewer A");
  pair_viewer(a);
  Viewer* b = ready_viewer("Viewer B");
  pair_viewer(b);
  Viewer* strangers[kMaxStrangers];
  for (long i = 0; i < n; ++i) {
    char name[32];
    snprintf(name, sizeof name, "Stranger %ld", i + 1);
    strangers[i] = ready_viewer(name);
  }
  idle_until(now_seconds() + 1); /* the pairing connections' close has settled */
  in_session(a);

  /* at[0] is B's connect, at[1..n] the strangers'. */
  Attempt at[1 + kMaxStrangers];
  g_origin = now_seconds();
  attempt_start(&at[0], b, kBLimit, 1, false);
  const double strangers_from = g_origin + kHeld;
  double a_leave_at = n ? 1e300 : strangers_from + kLeaveAfter, a_left = 0, end = 1e300;
  int started = 1;
  char line[1024];
  for (;;) {
    const double now = now_seconds();
    if (now >= end || (started > n && a_left && !attempts_open(at, started))) break;
    if (started <= n && now >= strangers_from + kPace * (started - 1)) {
      /* Every stranger is awaited until the end: 60 s past B's answer or A's leaving, the later. */
      attempt_start(&at[started], strangers[started - 1], kBLimit + kStrangersMore, 1, false);
      if (++started > n) a_leave_at = now + kLeaveAfter;
    }
    if (!a_left && now >= a_leave_at) viewer_send(a, "disconnect"), a_left = now;
    if (at[0].answered && a_left && end > 1e299) end = (at[0].to > a_left ? at[0].to : a_left) + kStrangersMore;
    double wake = earliest(end, a_left ? 1e300 : a_leave_at);
    if (started <= n) wake = earliest(wake, strangers_from + kPace * (started - 1));
    Viewer* from = next_viewer_line(attempts_tend(at, started, wake), line, sizeof line);
    attempts_take(at, started, from, line);
  }
  attempts_end(at, started);

  const Outcome* ob = &at[0].o;
  printf("b_ok %d\n", ob->result == IN);
  if (ob->result != NO_REPLY) printf("b_seconds %.3f\n", ob->reply - ob->call);
  printf("b_reply %s\n", ob->result == NO_REPLY ? "none within 120 s" : outcome_text(ob));
  if (a_left) printf("a_left_seconds %.3f\n", a_left - g_origin);
  int while_a_in = 0, not_paired = 0, by_server = 0, n_answered = 0;
  double answer_seconds[kMaxStrangers];
  for (long i = 1; i <= n; ++i) {
    const Attempt* t = &at[i];
    print_attempt("stranger", (int)i, t, g_origin, "none");
    if (t->o.result == NO_REPLY) continue;
    answer_seconds[n_answered++] = t->to - t->from;
    while_a_in += !a_left || t->to < a_left;
    if (t->o.result != REFUSED) continue;
    not_paired += strstr(t->o.text, "not_paired") || strstr(t->o.text, "not paired");
    by_server += strstr(t->o.text, "too many connect requests") != NULL;
  }
  printf("strangers %ld\n", n);
  printf("strangers_answered %d\n", n_answered);
  printf("strangers_answered_while_a_in %d\n", while_a_in);
  printf("strangers_not_paired %d\n", not_paired);
  printf("strangers_refused_by_server %d\n", by_server);
  printf("strangers_other %ld\n", n - not_paired - by_server);
  if (n_answered) {
    qsort(answer_seconds, (size_t)n_answered, sizeof answer_seconds[0], compare_doubles);
    const double median = n_answered % 2 ? answer_seconds[n_answered / 2]
                                         : (answer_seconds[n_answered / 2 - 1] + answer_seconds[n_answered / 2]) / 2;
    printf("strangers_median_answer_seconds %.3f\n", median);
  }
  fflush(stdout);
  world_stop();
}

static void wrongpw3(void) {
  enum { kN = 3 };
  world_start();
  Viewer* vs[kN];
  for (int i = 0; i < kN; ++i) {
    char name[32];
    snprintf(name, sizeof name, "Wrong password %d", i + 1);
    vs[i] = ready_viewer_as(name, kWrongPassword);
  }
  const double start = g_origin = now_seconds();
  for (int i = 0; i < kN; ++i) viewer_send(vs[i], "connect");
  Outcome o[kN];
  await_outcomes(vs, kN, o, start + 120);
  /* The host ends each attempt with an error event, in the order it served them. */
  const double deadline = now_seconds() + 60;
  while (host_events_since("error", start) < kN && now_seconds() < deadline) idle_until(now_seconds() + 0.05);
  double replies[kN], ends[kN];
  int n_replies = 0, n_ends = 0;
  for (int i = 0; i < kN; ++i) {
    if (o[i].result != NO_REPLY) replies[n_replies++] = o[i].reply;
    printf("viewer %d %s\n", i + 1, outcome_text(&o[i]));
  }
  for (size_t i = 0; i < g_n_events && n_ends < kN; ++i) {
    if (g_events[i].t >= start && starts_with(g_events[i].text, "error")) ends[n_ends++] = g_events[i].t;
  }
  qsort(replies, (size_t)n_replies, sizeof replies[0], compare_doubles);
  double lag_max = -1e9;
  for (int k = 0; k < kN; ++k) {
    if (k < n_replies) printf("reply_%d %.3f\n", k + 1, replies[k] - start);
    if (k < n_ends) printf("host_end_%d %.3f\n", k + 1, ends[k] - start);
    if (k < n_replies && k < n_ends) {
      printf("lag_%d %.3f\n", k + 1, ends[k] - replies[k]);
      if (ends[k] - replies[k] > lag_max) lag_max = ends[k] - replies[k];
    }
  }
  printf("answered %d\nhost_ended_attempts %d\n", n_replies, n_ends);
  if (n_replies == kN && n_ends == kN) printf("lag_max %.3f\n", lag_max);
  fflush(stdout);
  world_stop();
}

/* ---- a hold in front of the relay ----
 * A UDP forwarder that the server names in its relay hints: every device's relay
 * traffic goes through it to the real relay, on a socket of its own per device.
 * It can hold the next device that shows up: that device's datagrams are kept
 * (not dropped) until release, then sent on in order. So a viewer reaches the
 * relay only when the scenario lets it, while the host passes at once. */

typedef struct ProxyFlow {
  struct sockaddr_in client;
  int fd; /* connected to the relay */
  bool held;
  unsigned char* queue; /* held datagrams: [u16 length][bytes]... */
  size_t queued;
} ProxyFlow;

static struct {
  int fd;
  struct sockaddr_in relay;
  ProxyFlow flows[64];
  int n_flows;
  pthread_mutex_t mu;
  bool hold_next, release;
  int held_datagrams;
} g_proxy = {.fd = -1, .mu = PTHREAD_MUTEX_INITIALIZER};

static struct sockaddr_in loopback_address(const char* text) {
  struct sockaddr_in a = {.sin_family = AF_INET};
  char host[64];
  unsigned port = 0;
  REQUIRE(sscanf(text, "%63[^:]:%u", host, &port) == 2 && inet_pton(AF_INET, host, &a.sin_addr) == 1 && port < 65536,
          "not an IPv4 address and port: %s", text);
  a.sin_port = htons((uint16_t)port);
  return a;
}

static void proxy_flush(ProxyFlow* f) {
  for (size_t at = 0; at + 2 <= f->queued;) {
    const size_t len = (size_t)f->queue[at] << 8 | f->queue[at + 1];
    (void)send(f->fd, f->queue + at + 2, len, 0);
    at += 2 + len;
  }
  free(f->queue);
  f->queue = NULL;
  f->queued = 0;
}

static void* proxy_run(void* arg) {
  (void)arg;
  unsigned char buf[65536];
  for (;;) {
    struct pollfd fds[65];
    pthread_mutex_lock(&g_proxy.mu);
    if (g_proxy.release) {
      for (int i = 0; i < g_proxy.n_flows; ++i) {
        if (g_proxy.flows[i].held) g_proxy.flows[i].held = false, proxy_flush(&g_proxy.flows[i]);
      }
      g_proxy.release = false;
    }
    const int n = g_proxy.n_flows;
    fds[0] = (struct pollfd){g_proxy.fd, POLLIN, 0};
    for (int i = 0; i < n; ++i) fds[i + 1] = (struct pollfd){g_proxy.flows[i].fd, POLLIN, 0};
    pthread_mutex_unlock(&g_proxy.mu);
    if (poll(fds, (nfds_t)n + 1, 20) <= 0) continue;
    pthread_mutex_lock(&g_proxy.mu);
    if (fds[0].revents) {
      struct sockaddr_in from;
      socklen_t from_len = sizeof from;
      const ssize_t got = recvfrom(g_proxy.fd, buf, sizeof buf, 0, (struct sockaddr*)&from, &from_len);
      ProxyFlow* f = NULL;
      for (int i = 0; got > 0 && i < g_proxy.n_flows && !f; ++i) {
        if (g_proxy.flows[i].client.sin_port == from.sin_port &&
            g_proxy.flows[i].client.sin_addr.s_addr == from.sin_addr.s_addr) {
          f = &g_proxy.flows[i];
        }
      }
      if (got > 0 && !f && g_proxy.n_flows < 64) {
        f = &g_proxy.flows[g_proxy.n_flows];
        *f = (ProxyFlow){.client = from, .fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)};
        struct sockaddr_in any = {.sin_family = AF_INET, .sin_addr.s_addr = htonl(INADDR_LOOPBACK)};
        if (f->fd >= 0 && bind(f->fd, (struct sockaddr*)&any, sizeof any) == 0 &&
            connect(f->fd, (struct sockaddr*)&g_proxy.relay, sizeof g_proxy.relay) == 0) {
          f->held = g_proxy.hold_next;
          g_proxy.hold_next = false;
          ++g_proxy.n_flows;
        } else {
          if (f->fd >= 0) close(f->fd);
          f = NULL;
        }
      }
      if (f && f->held) {
        f->queue = realloc(f->queue, f->queued + 2 + (size_t)got);
        f->queue[f->queued] = (unsigned char)(got >> 8), f->queue[f->queued + 1] = (unsigned char)got;
        memcpy(f->queue + f->queued + 2, buf, (size_t)got);
        f->queued += 2 + (size_t)got;
        ++g_proxy.held_datagrams;
      } else if (f) {
        (void)send(f->fd, buf, (size_t)got, 0);
      }
    }
    for (int i = 0; i < n; ++i) {
      if (!fds[i + 1].revents) continue;
      const ssize_t got = recv(g_proxy.flows[i].fd, buf, sizeof buf, 0);
      if (got > 0) {
        (void)sendto(g_proxy.fd, buf, (size_t)got, 0, (struct sockaddr*)&g_proxy.flows[i].client,
                     sizeof g_proxy.flows[i].client);
      }
    }
    pthread_mutex_unlock(&g_proxy.mu);
  }
  return NULL;
}

/* Binds the forwarder; its address, for the server's relay hints. */
static char* proxy_bind(void) {
  unsigned port = 0;
  g_proxy.fd = loopback_udp_socket(&port);
  return xasprintf("127.0.0.1:%u", port);
}

/* Starts forwarding to the relay at `relay` ("127.0.0.1:PORT"). */
static void proxy_start(const char* relay) {
  g_proxy.relay = loopback_address(relay);
  pthread_t t;
  pthread_create(&t, NULL, proxy_run, NULL);
  pthread_detach(t);
}

static void proxy_hold_next(void) {
  pthread_mutex_lock(&g_proxy.mu);
  g_proxy.hold_next = true;
  pthread_mutex_unlock(&g_proxy.mu);
}

/* Lets the held device through; how many of its datagrams were kept. */
static int proxy_release(void) {
  pthread_mutex_lock(&g_proxy.mu);
  g_proxy.release = true;
  const int held = g_proxy.held_datagrams;
  pthread_mutex_unlock(&g_proxy.mu);
  return held;
}

static void relayback(bool rearm) {
  force_relay();
  char* hold = proxy_bind();
  rendezvous_start_relay_at(&g_rv, true, hold);
  proxy_start(g_rv.relay);
  char* dir = scratch_path("host");
  host_start(&g_host, g_rv.address, dir, false, kPassword);
  free(dir);
  g_log_origin = g_origin = now_seconds();
  Viewer* holder = ready_viewer("Viewer in session");
  Viewer* a = ready_viewer("Viewer A");
  in_session(holder);
  /* A asks while the host is busy: its request waits in line, and its relay traffic is held. */
  Outcome o = {.result = NO_REPLY};
  proxy_hold_next();
  const double asked = now_seconds();
  viewer_send(a, "connect");
  idle_watching(a, &o, asked + 2);
  /* The session ends; the host takes A's request and dials its relay hint, where it waits. */
  const double leave = now_seconds();
  viewer_send(holder, "disconnect");
  double knock = 0;
  while (!(knock = host_event_at("incomingConnect", leave)) && now_seconds() < leave + 30) {
    idle_watching(a, &o, now_seconds() + 0.01);
  }
  REQUIRE(knock > 0, "the host never took A's request");
  g_origin = knock;
  idle_watching(a, &o, knock + 0.5);
  double rearmed = 0;
  if (rearm) {
    g_host_rearmed[0] = '\0';
    host_send(&g_host, "rearm");
    const double deadline = now_seconds() + 30;
    while (!g_host_rearmed[0] && now_seconds() < deadline) idle_watching(a, &o, now_seconds() + 0.05);
    double call = 0, back = 0;
    int ok = 0;
    REQUIRE(sscanf(g_host_rearmed, "%lf %lf %d", &call, &back, &ok) == 3 && ok, "the host could not re-arm: %s",
            g_host_rearmed);
    rearmed = call;
    printf("rearm_seconds %.3f\n", back - call);
  }
  idle_watching(a, &o, now_seconds() + 0.5);
  const double released = now_seconds();
  const int held = proxy_release();
  if (o.result == NO_REPLY) o = await_outcome(a, now_seconds() + 120);
  printf("rearm %d\n", rearm);
  printf("held_datagrams %d\n", held);
  printf("knock_after_leave_seconds %.3f\n", knock - leave);
  /* Answered before A's relay traffic went on: the hold missed A, the scenario did not run. */
  printf("answered_before_release %d\n", o.result != NO_REPLY && o.reply < released);
  printf("ok %d\n", o.result == IN);
  if (o.result != NO_REPLY) {
    printf("seconds %.3f\n", o.reply - o.call);
    printf("release_to_reply_seconds %.3f\n", o.reply - released);
    if (rearmed > 0) printf("rearm_to_reply_seconds %.3f\n", o.reply - rearmed);
  }
  printf("reply %s\n", o.result == NO_REPLY ? "none within 120 s" : outcome_text(&o));
  fflush(stdout);
  free(hold);
  world_stop();
}

enum { kMaxPresentTimes = 8 };

/* The flood's present viewer connects at each of `times` (seconds from the start); once in it
   leaves 1 s later, so that it can come again. A time that comes while its attempt before still
   waits is kept until that one is done. */
static void flood(long nets, bool relay, long devices, double period, const double* times, int n_times,
                  bool silent_legs) {
  REQUIRE(nets >= 0 && nets <= 200, "flood: 0 to 200 networks");
  REQUIRE(devices >= 1 && devices <= 100, "flood: --devices takes 1 to 100");
  REQUIRE(period >= 0.1 && period <= 600, "flood: --period takes 0.1 to 600 seconds");
  for (int k = 0; k < n_times; ++k) {
    REQUIRE(times[k] >= 0 && times[k] <= 600, "flood: --present-at takes times of 0 to 600 seconds");
  }
  if (relay) force_relay();
  world_start();
  Viewer* present = ready_viewer("Present viewer");
  char* stats = scratch_path("flood-stats");
  pid_t flooder = 0;
  g_origin = now_seconds();
  if (nets > 0) {
    const char* bin = getenv("ZELK_REACH_FLOOD_BIN");
    if (!bin || !*bin) bin = ZELK_REACH_FLOOD_BIN;
    char n_text[24], d_text[24], p_text[32];
    snprintf(n_text, sizeof n_text, "%ld", nets);
    snprintf(d_text, sizeof d_text, "%ld", devices);
    snprintf(p_text, sizeof p_text, "%.3f", period);
    char* argv[] = {(char*)bin, g_rv.address, g_host.id, n_text, d_text, p_text, stats,
                    silent_legs ? "--silent-legs" : NULL, NULL};
    char* log = scratch_path("flood.log");
    flooder = spawn_child(argv, environ, NULL, NULL, log);
    free(log);
  }
  Attempt at[kMaxPresentTimes];
  int started = 0;
  char line[1024];
  while (started < n_times || !at[n_times - 1].answered) {
    const bool before_done = started == 0 || (at[started - 1].answered && !at[started - 1].v);
    if (started < n_times && before_done && now_seconds() >= g_origin + times[started]) {
      attempt_start(&at[started++], present, 120, 1, true);
    }
    const double next = started < n_times ? g_origin + times[started] : 1e300;
    Viewer* from = next_viewer_line(attempts_tend(at, started, next), line, sizeof line);
    attempts_take(at, started, from, line);
  }
  if (flooder > 0) {
    kill(flooder, SIGTERM);
    wait_exit(flooder, 10);
  }
  printf("flood_networks %ld\n", nets);
  printf("flood_devices %ld\n", nets * devices);
  if (n_times == 1) {
    print_present(&at[0].o, g_origin);
  } else {
    for (int k = 0; k < n_times; ++k) {
      char prefix[32];
      snprintf(prefix, sizeof prefix, "present_%d", k + 1);
      print_present_as(prefix, &at[k].o, g_origin);
    }
    printf("present_in_count %d\n", count_answers(at, n_times).in);
  }
  /* The flooder's last tally: "requests N ok N refused N failed N [legs_opened N legs_refused_busy N
     legs_closed N legs_failed N] [last_refusal TEXT]". */
  char* tally = read_file(stats, NULL);
  long requests = 0, ok = 0, refused = 0, failed = 0, legs[4] = {0};
  int used = 0, legs_used = 0;
  if (tally && sscanf(tally, "requests %ld ok %ld refused %ld failed %ld %n", &requests, &ok, &refused, &failed,
                      &used) == 4) {
    printf("flood_requests %ld\nflood_ok %ld\nflood_refused %ld\nflood_failed %ld\n", requests, ok, refused, failed);
    if (sscanf(tally + used, "legs_opened %ld legs_refused_busy %ld legs_closed %ld legs_failed %ld %n", &legs[0],
               &legs[1], &legs[2], &legs[3], &legs_used) == 4) {
      printf("flood_legs_opened %ld\nflood_legs_refused_busy %ld\nflood_legs_closed %ld\nflood_legs_failed %ld\n",
             legs[0], legs[1], legs[2], legs[3]);
      used += legs_used;
    }
    char* nl = strchr(tally + used, '\n');
    if (nl) *nl = '\0';
    if (tally[used]) printf("flood_%s\n", tally + used);
  }
  free(tally);
  free(stats);
  printf("host_knocks %d\n", host_events_since("incomingConnect", g_origin));
  fflush(stdout);
  world_stop();
}

/* ---- the command line ---- */

static _Noreturn void usage(const char* self) {
  fprintf(stderr,
          "usage: %s departed [N] [--kill-after S] [--wrong-password] [--relay] [--delay-ms D [--jitter-ms J]]\n"
          "                 [--relay-path-only] [--present-after P]\n"
          "       %s killed [--window S]\n"
          "       %s viewer_quits [--load K]\n"
          "       %s host_quits\n"
          "       %s interloper [--delay-ms D]\n"
          "       %s wrongpw3\n"
          "       %s relayback [--no-rearm]\n"
          "       %s flood NETS [--relay] [--devices D] [--period S] [--present-at S[,S...]] [--silent-legs]\n"
          "       %s present [N] [--relay] [--stay S]\n"
          "       %s door [--strangers N]\n",
          self, self, self, self, self, self, self, self, self, self);
  exit(2);
}

/* A number argument: the whole text must be one. */
static double number_arg(const char* self, const char* text) {
  char* end = NULL;
  errno = 0;
  const double v = strtod(text, &end);
  if (errno || end == text || *end) {
    fprintf(stderr, "%s: not a number: %s\n", self, text);
    usage(self);
  }
  return v;
}

/* Times as a comma-separated list of numbers (kMaxPresentTimes at most); how many. */
static int times_arg(const char* self, const char* text, double* out) {
  int n = 0;
  char piece[64];
  for (const char* at = text;; ++at) {
    const size_t len = strcspn(at, ",");
    if (n == kMaxPresentTimes || len >= sizeof piece) usage(self);
    memcpy(piece, at, len);
    piece[len] = '\0';
    out[n++] = number_arg(self, piece);
    at += len;
    if (!*at) return n;
  }
}

int main(int argc, char** argv) {
  if (argc >= 2 && strcmp(argv[1], "host") == 0) return host_main(argc, argv);
  if (argc >= 2 && strcmp(argv[1], "viewer") == 0) return viewer_main(argc, argv);
  const char* self = argv[0];
  const char* mode = argc >= 2 ? argv[1] : "";
  /* Options of every mode, each checked against the modes that take it. */
  double positional = -1, kill_after = 4.8, present_after = 0, window = 0, load = 0, delay_ms = 0, devices = 10, period = 2,
         present_at[kMaxPresentTimes] = {15}, stay = 1, strangers = 32, net_delay_ms = 0, jitter_ms = 0;
  int n_times = 1;
  bool wrong_password = false, relay = false, no_rearm = false, silent_legs = false, jitter_given = false,
       relay_path_only = false;
  const bool is_departed = strcmp(mode, "departed") == 0, is_killed = strcmp(mode, "killed") == 0,
             is_quits = strcmp(mode, "viewer_quits") == 0, is_interloper = strcmp(mode, "interloper") == 0,
             is_relayback = strcmp(mode, "relayback") == 0, is_flood = strcmp(mode, "flood") == 0,
             is_present = strcmp(mode, "present") == 0, is_door = strcmp(mode, "door") == 0;
  const bool known = is_departed || is_killed || is_quits || is_interloper || is_relayback || is_flood ||
                     is_present || is_door || strcmp(mode, "host_quits") == 0 || strcmp(mode, "wrongpw3") == 0;
  if (!known) usage(self);
  for (int i = 2; i < argc; ++i) {
    const char* a = argv[i];
    const bool has_value = i + 1 < argc;
    if (is_departed && strcmp(a, "--kill-after") == 0 && has_value) kill_after = number_arg(self, argv[++i]);
    else if (is_departed && strcmp(a, "--wrong-password") == 0) wrong_password = true;
    else if (is_departed && strcmp(a, "--present-after") == 0 && has_value) present_after = number_arg(self, argv[++i]);
    else if (is_departed && strcmp(a, "--delay-ms") == 0 && has_value) net_delay_ms = number_arg(self, argv[++i]);
    else if (is_departed && strcmp(a, "--relay-path-only") == 0) relay_path_only = true;
    else if (is_departed && strcmp(a, "--jitter-ms") == 0 && has_value) {
      jitter_ms = number_arg(self, argv[++i]);
      jitter_given = true;
    }
    else if ((is_departed || is_flood || is_present) && strcmp(a, "--relay") == 0) relay = true;
    else if (is_killed && strcmp(a, "--window") == 0 && has_value) window = number_arg(self, argv[++i]);
    else if (is_quits && strcmp(a, "--load") == 0 && has_value) load = number_arg(self, argv[++i]);
    else if (is_interloper && strcmp(a, "--delay-ms") == 0 && has_value) delay_ms = number_arg(self, argv[++i]);
    else if (is_relayback && strcmp(a, "--no-rearm") == 0) no_rearm = true;
    else if (is_flood && strcmp(a, "--devices") == 0 && has_value) devices = number_arg(self, argv[++i]);
    else if (is_flood && strcmp(a, "--period") == 0 && has_value) period = number_arg(self, argv[++i]);
    else if (is_flood && strcmp(a, "--present-at") == 0 && has_value) n_times = times_arg(self, argv[++i], present_at);
    else if (is_flood && strcmp(a, "--silent-legs") == 0) silent_legs = true;
    else if (is_present && strcmp(a, "--stay") == 0 && has_value) stay = number_arg(self, argv[++i]);
    else if (is_door && strcmp(a, "--strangers") == 0 && has_value) strangers = number_arg(self, argv[++i]);
    else if ((is_departed || is_flood || is_present) && a[0] != '-' && positional < 0) positional = number_arg(self, a);
    else usage(self);
  }
  if (is_flood && positional < 0) usage(self);
  if (load < 0 || load > 8) {
    fprintf(stderr, "%s: --load takes 0 to 8 processes per core\n", self);
    return 2;
  }
  if (net_delay_ms < 0 || net_delay_ms > 60000 || jitter_ms < 0 || jitter_ms > 60000) {
    fprintf(stderr, "%s: --delay-ms and --jitter-ms take 0 to 60000\n", self);
    return 2;
  }
  g_delay_ms = (long)net_delay_ms;
  g_jitter_ms = jitter_given ? (long)jitter_ms : g_delay_ms / 10;
  g_relay_path_only = relay_path_only;
  signal(SIGPIPE, SIG_IGN);
  setenv("ZELK_RENDEZVOUS_BIN", ZELK_RENDEZVOUS_BIN, 0);
  REQUIRE(chdir(scratch_dir()) == 0, "chdir: %s", strerror(errno));

  if (is_departed) {
    if (relay) force_relay();
    departed(positional >= 0 ? (long)positional : 8, kill_after, wrong_password, present_after);
  } else if (is_killed) {
    if (window > 0) killed_window(window);
    else killed();
  } else if (is_quits) {
    viewer_quits((long)load);
  } else if (strcmp(mode, "host_quits") == 0) {
    host_quits();
  } else if (is_interloper) {
    interloper((long)delay_ms);
  } else if (strcmp(mode, "wrongpw3") == 0) {
    wrongpw3();
  } else if (is_relayback) {
    relayback(!no_rearm);
  } else if (is_present) {
    if (relay) force_relay();
    present(positional >= 0 ? (long)positional : 6, stay);
  } else if (is_door) {
    door((long)strangers);
  } else {
    flood((long)positional, relay, (long)devices, period, present_at, n_times, silent_legs);
  }
  return 0;
}
