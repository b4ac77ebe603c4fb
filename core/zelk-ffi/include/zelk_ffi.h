/* libzelk_ffi.so: the Brevane core library as plain C.
 *
 * A program that has dlopen and this header can drive the engine: create an
 * application handle (zelkapp_wire_zelk_app_new), pair with and connect to
 * hosts, host this PC, and run whole sessions through session handles.
 *
 * Calls and answers. Every answer is a reply: a ZK_LIST whose first item is a
 * ZK_I32 action: [0, payload] success, [1, text] error, [2] end of stream,
 * [3, text] fault (bad arguments, a broken invariant; never a crash).
 * Synchronous exports return their reply; free it with
 * zelkapp_free_sync_result. Asynchronous exports return at once and later
 * post exactly one reply to `port` through the function installed with
 * zelkapp_store_post_fn. Stream exports post their reply to `port`, then one
 * [0, event] per event and finally [2] to the port whose decimal number is
 * the text in `sink`.
 *
 * Arguments. A text is a zk_byte_buffer from zelkapp_new_byte_buffer filled
 * with UTF-8 (no terminator); the export takes it over, whatever the outcome.
 * A handle argument carries one strong reference that the call drops when it
 * is done: retain before every call that passes a handle, release your own
 * reference when you are finished with the handle. A handle result is the
 * list [ZK_I64 address, ZK_I64 64].
 *
 * Threads. Any thread may call any export, except that synchronous exports
 * called on one of the library's own threads (for example from inside the
 * post function) answer with a fault instead of blocking it. The post
 * function is called from the library's threads.
 *
 * Shutdown. zelkapp_shutdown uninstalls the post function, ends every live
 * session (as a viewer, as disconnect does; as a host, as
 * end_hosting_session does) and closes the library's connections, so that
 * peers learn of it at once (this takes at most about 1.5 s, and is
 * skipped when called on one of the library's own threads), then stops the
 * library's threads; when it returns they have all ended, and nothing more
 * comes from the calls and streams that were under way (no reply, event or
 * [2]). It may be called from several threads at once, and again. From then
 * on every zelkapp_wire_* export is refused with the fault reply
 * [3, "the library has been shut down (zelkapp_shutdown)"]: a synchronous
 * export returns it; an asynchronous or stream export posts it to `port`,
 * from inside the call on the calling thread, when a post function has been
 * installed again with zelkapp_store_post_fn, and otherwise posts nothing, so
 * no reply ever comes; a stream's `sink` gets nothing. A refused call still
 * takes over its text and permission arguments, but does not drop the
 * reference its handle argument carries.
 */
#ifndef ZELK_FFI_H
#define ZELK_FFI_H

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Message values ---- */

enum zk_kind {
  ZK_NULL = 0, ZK_BOOL = 1, ZK_I32 = 2, ZK_I64 = 3, ZK_F64 = 4,
  ZK_TEXT = 5,       /* NUL-terminated UTF-8 */
  ZK_LIST = 6,       /* records, lists of records, replies */
  ZK_BYTES = 7,      /* copied bytes (used for an empty byte list) */
  ZK_EXT_BYTES = 8,  /* bytes handed over without a copy */
};

typedef struct zk_value zk_value;
struct zk_value {
  int32_t kind;  /* enum zk_kind */
  union {
    bool b;
    int32_t i32;
    int64_t i64;
    double f64;
    char* text;
    struct { intptr_t len; zk_value** items; } list;
    struct { intptr_t len; uint8_t* data; } bytes;
    struct { intptr_t len; uint8_t* data; void* peer; void (*release)(void* peer); } ext;
  } v;
};

/* ---- Posting ---- */

/* Called by the core, from any thread, once per reply. The callee copies what it keeps before it
   returns; it adopts the bytes of every ZK_EXT_BYTES item only when it returns true, and later
   calls ext.release(ext.peer) once for each. The core frees the rest of the tree after the call;
   when the callee returns false (or no function is installed) the core logs a warning and frees
   everything, external buffers included. */
typedef bool (*zk_post_fn)(int64_t port, const zk_value* message);

void zelkapp_store_post_fn(zk_post_fn post);     /* the installer; NULL uninstalls */
intptr_t zelkapp_init_ui_api(void* ui_api);      /* the UI-runtime initialiser: accepts NULL, returns 0 */
void zelkapp_shutdown(void);                     /* the shutdown callback (see Shutdown above) */
void zelkapp_free_sync_result(zk_value* reply);  /* frees a synchronous export's reply (NULL is fine) */

/* ---- Byte buffers, handles, digest ---- */

typedef struct { uint8_t* ptr; int32_t len; } zk_byte_buffer;
zk_byte_buffer* zelkapp_new_byte_buffer(int32_t len);  /* negative len: a 0-length buffer */
void zelkapp_app_retain(uintptr_t handle);       /* one body for both handle types */
void zelkapp_session_retain(uintptr_t handle);
void zelkapp_app_release(uintptr_t handle);
void zelkapp_session_release(uintptr_t handle);
int32_t zelkapp_content_hash(void);

/* The argument form of FfiPermissions: five zeroed bytes (view, control, clipboard, files, audio),
   taken over by the export it is passed to. */
uint8_t* zelkapp_new_box_ffi_permissions(void);

