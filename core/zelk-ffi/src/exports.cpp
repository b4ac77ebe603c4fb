// The exported C functions: the operation exports made from exports.txt, and
// the support exports around them (byte buffers, handle counts, the digest).
#include <cstdlib>

#include "call_frame.hpp"
#include "ops.hpp"
#include "post.hpp"
#include "runtimes.hpp"
#include "zelk_ffi_content_hash.h"

#define ZELK_FFI_API __attribute__((visibility("default")))

#include "zelk_ffi_exports.inc"

namespace {
// Loaded into a program, the library writes nothing to that program's output.
[[maybe_unused]] const bool kQuiet = (zelk::ffi::quiet_until_log_file(), true);
}  // namespace

extern "C" {

ZELK_FFI_API void zelkapp_store_post_fn(zk_post_fn post) { zelk::ffi::install_post_function(post); }

ZELK_FFI_API intptr_t zelkapp_init_ui_api(void*) { return 0; }

ZELK_FFI_API void zelkapp_shutdown(void) {
  zelk::ffi::shut_down_posting();
  zelk::ffi::end_sessions_before_halt();
  zelk::ffi::halt_runtimes();
}

ZELK_FFI_API void zelkapp_free_sync_result(zk_value* reply) {
  zelk::ffi::free_value(reply, zelk::ffi::ExternalBytes::Release);
}

ZELK_FFI_API zk_byte_buffer* zelkapp_new_byte_buffer(int32_t len) {
  try {
    return zelk::ffi::new_byte_buffer(len);
  } catch (...) {
    std::abort();  // out of memory
  }
}

ZELK_FFI_API uint8_t* zelkapp_new_box_ffi_permissions(void) {
  auto* box = static_cast<uint8_t*>(std::calloc(5, 1));
  if (box == nullptr) std::abort();
  return box;
}

ZELK_FFI_API void zelkapp_app_retain(uintptr_t handle) { zelk::ffi::retain_handle(handle); }
ZELK_FFI_API void zelkapp_session_retain(uintptr_t handle) { zelk::ffi::retain_handle(handle); }

ZELK_FFI_API void zelkapp_app_release(uintptr_t handle) {
  zelk::ffi::release_handle_address<zelk::ffi::ZelkApp>(handle);
}

ZELK_FFI_API void zelkapp_session_release(uintptr_t handle) {
  zelk::ffi::release_handle_address<zelk::ffi::ZelkSession>(handle);
}

ZELK_FFI_API int32_t zelkapp_content_hash(void) { return ZELK_FFI_CONTENT_HASH; }

}  // extern "C"
