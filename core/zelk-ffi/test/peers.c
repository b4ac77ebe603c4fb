/* The other parties of a case: a real zelk-rendezvous, and a host PC in a second process. */
#define _GNU_SOURCE
#include <errno.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <inttypes.h>
#include <pthread.h>
#include <signal.h>
#include <sqlite3.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "ffi_test.h"

/* Lets children inherit the test's environment unchanged, and lets host_start copy and filter it. */
extern char** environ;

/* Either pipe is optional; the caller gets the write end of the child's stdin and the read end of
   its stdout, while stderr always goes to log_path. The pid is tracked, so the exit handler kills
   the child if the case ends early. */
pid_t spawn_child(char* const argv[], char* const envp[], int* to_child, int* from_child, const char* log_path) {
  int in[2] = {-1, -1}, out[2] = {-1, -1};
  /* O_CLOEXEC keeps stray pipe ends out of the executed program; dup2 clears the flag on the
     copies made in the child, so only stdin, stdout and stderr survive exec. */
  if (to_child) REQUIRE(pipe2(in, O_CLOEXEC) == 0, "pipe: %s", strerror(errno));
  if (from_child) REQUIRE(pipe2(out, O_CLOEXEC) == 0, "pipe: %s", strerror(errno));
  /* Appending keeps the output of earlier runs, such as before a restart, in the same log. */
  const int log_fd = open(log_path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  REQUIRE(log_fd >= 0, "cannot open %s: %s", log_path, strerror(errno));
  const pid_t parent = getpid();
  const pid_t pid = fork();
  REQUIRE(pid >= 0, "fork: %s", strerror(errno));
  if (pid == 0) {
    /* The child is killed when the test process dies; the getppid check covers a parent that died
       before prctl took effect. */
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(127);
    if (to_child) dup2(in[0], STDIN_FILENO);
    if (from_child) dup2(out[1], STDOUT_FILENO);
    dup2(log_fd, STDERR_FILENO);
    execve(argv[0], argv, envp);
    /* Status 127 marks a failed exec. */
    _exit(127);
  }
  close(log_fd);
  /* The parent closes the child's ends; keeping the write end of stdout open here would hide the
     child's EOF from read_line. */
  if (to_child) close(in[0]), *to_child = in[1];
  if (from_child) close(out[1]), *from_child = out[0];
  track_child(pid);
  return pid;
}

/* Polls every 10 ms until the deadline, then sends SIGKILL and blocks for the exit. The raw status
   is returned for WIFEXITED and WEXITSTATUS. */
int wait_exit(pid_t pid, double timeout_s) {
  const double deadline = now_seconds() + timeout_s;
  int status = 0;
  for (;;) {
    const pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) break;
    if (now_seconds() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      break;
    }
    usleep(10000);
  }
  untrack_child(pid);
  return status;
}

/* ---- the rendezvous server ---- */

static const char* const* g_rendezvous_options;

/* Only the pointer is kept, so the array must stay valid for every later launch, restarts
   included. */
void rendezvous_options(const char* const* options) { g_rendezvous_options = options; }

/* argv holds 20 slots: the fixed arguments take at most 9, options fill the rest up to 19, and the
   last slot holds the terminating null. */
static void rendezvous_launch(Rendezvous* r, const char* listen, const char* relay_listen) {
  const char* bin = getenv("ZELK_RENDEZVOUS_BIN");
  REQUIRE(bin && *bin, "ZELK_RENDEZVOUS_BIN is not set");
  char* argv[20];
  int n = 0;
  argv[n++] = (char*)bin;
  argv[n++] = "--listen";
  argv[n++] = (char*)listen;
  argv[n++] = "--data";
  argv[n++] = r->data;
  if (r->with_relay) {
    argv[n++] = "--relay-listen";
    argv[n++] = (char*)relay_listen;
    if (r->relay_public[0]) {
      argv[n++] = "--relay-public";
      argv[n++] = r->relay_public;
    }
  } else {
    argv[n++] = "--no-relay";
  }
  for (const char* const* o = g_rendezvous_options; o && *o && n < 19; ++o) argv[n++] = (char*)*o;
  argv[n] = NULL;
  char* log = scratch_path("rendezvous.log");
  int out = -1;
  r->pid = spawn_child(argv, environ, NULL, &out, log);
  free(log);
  LineReader reader = {.fd = out};
  char line[512];
  /* The server reports its bound addresses on its first stdout line, which is the only one read;
     the pipe is closed afterwards. */
  REQUIRE(read_line(&reader, line, sizeof line, 20), "zelk-rendezvous did not start (see rendezvous.log)");
  close(out);
  /* "zelk-rendezvous listening rendezvous=A relay=B relay_public=C" */
  const char* rv = strstr(line, "rendezvous=");
  REQUIRE(starts_with(line, "zelk-rendezvous listening ") && rv, "unexpected first line: %s", line);
  /* Port 0 lets the system choose the port, so this line is the only source of the real address. */
  sscanf(rv, "rendezvous=%63s", r->address);
  r->relay[0] = '\0';
  const char* relay = strstr(line, " relay=");
  /* The leading space anchors the key at a word start; without a relay the field stays empty. */
  if (relay && r->with_relay) sscanf(relay, " relay=%63s", r->relay);
}

