/*
 * Runs one detached coroutine on the engine executor that drains an event receiver until it yields
 * nothing. Each event goes to the optional observer, is converted, and is added to the sink. The
 * loop stops early at the first failed add. When the coroutine returns, its receiver and its copy
 * of the sink are released.
 */
#include "event_pump.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "runtimes.hpp"

namespace zelk::ffi {
namespace {

asio::awaitable<void> pump_events(core::EventReceiver events, EventSink sink,
                                  std::function<void(const core::SessionEvent&)> observe) {
  // An empty result from recv is the end of the channel and ends the loop.
  while (auto event = co_await events.recv()) {
    if (observe) observe(*event);
    // A failed add breaks out, so the receiver is dropped and the sender's next try_send sees the
    // channel closed.
    if (!sink.add(to_ffi_event(std::move(*event)))) break;
  }
}

}  // namespace

void spawn_event_pump(core::EventReceiver events, EventSink sink,
                      std::function<void(const core::SessionEvent&)> observe) {
  asio::co_spawn(engine_executor(), pump_events(std::move(events), std::move(sink), std::move(observe)),
                 asio::detached);
}

}  // namespace zelk::ffi
