/*
 * Coalesces session-end requests into one delayed malloc_trim on the blocking pool.
 */
#include "heap_trim.hpp"

#include <atomic>
#include <memory>
#include <system_error>

#include <asio/steady_timer.hpp>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "blocking_pool.hpp"

namespace zelk::core {

void trim_heap_after_session() {
#if defined(__GLIBC__)
  static std::atomic<bool> pending{false};
  if (pending.exchange(true)) return;
  auto timer = std::make_shared<asio::steady_timer>(blocking_executor(), kHeapTrimSettle);
  // The handler owns the timer until it fires; clearing the flag first lets later requests
  // schedule a new trim.
  timer->async_wait([timer](const std::error_code& ec) {
    pending.store(false);
    if (!ec) ::malloc_trim(0);
  });
#endif
}

}  // namespace zelk::core