void rendezvous_start(Rendezvous* r, bool with_relay) { rendezvous_start_relay_at(r, with_relay, NULL); }

void rendezvous_start_relay_at(Rendezvous* r, bool with_relay, const char* relay_public) {
  /* Port 0 on loopback, so each start gets a free port. */
  rendezvous_start_relay_on(r, with_relay ? "127.0.0.1:0" : NULL, relay_public);
}

/* A null relay_listen means no relay; the relay address passed to launch is then ignored because
   with_relay is false. The data folder has a fixed name inside the scratch folder, so a restart or
   a second start reuses the same database. */
void rendezvous_start_relay_on(Rendezvous* r, const char* relay_listen, const char* relay_public) {
  memset(r, 0, sizeof *r);
  r->with_relay = relay_listen != NULL;
  if (relay_public) snprintf(r->relay_public, sizeof r->relay_public, "%s", relay_public);
  char* data = scratch_path("rendezvous-data");
  snprintf(r->data, sizeof r->data, "%s", data);
  free(data);
  rendezvous_launch(r, "127.0.0.1:0", relay_listen ? relay_listen : "127.0.0.1:0");
}

/* pid 0 marks the server as stopped, which rendezvous_move_id requires; a server that ignores
   SIGTERM is killed after 10 s. */
void rendezvous_stop(Rendezvous* r) {
  if (r->pid <= 0) return;
  kill(r->pid, SIGTERM);
  wait_exit(r->pid, 10);
  r->pid = 0;
}

/* Restarts on the addresses reported last, so clients find it where it was; they are copied first
   because launch rewrites r->address and r->relay. With no relay address it falls back to port 0. */
void rendezvous_restart(Rendezvous* r) {
  rendezvous_stop(r);
  char address[64], relay[64];
  snprintf(address, sizeof address, "%s", r->address);
  snprintf(relay, sizeof relay, "%s", r->relay[0] ? r->relay : "127.0.0.1:0");
  rendezvous_launch(r, address, relay);
}

/* Deletes any row already holding to_id, then renames from_id's row to it; %Q quotes each ID as an
   SQL string. sqlite3_changes reports the rows of the last data statement, the UPDATE, so the
   check requires exactly one row with from_id. */
void rendezvous_move_id(Rendezvous* r, const char* from_id, const char* to_id) {
  REQUIRE(r->pid == 0, "stop the server before changing its database");
  char* file = xasprintf("%s/devices.sqlite3", r->data);
  sqlite3* db = NULL;
  REQUIRE(sqlite3_open_v2(file, &db, SQLITE_OPEN_READWRITE, NULL) == SQLITE_OK, "cannot open %s", file);
  char* sql = sqlite3_mprintf(
      "BEGIN; DELETE FROM devices WHERE pc_id = %Q; UPDATE devices SET pc_id = %Q WHERE pc_id = %Q; COMMIT;", to_id,
      to_id, from_id);
  char* err = NULL;
  REQUIRE(sqlite3_exec(db, sql, NULL, NULL, &err) == SQLITE_OK, "%s: %s", file, err ? err : "?");
  REQUIRE(sqlite3_changes(db) == 1, "%s: no device holds the PC ID %s", file, from_id);
  sqlite3_free(sql);
  sqlite3_close(db);
  free(file);
}

/* ---- a relay that speaks another QUIC version ---- */

typedef struct {
  /* UDP socket bound to loopback. */
  int fd;
  /* Set to end the thread; it is seen within one 100 ms poll. */
  volatile int stop;
  pthread_t thread;
} OtherQuic;

/* Answers every long-header packet with a version negotiation offering only a version nobody
   speaks, so a dial fails at once instead of waiting for its handshake to time out. */
