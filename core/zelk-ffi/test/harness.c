/* Checks, the case's scratch folder, child processes and line reading. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <ftw.h>
#include <poll.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "ffi_test.h"

/* Failed checks so far in this process; host_main turns any nonzero count into exit status 1,
   which host_stop then reports in the parent. */
int g_failures = 0;

/* Flushes so the message is on stderr even when the caller exits or aborts right after. */
static void report(const char* file, int line, const char* fmt, va_list ap) {
  fprintf(stderr, "%s:%d: FAILED: ", file, line);
  vfprintf(stderr, fmt, ap);
  fputc('\n', stderr);
  fflush(stderr);
}

/* Counts the failure and lets the case go on; fail_at is the variant that stops the process. */
void check_at(bool ok, const char* file, int line, const char* fmt, ...) {
  if (ok) return;
  ++g_failures;
  va_list ap;
  va_start(ap, fmt);
  report(file, line, fmt, ap);
  va_end(ap);
}

/* Exits with status 1 without touching g_failures; exit still runs the atexit cleanup, so tracked
   children are killed and the scratch folder removed. */
void fail_at(const char* file, int line, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  report(file, line, fmt, ap);
  va_end(ap);
  exit(1);
}

/* A null on either side is a mismatch, even when both are null. The quotes around got are printed
   only for a real string, so a null shows as got (null) rather than got "(null)". */
void check_str_at(const char* got, const char* want, const char* file, int line) {
  if (got && want && strcmp(got, want) == 0) return;
  check_at(false, file, line, "expected \"%s\", got %s%s%s", want ? want : "(null)", got ? "\"" : "",
           got ? got : "(null)", got ? "\"" : "");
}

/* A null s gives false; an empty prefix matches any non-null s. */
bool starts_with(const char* s, const char* prefix) { return s && strncmp(s, prefix, strlen(prefix)) == 0; }

/* Null input gives a fresh empty string, and allocation failure aborts, so callers never see null. */
char* xstrdup(const char* s) {
  char* d = strdup(s ? s : "");
  if (!d) abort();
  return d;
}

char* xasprintf(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  char* out = NULL;
  if (vasprintf(&out, fmt, ap) < 0) abort();
  va_end(ap);
  return out;
}