/* ---- Operations ----
   Records inside replies are lists in field order:
     FfiSessionEvent [kind i32, text?, permissions?, frame?, chat?, stats?, file?]
       kind: 0 incomingConnect, 1 paired, 2 securityAlert, 3 consentRequested, 4 authenticated,
             5 video, 6 chat, 7 stats, 8 fileProgress, 9 fileDone, 10 fileFailed, 11 ended, 12 error
     FfiPermissions  [view, control, clipboard, files, audio]   (bools)
     FfiFrame        [width i64, height i64, pixels bytes (R,G,B,A rows, no padding)]
     FfiChat         [id, text, time_ms i64, mine bool]
     FfiStats        [fps f64, rtt_ms i64, kbps i64]
     FfiFile         [transfer_id, name, done i64, total i64, incoming bool, path?, error?]
     FfiPairingCode  [code, display, expires_at i64]
     FfiPairedDevice [key, fingerprint, name, paired_at i64, last_seen i64?]
     FfiPinnedHost   [device_id, name, fingerprint, paired_at i64]
   FfiQuality arguments: 0 speed, 1 balanced, 2 quality. */

/* BEGIN EXPORTS: made from exports.txt; rewrite with the target zelk_ffi_update_header */
zk_value* zelkapp_wire_ZelkApp_my_id(uintptr_t that);
zk_value* zelkapp_wire_ZelkApp_fingerprint(uintptr_t that);
zk_value* zelkapp_wire_ZelkApp_is_host(uintptr_t that);
zk_value* zelkapp_wire_ZelkApp_is_personal(uintptr_t that);
zk_value* zelkapp_wire_ZelkApp_session_password(uintptr_t that);
zk_value* zelkapp_wire_ZelkApp_set_session_password(uintptr_t that, zk_byte_buffer* password);
zk_value* zelkapp_wire_ZelkApp_set_consent(uintptr_t that, uint8_t allow, uint8_t* permissions);
zk_value* zelkapp_wire_ZelkApp_end_hosting_session(uintptr_t that);
zk_value* zelkapp_wire_ZelkApp_start_pairing(uintptr_t that);
zk_value* zelkapp_wire_ZelkApp_cancel_pairing(uintptr_t that);
zk_value* zelkapp_wire_ZelkApp_active_pairing(uintptr_t that);
zk_value* zelkapp_wire_ZelkApp_paired_devices(uintptr_t that);
zk_value* zelkapp_wire_ZelkApp_unpair_device(uintptr_t that, zk_byte_buffer* key);
zk_value* zelkapp_wire_ZelkApp_pinned_hosts(uintptr_t that);
zk_value* zelkapp_wire_ZelkApp_forget_host(uintptr_t that, zk_byte_buffer* peer_id);
void zelkapp_wire_ZelkApp_connect(int64_t port, uintptr_t that, zk_byte_buffer* peer_id, zk_byte_buffer* password);
void zelkapp_wire_ZelkApp_pair(int64_t port, uintptr_t that, zk_byte_buffer* peer_id, zk_byte_buffer* code, zk_byte_buffer* name);
void zelkapp_wire_ZelkApp_host_send_chat(int64_t port, uintptr_t that, zk_byte_buffer* text);
void zelkapp_wire_ZelkApp_host_send_file(int64_t port, uintptr_t that, zk_byte_buffer* path);
void zelkapp_wire_ZelkApp_start_hosting(int64_t port, uintptr_t that, zk_byte_buffer* sink);
void zelkapp_wire_ZelkSession_events(int64_t port, uintptr_t that, zk_byte_buffer* sink);
void zelkapp_wire_ZelkSession_link_path(int64_t port, uintptr_t that);
void zelkapp_wire_ZelkSession_permissions(int64_t port, uintptr_t that);
void zelkapp_wire_ZelkSession_remote_addr(int64_t port, uintptr_t that);
void zelkapp_wire_ZelkSession_send_pointer(int64_t port, uintptr_t that, double x, double y, int32_t button, uint8_t down);
void zelkapp_wire_ZelkSession_send_scroll(int64_t port, uintptr_t that, double dx, double dy);
void zelkapp_wire_ZelkSession_send_key(int64_t port, uintptr_t that, uint32_t usage, uint8_t down, uint32_t modifiers);
void zelkapp_wire_ZelkSession_set_monitor(int64_t port, uintptr_t that, uint32_t index);
void zelkapp_wire_ZelkSession_set_quality(int64_t port, uintptr_t that, int32_t quality);
void zelkapp_wire_ZelkSession_reboot(int64_t port, uintptr_t that, uint8_t safe_mode);
void zelkapp_wire_ZelkSession_send_chat(int64_t port, uintptr_t that, zk_byte_buffer* text);
void zelkapp_wire_ZelkSession_send_file(int64_t port, uintptr_t that, zk_byte_buffer* path);
void zelkapp_wire_ZelkSession_disconnect(int64_t port, uintptr_t that);
void zelkapp_wire_zelk_app_new(int64_t port, zk_byte_buffer* rendezvous, zk_byte_buffer* display_name, zk_byte_buffer* role, zk_byte_buffer* data_dir, uint8_t personal);
void zelkapp_wire_agent_request(int64_t port, zk_byte_buffer* request);
/* END EXPORTS */

#ifdef __cplusplus
}
#endif

#endif /* ZELK_FFI_H */