static void* answer_other_version(void* arg) {
  /* Layout read here: byte 0 with its high bit set for a long header, a four-byte version, a
     one-byte DCID length, the DCID, a one-byte SCID length and the SCID. Each length is capped at
     20 and checked against the received size; with an 8-byte DCID the SCID length sits at byte 14
     and the SCID starts at byte 15. */
  OtherQuic* q = arg;
  unsigned char in[2048], out[128];
  while (!q->stop) {
    struct sockaddr_storage from;
    socklen_t from_len = sizeof from;
    struct pollfd p = {q->fd, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    const ssize_t n = recvfrom(q->fd, in, sizeof in, 0, (struct sockaddr*)&from, &from_len);
    /* Seven bytes is the least that holds the first byte, the version and both length bytes. */
    if (n < 7 || !(in[0] & 0x80)) continue;
    const size_t dcid_len = in[5];
    if ((size_t)n < 7 + dcid_len || dcid_len > 20) continue;
    const unsigned char* dcid = in + 6;
    const size_t scid_len = in[6 + dcid_len];
    if ((size_t)n < 7 + dcid_len + scid_len || scid_len > 20) continue;
    const unsigned char* scid = in + 7 + dcid_len;
    size_t k = 0;
    /* The remaining bits of the first byte carry no meaning in a version negotiation packet. */
    out[k++] = 0x80 | 0x2a;
    memset(out + k, 0, 4), k += 4; /* version 0: version negotiation */
    /* The IDs are swapped: the reply's destination is the sender's SCID and its source the
       sender's DCID. The reply is at most 1+4+1+20+1+20+4 = 51 bytes, within out. */
    out[k++] = (unsigned char)scid_len;
    memcpy(out + k, scid, scid_len), k += scid_len;
    out[k++] = (unsigned char)dcid_len;
    memcpy(out + k, dcid, dcid_len), k += dcid_len;
    const unsigned char other[4] = {0x1a, 0x2a, 0x3a, 0x4a}; /* a reserved version */
    memcpy(out + k, other, 4), k += 4;
    sendto(q->fd, out, k, 0, (struct sockaddr*)&from, from_len);
  }
  return NULL;
}

char* other_quic_start(void) {
  OtherQuic* q = calloc(1, sizeof *q);
  q->fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  REQUIRE(q->fd >= 0, "socket: %s", strerror(errno));
  struct sockaddr_in addr = {.sin_family = AF_INET, .sin_addr.s_addr = htonl(INADDR_LOOPBACK)};
  REQUIRE(bind(q->fd, (struct sockaddr*)&addr, sizeof addr) == 0, "bind: %s", strerror(errno));
  socklen_t len = sizeof addr;
  getsockname(q->fd, (struct sockaddr*)&addr, &len);
  pthread_create(&q->thread, NULL, answer_other_version, q);
  return xasprintf("127.0.0.1:%u", (unsigned)ntohs(addr.sin_port));
}

/* ---- the host, parent side ---- */

void host_start(Host* h, const char* rendezvous, const char* dir, bool personal, const char* password) {
  /* The folder serves as the host's HOME; an existing folder is accepted so a host can start again
     on the same data. */
  memset(h, 0, sizeof *h);
  snprintf(h->dir, sizeof h->dir, "%s", dir);
  REQUIRE(mkdir(dir, 0700) == 0 || errno == EEXIST, "mkdir %s: %s", dir, strerror(errno));

  /* Its own HOME (downloads, data), a synthetic screen and no input injection. */
  size_t n_env = 0;
  for (char** e = environ; *e; ++e) ++n_env;
  /* Eight spare slots cover the three entries added below and the terminating null. */
  char** envp = calloc(n_env + 8, sizeof(char*));
  size_t k = 0;
  for (char** e = environ; *e; ++e) {
    /* These variables are dropped so the values below take their place; the XDG data and state
       folders then default under the new HOME, and DISPLAY is left unset. */
    if (starts_with(*e, "HOME=") || starts_with(*e, "XDG_DATA_HOME=") || starts_with(*e, "XDG_STATE_HOME=") ||
        starts_with(*e, "ZELK_CAPTURE_SOURCE=") ||
        starts_with(*e, "ZELK_INPUT_SINK=") || starts_with(*e, "DISPLAY=")) {
      continue;
    }
    envp[k++] = *e;
  }
  char* home = xasprintf("HOME=%s", dir);
  envp[k++] = home;
  envp[k++] = "ZELK_CAPTURE_SOURCE=mock";
  envp[k++] = "ZELK_INPUT_SINK=noop";
  envp[k] = NULL;

  /* Runs this same test binary again in host mode, which reaches host_main with these six
     arguments. */
  char* argv[] = {"/proc/self/exe", "host", (char*)rendezvous, (char*)dir, personal ? "1" : "0", (char*)password,
                  NULL};
  char* log = xasprintf("%s/host-stderr.log", dir);
  int from = -1;
  h->pid = spawn_child(argv, envp, &h->to_child, &from, log);
  h->from_child.fd = from;
  free(log);
  /* Freeing here is fine: the child got its own copy of the environment at fork. */
  free(home);
  free(envp);

  /* The host prints "ready ID FINGERPRINT" only after hosting started; the ID is read up to 31
     characters and everything after the first space is the fingerprint. */
  char* ready = host_expect(h, "ready ", 60);
  REQUIRE(sscanf(ready, "%31s", h->id) == 1, "host: bad ready line: %s", ready);
  const char* fp = strchr(ready, ' ');
  snprintf(h->fingerprint, sizeof h->fingerprint, "%s", fp ? fp + 1 : "");
  free(ready);
}

void host_send(Host* h, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  char* line = NULL;
  REQUIRE(vasprintf(&line, fmt, ap) >= 0, "out of memory");
  va_end(ap);
  const size_t len = strlen(line);
  /* Room for the newline; no terminator is needed because the write uses the length. */
  line = realloc(line, len + 2);
  line[len] = '\n';
  REQUIRE(write(h->to_child, line, len + 1) == (ssize_t)(len + 1), "host: cannot send a command");
  free(line);
}

/* Every event line read, whatever the caller waits for, is kept without its prefix in h->events,
   so host_expect_event can still find events that arrived while host_expect was reading. False at
   the deadline or on EOF. */
static bool host_read(Host* h, char* line, size_t cap, double deadline) {
  const double left = deadline - now_seconds();
  if (left <= 0 || !read_line(&h->from_child, line, cap, left)) return false;
  if (starts_with(line, "event ")) {
    h->events = realloc(h->events, (h->n_events + 1) * sizeof(char*));
    h->events[h->n_events++] = xstrdup(line + 6);
  }
  return true;
}

char* host_expect(Host* h, const char* prefix, double timeout_s) {
  const double deadline = now_seconds() + timeout_s;
  /* A static buffer, so the function is not reentrant; the match is returned as a fresh copy that
     the caller frees. */
  static char line[65536];
  while (host_read(h, line, sizeof line, deadline)) {
    if (starts_with(line, prefix)) return xstrdup(line + strlen(prefix));
  }
  /* fail_at exits, so the function never returns from here. */
  fail_at(__FILE__, __LINE__, "host: no line \"%s...\" within %.0f s (see %s/host-stderr.log)", prefix, timeout_s,
          h->dir);
}

char* host_expect_event(Host* h, const char* prefix, double timeout_s) {
  const double deadline = now_seconds() + timeout_s;
  static char line[65536];
  /* Scanning restarts at the first recorded event on each call, so an event that arrived earlier,
     or was already returned by an earlier call, matches again. */
  size_t scanned = 0;
  for (;;) {
    for (; scanned < h->n_events; ++scanned) {
      if (starts_with(h->events[scanned], prefix)) return xstrdup(h->events[scanned] + strlen(prefix));
    }
    if (!host_read(h, line, sizeof line, deadline)) break;
  }
  /* On timeout every recorded event is listed, each cut to 200 characters, to show what did
     arrive. */
  char* seen = xstrdup("");
  for (size_t i = 0; i < h->n_events; ++i) {
    char* more = xasprintf("%s\n    %.200s", seen, h->events[i]);
    free(seen);
    seen = more;
  }
  fail_at(__FILE__, __LINE__, "host: no event \"%s...\" within %.0f s (see %s/host-stderr.log); its events:%s", prefix,
          timeout_s, h->dir, seen);
}

/* Also closes both pipes and marks them -1, so a second call closes nothing twice. */
static void host_forget_events(Host* h) {
  for (size_t i = 0; i < h->n_events; ++i) free(h->events[i]);
  free(h->events);
  h->events = NULL;
  h->n_events = 0;
  if (h->to_child >= 0) close(h->to_child);
  if (h->from_child.fd >= 0) close(h->from_child.fd);
  h->to_child = h->from_child.fd = -1;
}

/* Skips the quit command and the exit-status check that host_stop does. */
void host_kill(Host* h) {
  if (h->pid <= 0) return;
  kill(h->pid, SIGKILL);
  wait_exit(h->pid, 5);
  h->pid = 0;
  host_forget_events(h);
}

void host_stop(Host* h) {
  if (h->pid <= 0) return;
  host_send(h, "quit");
  /* The child exits 1 when any of its own checks failed, so those failures surface here as a
     failed check in the parent. */
  const int status = wait_exit(h->pid, 20);
  CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0, "the host process failed (status %d; see %s/host-stderr.log)",
        status, h->dir);
  h->pid = 0;
  host_forget_events(h);
}