/* Monotonic, so the deadlines in read_line and wait_exit are not moved by wall clock changes. */
double now_seconds(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

int64_t unix_seconds(void) { return (int64_t)time(NULL); }

/* For example 5 s and 250000000 ns give 5250. */
int64_t unix_millis(void) {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

/* ---- scratch folder ---- */

static char g_scratch[512];
/* Forked children inherit both the atexit handler and g_scratch; at_exit_cleanup compares against
   this pid so only the creating process kills children and deletes the folder. */
static pid_t g_owner;

/* With FTW_DEPTH nftw visits a folder's contents before the folder, so remove meets only empty
   folders; a nonzero result stops the walk. */
static int remove_entry(const char* path, const struct stat* st, int flag, struct FTW* ftw) {
  (void)st, (void)flag, (void)ftw;
  return remove(path);
}

/* Holds at most 64 pids; track_child drops any beyond that without error. */
static pid_t g_children[64];
static int g_n_children;

/* Each tracked child is killed and reaped before the folder goes, so nothing still writes into it;
   setting ZELK_FFI_TEST_KEEP keeps the folder for inspection. */
static void at_exit_cleanup(void) {
  if (getpid() != g_owner) return;
  for (int i = 0; i < g_n_children; ++i) {
    kill(g_children[i], SIGKILL);
    waitpid(g_children[i], NULL, 0);
  }
  g_n_children = 0;
  if (g_scratch[0] && !getenv("ZELK_FFI_TEST_KEEP")) nftw(g_scratch, remove_entry, 16, FTW_DEPTH | FTW_PHYS);
}

/* Created on first use; an unset or empty TMPDIR falls back to /tmp, and mkdtemp replaces the
   XXXXXX with a unique suffix. */
const char* scratch_dir(void) {
  if (!g_scratch[0]) {
    const char* base = getenv("TMPDIR");
    snprintf(g_scratch, sizeof g_scratch, "%s/zelk-ffi-test-XXXXXX", base && *base ? base : "/tmp");
    REQUIRE(mkdtemp(g_scratch) != NULL, "cannot make a scratch folder: %s", strerror(errno));
    g_owner = getpid();
    atexit(at_exit_cleanup);
  }
  return g_scratch;
}

char* scratch_path(const char* name) { return xasprintf("%s/%s", scratch_dir(), name); }

void write_file(const char* path, const void* data, size_t len) {
  FILE* f = fopen(path, "wb");
  REQUIRE(f != NULL, "cannot write %s: %s", path, strerror(errno));
  REQUIRE(fwrite(data, 1, len, f) == len, "short write to %s", path);
  fclose(f);
}

/* Null when the file cannot be opened, otherwise a NUL-terminated heap buffer. Capacity doubles
   whenever fewer than 4097 bytes remain, so each 4096-byte read plus the terminator fits: from cap
   4096 and n 0 the first pass grows it to 8192. The loop ends on the first zero-length read. */
char* read_file(const char* path, size_t* len) {
  FILE* f = fopen(path, "rb");
  if (!f) return NULL;
  size_t cap = 4096, n = 0;
  char* out = malloc(cap);
  for (;;) {
    if (n + 4096 + 1 > cap) out = realloc(out, cap *= 2);
    const size_t got = fread(out + n, 1, 4096, f);
    n += got;
    if (got == 0) break;
  }
  fclose(f);
  out[n] = '\0';
  if (len) *len = n;
  return out;
}

/* ---- children ---- */

void track_child(pid_t pid) {
  scratch_dir(); /* makes sure the exit handler is in place */
  if (g_n_children < (int)(sizeof g_children / sizeof g_children[0])) g_children[g_n_children++] = pid;
}

/* Moves the last entry into the freed slot, so order is not kept; an unknown pid is ignored. */
void untrack_child(pid_t pid) {
  for (int i = 0; i < g_n_children; ++i) {
    if (g_children[i] == pid) {
      g_children[i] = g_children[--g_n_children];
      return;
    }
  }
}

/* ---- lines ---- */

bool take_line(LineReader* r, char* out, size_t cap) {
  /* Takes only the first complete line; bytes after it stay buffered for the next call. */
  char* nl = memchr(r->buf, '\n', r->len);
  if (!nl) {
    if (r->len == sizeof r->buf) r->len = 0; /* a line longer than the buffer: dropped */
    return false;
  }
  /* Example: buffer "ab\ncd" with len 5 gives n 2, out "ab", and leaves "cd" with len 2. A line
     longer than cap - 1 is cut in out but still consumed whole. */
  const size_t n = (size_t)(nl - r->buf);
  const size_t copy = n < cap - 1 ? n : cap - 1;
  memcpy(out, r->buf, copy);
  out[copy] = '\0';
  memmove(r->buf, nl + 1, r->len - n - 1);
  r->len -= n + 1;
  return true;
}

/* A line already buffered is returned without polling. The poll wait is rounded up by 1 ms so it
   never spins with a zero timeout; a timed-out poll loops back to the deadline test, and EOF or a
   read error ends with false. */
bool read_line(LineReader* r, char* out, size_t cap, double timeout_s) {
  const double deadline = now_seconds() + timeout_s;
  for (;;) {
    if (take_line(r, out, cap)) return true;
    const double left = deadline - now_seconds();
    if (left <= 0) return false;
    struct pollfd p = {r->fd, POLLIN, 0};
    const int ready = poll(&p, 1, (int)(left * 1000) + 1);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) continue;
    const ssize_t got = read(r->fd, r->buf + r->len, sizeof r->buf - r->len);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    r->len += (size_t)got;
  }
}
