/* A stand-in agent on a Unix socket: one request line in, one scripted reply line out. */
#define _GNU_SOURCE
#include <errno.h>
#include <poll.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "ffi_test.h"

/* State shared by the starting thread and serve. replies[i] answers connection i. requests gains
   one line per accepted connection and is read only after agent_server_finish joins the thread. */
struct AgentServer {
  int listen_fd;
  const char* const* replies;
  int connections;
  char** requests;
  int n_requests;
  pthread_t thread;
};

/* Reads one byte at a time so nothing after the newline is consumed. It stops at a newline, end of
   input, a read error or 10 s without data, and returns what it read without the newline. */
static char* read_request(int fd) {
  size_t cap = 1024, n = 0;
  char* line = malloc(cap);
  for (;;) {
    struct pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, 10000) <= 0) break;
    /* Doubles the buffer when only the terminator's slot is left. */
    if (n + 1 == cap) line = realloc(line, cap *= 2);
    const ssize_t got = read(fd, line + n, 1);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    if (line[n] == '\n') break;
    ++n;
  }
  line[n] = '\0';
  return line;
}

/* Takes connections in order, one request line each. A null reply closes the connection without
   writing. It stops early if no client arrives within 10 s. */
static void* serve(void* arg) {
  AgentServer* s = arg;
  for (int i = 0; i < s->connections; ++i) {
    struct pollfd p = {s->listen_fd, POLLIN, 0};
    if (poll(&p, 1, 10000) <= 0) break;
    const int fd = accept(s->listen_fd, NULL, NULL);
    if (fd < 0) break;
    s->requests[s->n_requests++] = read_request(fd);
    const char* reply = s->replies[i];
    if (reply) {
      char* line = xasprintf("%s\n", reply);
      const ssize_t want = (ssize_t)strlen(line);
      CHECK(write(fd, line, (size_t)want) == want, "agent stand-in: short write");
      free(line);
    }
    close(fd);
  }
  return NULL;
}

AgentServer* agent_server_start(const char* path, const char* const* replies, int connections) {
  AgentServer* s = calloc(1, sizeof *s);
  s->replies = replies;
  s->connections = connections;
  /* One slot more than connections, zeroed, so the array always ends in a null entry. */
  s->requests = calloc((size_t)connections + 1, sizeof(char*));
  s->listen_fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  REQUIRE(s->listen_fd >= 0, "socket: %s", strerror(errno));
  struct sockaddr_un addr = {.sun_family = AF_UNIX};
  REQUIRE(strlen(path) < sizeof addr.sun_path, "socket path too long: %s", path);
  strcpy(addr.sun_path, path);
  /* Removes a socket file left at the path so bind can succeed. */
  unlink(path);
  REQUIRE(bind(s->listen_fd, (struct sockaddr*)&addr, sizeof addr) == 0, "bind %s: %s", path, strerror(errno));
  REQUIRE(listen(s->listen_fd, 8) == 0, "listen: %s", strerror(errno));
  pthread_create(&s->thread, NULL, serve, s);
  return s;
}

/* The join comes first, so serve no longer writes requests or n_requests. The caller then owns the
   array and each line in it. */
char** agent_server_finish(AgentServer* s, int* count) {
  pthread_join(s->thread, NULL);
  close(s->listen_fd);
  char** requests = s->requests;
  *count = s->n_requests;
  free(s);
  return requests;
}
