#include "post.hpp"

#include <atomic>

#include "zelk/base/log.hpp"

namespace zelk::ffi {
namespace {

std::atomic<zk_post_fn> installed{nullptr};

}  // namespace

bool post(std::int64_t port, Value message) {
  zk_post_fn fn = installed.load(std::memory_order_acquire);
  if (fn == nullptr) {
    log::warn("zelk_ffi::bridge", "no post function installed; message dropped", {log::kv("port", port)});
    return false;
  }
  if (!fn(port, message.get())) {
    log::warn("zelk_ffi::bridge", "the application refused a message; dropped", {log::kv("port", port)});
    return false;
  }
  // The application adopted the external byte lists; free only the rest.
  free_value(message.release(), ExternalBytes::Keep);
  return true;
}

}  // namespace zelk::ffi

extern "C" {

__attribute__((visibility("default"))) void zelkapp_store_post_fn(zk_post_fn post) {
  zelk::ffi::installed.store(post, std::memory_order_release);
}

__attribute__((visibility("default"))) intptr_t zelkapp_init_ui_api(void*) { return 0; }

__attribute__((visibility("default"))) void zelkapp_shutdown(void) {
  zelk::ffi::installed.store(nullptr, std::memory_order_release);
}

__attribute__((visibility("default"))) void zelkapp_free_sync_result(zk_value* reply) {
  zelk::ffi::free_value(reply, zelk::ffi::ExternalBytes::Release);
}

}  // extern "C"