/* ---- the host, child side ---- */

static pthread_mutex_t g_out = PTHREAD_MUTEX_INITIALIZER;

/* The event printer threads and the command loop share stdout; the lock keeps each line whole, and
   the flush makes it reach the parent's read_line at once, since stdout on a pipe is otherwise
   fully buffered. */
void say(const char* fmt, ...) {
  pthread_mutex_lock(&g_out);
  va_list ap;
  va_start(ap, fmt);
  vprintf(fmt, ap);
  va_end(ap);
  putchar('\n');
  fflush(stdout);
  pthread_mutex_unlock(&g_out);
}

static const char* bit(const zk_value* v) { return bool_of(v) ? "1" : "0"; }

/* One line per event of the hosting stream, in the order they arrive. */
static void say_event(const zk_value* reply) {
  /* For example all five permission flags set print as "event authenticated 11111". */
  const int kind = event_kind(reply);
  const zk_value* ev = event_of(reply);
  const zk_value* perms = item(ev, 2);
  const zk_value* chat = item(ev, 4);
  const zk_value* file = item(ev, 6);
  switch (kind) {
    case EV_AUTHENTICATED:
      say("event authenticated %s%s%s%s%s", bit(item(perms, 0)), bit(item(perms, 1)), bit(item(perms, 2)),
          bit(item(perms, 3)), bit(item(perms, 4)));
      break;
    case EV_CHAT:
      say("event chat %s %s %" PRId64 " %s", bit(item(chat, 3)), text_of(item(chat, 0)), i64_of(item(chat, 2)),
          text_of(item(chat, 1)));
      break;
    case EV_FILE_PROGRESS:
      say("event fileProgress %s %" PRId64 " %" PRId64 " %s", bit(item(file, 4)), i64_of(item(file, 2)),
          i64_of(item(file, 3)), text_of(item(file, 1)));
      break;
    case EV_FILE_DONE:
      CHECK(i64_of(item(file, 2)) == 0 && i64_of(item(file, 3)) == 0 && is_kind(item(file, 6), ZK_NULL),
            "fileDone carries done 0, total 0 and no error");
      say("event fileDone %s %s %s", bit(item(file, 4)), text_of(item(file, 1)), text_of(item(file, 5)));
      break;
    case EV_FILE_FAILED:
      say("event fileFailed %s %s %s", bit(item(file, 4)), text_of(item(file, 1)), text_of(item(file, 6)));
      break;
    case EV_VIDEO: say("event video"); break;
    case EV_STATS: say("event stats"); break;
    /* Kind -1 is a reply without an event: action 2 ends the stream and prints "event end",
       anything else is shown whole. */
    case -1: {
      char* shown = value_show(reply);
      say("event %s", reply_action(reply) == 2 ? "end" : shown);
      free(shown);
      break;
    }
    default: say("event %s %s", event_name(kind), text_of(item(ev, 1)) ? text_of(item(ev, 1)) : "(no text)"); break;
  }
}

