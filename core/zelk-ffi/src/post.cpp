#include "post.hpp"

#include <atomic>

#include "zelk/base/log.hpp"

namespace zelk::ffi {
namespace {

std::atomic<zk_post_fn> installed{nullptr};

}  // namespace

void install_post_function(zk_post_fn post) { installed.store(post, std::memory_order_release); }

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
