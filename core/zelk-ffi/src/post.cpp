#include "post.hpp"

#include <atomic>

#include "zelk/base/log.hpp"

namespace zelk::ffi {
namespace {

std::atomic<zk_post_fn> installed{nullptr};
// Set by shut_down_posting: the application is going away, and a warning per
// message would only be noise (or, during the process's exit, write to a log
// that is being torn down).
std::atomic<bool> shut_down{false};

}  // namespace

void install_post_function(zk_post_fn post) {
  installed.store(post, std::memory_order_release);
  if (post != nullptr) shut_down.store(false, std::memory_order_release);
}

void shut_down_posting() {
  shut_down.store(true, std::memory_order_release);
  installed.store(nullptr, std::memory_order_release);
}

bool post(std::int64_t port, Value message) {
  zk_post_fn fn = installed.load(std::memory_order_acquire);
  if (fn == nullptr && shut_down.load(std::memory_order_acquire)) return false;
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