/* Prints the events of one hosting stream until it ends. */
static void* print_events(void* arg) {
  /* The port ID travels through the thread argument as an integer. */
  const int64_t sink = (int64_t)(intptr_t)arg;
  for (;;) {
    /* Waits up to an hour per reply; a null result simply waits again, and the thread returns only
       after the reply with action 2. */
    zk_value* reply = port_next(sink, 3600);
    if (!reply) continue;
    say_event(reply);
    const bool end = reply_action(reply) == 2;
    value_free(reply);
    if (end) return NULL;
  }
}

/* Takes ownership of reply and frees it. */
static void say_reply(zk_value* reply) {
  char* shown = value_show(reply_payload(reply));
  say("reply %d %s", reply_action(reply), shown);
  free(shown);
  value_free(reply);
}

/* Starts (or starts again) hosting on `app`, printing the new stream's
 * events; false when it was refused. */
static bool start_hosting_stream(uintptr_t app) {
  /* sink receives the stream's events, port the single reply to the call itself. */
  const int64_t sink = new_port();
  const int64_t port = new_port();
  L.start_hosting(port, app_ref(app), buf_port(sink));
  zk_value* started = await_reply(port, 30, "start_hosting");
  /* Success is action 0 with a null payload; the printer thread starts only then, detached because
     nothing joins it. */
  const bool ok = reply_action(started) == 0 && is_kind(reply_payload(started), ZK_NULL);
  if (!ok) {
    char* shown = value_show(started);
    say("start_hosting failed %s", shown);
    free(shown);
  }
  value_free(started);
  if (ok) {
    pthread_t printer;
    pthread_create(&printer, NULL, print_events, (void*)(intptr_t)sink);
    pthread_detach(printer);
  }
  return ok;
}

