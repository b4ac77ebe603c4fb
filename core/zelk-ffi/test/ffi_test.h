/* The C test program of libzelk_ffi.so: what its parts share.
 *
 * The program loads the library by name with dlopen and binds every export by
 * symbol, as any C consumer would; it never links the library. Its parts:
 *   harness.c      checks, the case's scratch folder, child processes, line I/O
 *   bridge.c       binding, the post function and its ports, reply trees
 *   peers.c        a real zelk-rendezvous child, and a host PC in a child
 *                  process (this program started with "host")
 *   agent_server.c a one-shot Unix-socket agent that the agent_request case talks to
 *   ffi_test.c     the table of cases and main
 *
 * THREADING: the library calls the post function from its own threads; the
 * ports behind it are guarded by one mutex and condition variable, and every
 * other part runs on the case's main thread (the host child has a second
 * thread that prints its events).
 */
#ifndef ZELK_FFI_TEST_H
#define ZELK_FFI_TEST_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include "zelk_ffi.h"

/* ---- harness.c ---- */

extern int g_failures;
void check_at(bool ok, const char* file, int line, const char* fmt, ...) __attribute__((format(printf, 4, 5)));
_Noreturn void fail_at(const char* file, int line, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
#define CHECK(cond, ...) check_at((cond), __FILE__, __LINE__, __VA_ARGS__)
/* Stops the case: what follows depends on it. */
#define REQUIRE(cond, ...) \
  do {                     \
    if (!(cond)) fail_at(__FILE__, __LINE__, __VA_ARGS__); \
  } while (0)
#define CHECK_STR(got, want) check_str_at((got), (want), __FILE__, __LINE__)
void check_str_at(const char* got, const char* want, const char* file, int line);
bool starts_with(const char* s, const char* prefix);

/* The case's own folder (made fresh under $TMPDIR, removed at exit) and paths in it. */
const char* scratch_dir(void);
char* scratch_path(const char* name); /* malloc'd */
void write_file(const char* path, const void* data, size_t len);
char* read_file(const char* path, size_t* len); /* malloc'd, NUL-terminated; NULL when unreadable */
char* xstrdup(const char* s);
char* xasprintf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
double now_seconds(void); /* monotonic */
int64_t unix_seconds(void);
int64_t unix_millis(void);

/* Forks `argv` with stdin/stdout on pipes (either may be NULL) and stderr into `log_path`;
   the child dies with this process (peers.c). */
pid_t spawn_child(char* const argv[], char* const envp[], int* to_child, int* from_child, const char* log_path);
/* Children die with this process; at exit they are killed and reaped. */
void track_child(pid_t pid);
void untrack_child(pid_t pid);
/* The child's wait status once it ends; killed (SIGKILL) when it runs past timeout_s. */
int wait_exit(pid_t pid, double timeout_s);

/* A line reader over a child's pipe, with a deadline per line. */
typedef struct LineReader {
  int fd;
  char buf[65536];
  size_t len;
} LineReader;
/* The next line (without its newline) into `out`, or false at EOF or after `timeout_s`. */
bool read_line(LineReader* r, char* out, size_t cap, double timeout_s);
/* A line already read into the reader's buffer, without waiting; false when none is whole yet. */
bool take_line(LineReader* r, char* out, size_t cap);

/* ---- bridge.c ---- */

typedef struct Lib {
  void* dl;
  void (*store_post_fn)(zk_post_fn);
  intptr_t (*init_ui_api)(void*);
  void (*shutdown)(void);
  void (*free_sync_result)(zk_value*);
  zk_byte_buffer* (*new_byte_buffer)(int32_t);
  void (*app_retain)(uintptr_t);
  void (*session_retain)(uintptr_t);
  void (*app_release)(uintptr_t);
  void (*session_release)(uintptr_t);
  int32_t (*content_hash)(void);
  uint8_t* (*new_box_ffi_permissions)(void);

  zk_value* (*my_id)(uintptr_t);
  zk_value* (*fingerprint)(uintptr_t);
  zk_value* (*is_host)(uintptr_t);
  zk_value* (*is_personal)(uintptr_t);
  zk_value* (*session_password)(uintptr_t);
  zk_value* (*set_session_password)(uintptr_t, zk_byte_buffer*);
  zk_value* (*set_consent)(uintptr_t, uint8_t, uint8_t*);
  zk_value* (*end_hosting_session)(uintptr_t);
  zk_value* (*start_pairing)(uintptr_t);
  zk_value* (*cancel_pairing)(uintptr_t);
  zk_value* (*active_pairing)(uintptr_t);
  zk_value* (*paired_devices)(uintptr_t);
  zk_value* (*unpair_device)(uintptr_t, zk_byte_buffer*);
  zk_value* (*pinned_hosts)(uintptr_t);
  zk_value* (*forget_host)(uintptr_t, zk_byte_buffer*);
  void (*connect)(int64_t, uintptr_t, zk_byte_buffer*, zk_byte_buffer*);
  void (*pair)(int64_t, uintptr_t, zk_byte_buffer*, zk_byte_buffer*, zk_byte_buffer*);
  void (*host_send_chat)(int64_t, uintptr_t, zk_byte_buffer*);
  void (*host_send_file)(int64_t, uintptr_t, zk_byte_buffer*);
  void (*start_hosting)(int64_t, uintptr_t, zk_byte_buffer*);

  void (*events)(int64_t, uintptr_t, zk_byte_buffer*);
  void (*link_path)(int64_t, uintptr_t);
  void (*permissions)(int64_t, uintptr_t);
  void (*remote_addr)(int64_t, uintptr_t);
  void (*send_pointer)(int64_t, uintptr_t, double, double, int32_t, uint8_t);
  void (*send_scroll)(int64_t, uintptr_t, double, double);
  void (*send_key)(int64_t, uintptr_t, uint32_t, uint8_t, uint32_t);
  void (*set_monitor)(int64_t, uintptr_t, uint32_t);
  void (*set_quality)(int64_t, uintptr_t, int32_t);
  void (*reboot)(int64_t, uintptr_t, uint8_t);
  void (*send_chat)(int64_t, uintptr_t, zk_byte_buffer*);
  void (*send_file)(int64_t, uintptr_t, zk_byte_buffer*);
  void (*disconnect)(int64_t, uintptr_t);

  void (*zelk_app_new)(int64_t, zk_byte_buffer*, zk_byte_buffer*, zk_byte_buffer*, zk_byte_buffer*, uint8_t);
  void (*agent_request)(int64_t, zk_byte_buffer*);
} Lib;

extern Lib L;

/* Every export the library must offer, by name (NULL-terminated). */
extern const char* const kRequiredExports[];
/* Exports it may offer besides (allocators nobody consumes, dispatchers). */
extern const char* const kOptionalExports[];

/* dlopen by name, bind every export, install the post function. Stops the case on failure. */
void lib_open(void);
/* Installs the post function again (after zelkapp_shutdown uninstalled it). */
void lib_install_post(void);

/* Ports: every reply posted to a port waits in its queue, copied. */
int64_t new_port(void);
/* The next message of `port`, or NULL after `timeout_s`; the caller frees it with value_free. */
zk_value* port_next(int64_t port, double timeout_s);
/* How many messages the post function refused or saw for unknown ports (none expected). */
int posts_refused(void);
/* Called (from the library's thread, inside the post function) for every message of `port`
   before it is queued. */
typedef void (*PostHook)(int64_t port, const zk_value* message, void* ctx);
void set_post_hook(int64_t port, PostHook hook, void* ctx);
/* Every post of `port` is counted and dropped (frames released at once): the benchmark's consumer. */
void set_counting_port(int64_t port);
uint64_t counted_posts(int64_t port);

/* Copy of a message tree (ZK_EXT_BYTES adopted, released by value_free). */
zk_value* value_copy(const zk_value* v);
void value_free(zk_value* v);
/* Printable form of a tree, for failure messages (malloc'd). */
char* value_show(const zk_value* v);

/* Tree walking; out-of-shape access answers NULL / defaults, so checks can report it. */
const zk_value* item(const zk_value* list, intptr_t i);
intptr_t list_len(const zk_value* v);     /* -1 when not a list */
bool is_kind(const zk_value* v, int kind);
const char* text_of(const zk_value* v);   /* NULL when not a text */
int64_t i64_of(const zk_value* v);
bool bool_of(const zk_value* v);

/* Replies. */
int reply_action(const zk_value* reply); /* -1 when not a reply */
const zk_value* reply_payload(const zk_value* reply);
/* Checks that `reply` is [0, text] and returns the text (NULL otherwise). */
const char* ok_text(const zk_value* reply, const char* what);

/* A text argument: a new byte buffer filled with `s` (or `len` raw bytes). */
zk_byte_buffer* buf_text(const char* s);
zk_byte_buffer* buf_bytes(const void* data, int32_t len);
zk_byte_buffer* buf_port(int64_t port);

/* Handle passing: each call takes one strong reference over. */
uintptr_t app_ref(uintptr_t app);
uintptr_t session_ref(uintptr_t session);
/* The handle address of a handle result [address, 64]; 0 when the reply is something else. */
uintptr_t handle_of(const zk_value* reply);

/* Creates an application handle against `rendezvous`; stops the case when it fails. */
uintptr_t app_new(const char* rendezvous, const char* name, const char* role, const char* data_dir, bool personal);
/* Runs a synchronous export and keeps a copy of its reply (the library's reply is freed). */
zk_value* sync_reply(zk_value* reply);
/* Waits for the one reply of an asynchronous call. Stops the case when none comes. */
zk_value* await_reply(int64_t port, double timeout_s, const char* what);

enum event_kind {
  EV_INCOMING_CONNECT = 0, EV_PAIRED, EV_SECURITY_ALERT, EV_CONSENT_REQUESTED, EV_AUTHENTICATED,
  EV_VIDEO, EV_CHAT, EV_STATS, EV_FILE_PROGRESS, EV_FILE_DONE, EV_FILE_FAILED, EV_ENDED, EV_ERROR,
};
const char* event_name(int kind);
/* The kind of an event reply [0, FfiSessionEvent]; -1 for anything else ([2] included). */
int event_kind(const zk_value* reply);
/* The event record inside [0, event]. */
const zk_value* event_of(const zk_value* reply);
/* Waits on an event port for an event of `kind`, skipping the kinds in `skip_mask`
   (bit per kind); any other event or the end of the stream stops the case. */
zk_value* await_event(int64_t sink, int kind, uint32_t skip_mask, double timeout_s);
#define SKIP(kind) (1u << (kind))

/* ---- peers.c ---- */

typedef struct Rendezvous {
  pid_t pid;
  char address[64]; /* "127.0.0.1:PORT" */
  char relay[64];   /* "127.0.0.1:PORT", empty without a relay */
  char data[512];
  char relay_public[64]; /* what relay hints name, when not the relay's own address */
  bool with_relay;
} Rendezvous;
/* Options the next servers start with besides their addresses (NULL-terminated; kept, not copied). */
void rendezvous_options(const char* const* options);
void rendezvous_start(Rendezvous* r, bool with_relay);
void rendezvous_start_relay_at(Rendezvous* r, bool with_relay, const char* relay_public);
/* With the relay on `relay_listen` ("127.0.0.1:PORT"; NULL: no relay), for a caller that must
   know the relay's port before the server starts. */
void rendezvous_start_relay_on(Rendezvous* r, const char* relay_listen, const char* relay_public);
/* Stops it (SIGTERM, waits); rendezvous_restart brings it back on the same ports and data. */
void rendezvous_stop(Rendezvous* r);
void rendezvous_restart(Rendezvous* r);
/* Moves a PC ID from one device to another in the server's database (server stopped):
   the device that held `to_id` is forgotten, and the key behind `from_id` gets `to_id`. */
void rendezvous_move_id(Rendezvous* r, const char* from_id, const char* to_id);

/* A UDP port on loopback that answers QUIC only with a version nobody speaks; its address. */
char* other_quic_start(void);

/* A host PC in a child process: the same library, hosting through start_hosting. */
typedef struct Host {
  pid_t pid;
  int to_child;
  LineReader from_child;
  char id[32];
  char fingerprint[32];
  char dir[512];
  /* Every "event ..." line the host printed, in order. */
  char** events;
  size_t n_events;
} Host;
/* Starts a host against `rendezvous` in folder `dir` (its HOME and data directory), with the
   session password `password`; returns once it hosts. */
void host_start(Host* h, const char* rendezvous, const char* dir, bool personal, const char* password);
/* Sends one command line; host_expect waits for a line starting with `prefix` and returns a
   copy of its rest (events seen meanwhile are recorded). */
void host_send(Host* h, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
char* host_expect(Host* h, const char* prefix, double timeout_s);
/* Waits until an event line starting with "event <prefix>" has been recorded; returns its rest. */
char* host_expect_event(Host* h, const char* prefix, double timeout_s);
void host_kill(Host* h);
void host_stop(Host* h);
/* The child's side: this program run as "host RENDEZVOUS DIR PERSONAL PASSWORD". */
int host_main(int argc, char** argv);
/* One line to standard output, whole and at once, from any thread (how a child answers). */
void say(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

/* ---- agent_server.c ---- */

typedef struct AgentServer AgentServer;
/* Listens on `path`; for each of the next `connections` connections reads one line into
   `requests` and answers with the next reply (NULL: close without writing). */
AgentServer* agent_server_start(const char* path, const char* const* replies, int connections);
/* Joins the server thread; returns the request lines it read ("" for none), malloc'd. */
char** agent_server_finish(AgentServer* s, int* count);

#endif