/* argv is the one host_start builds: the program, "host", rendezvous address, folder, "1" or "0"
   for personal, and the password. */
int host_main(int argc, char** argv) {
  if (argc != 6) {
    fprintf(stderr, "usage: %s host RENDEZVOUS DIR PERSONAL PASSWORD\n", argv[0]);
    return 2;
  }
  const char* rendezvous = argv[2];
  const char* dir = argv[3];
  const bool personal = strcmp(argv[4], "1") == 0;
  const char* password = argv[5];
  REQUIRE(chdir(dir) == 0, "chdir %s: %s", dir, strerror(errno));
  /* A parent that closed its pipe then makes writes fail instead of killing the host. */
  signal(SIGPIPE, SIG_IGN);

  lib_open();
  char* data = xasprintf("%s/data", dir);
  const uintptr_t app = app_new(rendezvous, "Host PC", "host", data, personal);
  free(data);
  zk_value* set = sync_reply(L.set_session_password(app_ref(app), buf_text(password)));
  REQUIRE(reply_action(set) == 0, "set_session_password failed");
  value_free(set);

  /* Hosting starts before "ready" is printed, so the parent moves on only once the host is
     reachable. */
  REQUIRE(start_hosting_stream(app), "start_hosting failed");

  zk_value* id = sync_reply(L.my_id(app_ref(app)));
  zk_value* fp = sync_reply(L.fingerprint(app_ref(app)));
  say("ready %s %s", text_of(reply_payload(id)), text_of(reply_payload(fp)));
  value_free(id);
  value_free(fp);

  char line[4096];
  LineReader in = {.fd = STDIN_FILENO};
  /* The loop also ends on EOF, when the parent closed the command pipe, or after an hour without a
     command. */
  while (read_line(&in, line, sizeof line, 3600)) {
    if (strcmp(line, "quit") == 0) break;
    if (strcmp(line, "pair") == 0) {
      zk_value* code = sync_reply(L.start_pairing(app_ref(app)));
      say("code %s", text_of(item(reply_payload(code), 0)));
      value_free(code);
    } else if (starts_with(line, "consent ")) {
      /* view, control, clipboard, files; no audio */
      uint8_t* perms = L.new_box_ffi_permissions();
      memset(perms, 1, 4);
      /* atoi's result is cut to eight bits when passed on. */
      say_reply(sync_reply(L.set_consent(app_ref(app), (uint8_t)atoi(line + 8), perms)));
    } else if (starts_with(line, "password ")) {
      say_reply(sync_reply(L.set_session_password(app_ref(app), buf_text(line + 9))));
    } else if (starts_with(line, "chat ")) {
      const int64_t p = new_port();
      L.host_send_chat(p, app_ref(app), buf_text(line + 5));
      say_reply(await_reply(p, 30, "host_send_chat"));
    } else if (starts_with(line, "file ")) {
      const int64_t p = new_port();
      L.host_send_file(p, app_ref(app), buf_text(line + 5));
      say_reply(await_reply(p, 30, "host_send_file"));
    } else if (strcmp(line, "end") == 0) {
      say_reply(sync_reply(L.end_hosting_session(app_ref(app))));
    } else if (strcmp(line, "devices") == 0) {
      say_reply(sync_reply(L.paired_devices(app_ref(app))));
    } else if (strcmp(line, "rearm") == 0) {
      /* As an application that starts hosting again does. */
      const double call = now_seconds();
      const bool ok = start_hosting_stream(app);
      say("rearmed %.6f %.6f %d", call, now_seconds(), ok);
    } else {
      say("unknown command %s", line);
    }
  }
  L.app_release(app);
  L.shutdown();
  return g_failures ? 1 : 0;
}
