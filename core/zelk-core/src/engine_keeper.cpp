/*
 * Keeps a device registered by replacing its engine when the rendezvous connection closes. keep
 * builds the keeper and starts a detached watch that awaits the close on the engine's strand, then
 * calls registered until it succeeds, pausing between tries. registered runs one renewal at a
 * time, reuses the engine if its link is still open, or else starts a fresh one from the same
 * config, swaps it in under mu_ and watches it too.
 */
#include "zelk/core/engine_keeper.hpp"

#include <asio/co_spawn.hpp>
#include <asio/use_awaitable.hpp>

#include "zelk/base/log.hpp"
#include "zelk/base/task.hpp"
#include "zelk/base/timeout.hpp"
#include "zelk/core/live_sessions.hpp"

namespace zelk::core {
namespace {

constexpr std::string_view kLog = "zelk_core::engine";

// These run on the engine's strand, where its QUIC objects live.
asio::awaitable<std::shared_ptr<net::QuicConnection>> link_of(std::shared_ptr<Engine> engine) {
  co_return engine->rendezvous()->connection();
}

asio::awaitable<bool> link_open(std::shared_ptr<Engine> engine) {
  // Open means no close info has been recorded on the connection yet.
  co_return !engine->rendezvous()->connection()->close_info().has_value();
}

asio::awaitable<void> until_closed(std::shared_ptr<net::QuicConnection> conn) { co_await conn->closed(); }

}  // namespace

std::shared_ptr<EngineKeeper> EngineKeeper::keep(std::shared_ptr<Engine> engine, asio::any_io_executor runtime) {
  auto keeper = std::make_shared<EngineKeeper>(engine, std::move(runtime));
  keeper->watch(engine);
  return keeper;
}

EngineKeeper::EngineKeeper(std::shared_ptr<Engine> engine, asio::any_io_executor runtime)
    : runtime_(std::move(runtime)), engine_(std::move(engine)) {}

std::shared_ptr<Engine> EngineKeeper::engine() const {
  std::lock_guard lock(mu_);
  return engine_;
}

void EngineKeeper::watch(const std::shared_ptr<Engine>& engine) {
  // The task holds only a weak pointer to the keeper, so the watch alone never keeps it alive.
  zelk::spawn_task(runtime_, renew_after_close(weak_from_this(), engine), "rendezvous link watch").detach();
}

asio::awaitable<void> EngineKeeper::renew_after_close(std::weak_ptr<EngineKeeper> weak,
                                                      std::shared_ptr<Engine> engine) {
  // Only the address is kept, to compare with the keeper's current engine once the shared pointer
  // is dropped.
  const Engine* watched = engine.get();
  auto strand = engine->executor();
  auto conn = co_await asio::co_spawn(strand, link_of(engine), asio::use_awaitable);
  // Waiting must not keep the engine alive: once its owners let go, its
  // rendezvous connection closes, and the wait ends.
  engine.reset();
  co_await asio::co_spawn(strand, until_closed(std::move(conn)), asio::use_awaitable);
  // The process closed it on its way out.
  if (ending_for_exit()) co_return;
  for (;;) {
    // Each pass locks the weak pointer again; a keeper that has been destroyed ends the loop.
    auto keeper = weak.lock();
    if (!keeper) co_return;
    // A newer engine has a watch of its own.
    if (keeper->engine().get() != watched) co_return;
    log::info(kLog, "rendezvous link lost; registering again");
    auto renewed = co_await keeper->registered();
    if (renewed) co_return;
    const auto pause = keeper->engine()->config().tuning.renew_pause;
    log::info(kLog, "registering again failed; trying again",
              {log::display("error", renewed.error().message()), log::kv("in", zelk::format_duration(pause))});
    // Dropped before sleeping, so a pause does not keep the keeper alive.
    keeper.reset();
    co_await zelk::sleep_for(pause);
  }
}

asio::awaitable<zelk::Result<std::shared_ptr<Engine>>> EngineKeeper::registered() {
  auto self = shared_from_this();
  // renewing_ lets one renewal run at a time: after a close only one engine is started, and later
  // callers find its link open.
  auto turn = co_await renewing_.lock();
  auto current = engine();
  const bool open = co_await asio::co_spawn(current->executor(), link_open(current), asio::use_awaitable);
  if (open) co_return current;
  // The fresh engine reuses the old one's config and is started on the runtime executor, not on
  // the old strand.
  auto fresh = co_await asio::co_spawn(runtime_, start_engine(current->config()), asio::use_awaitable);
  if (!fresh) co_return std::unexpected(fresh.error());
  std::shared_ptr<Engine> replaced;
  {
    std::lock_guard lock(mu_);
    // The old engine is held in replaced until the coroutine ends, so its destructor runs outside
    // the lock.
    replaced = std::exchange(engine_, *fresh);
  }
  log::info(kLog, "registered again with a fresh engine", {log::kv("device_id", (*fresh)->device_id())});
  // The new engine gets its own watch; the old watch sees the engine change and stops.
  watch(*fresh);
  co_return std::move(*fresh);
}

}  // namespace zelk::core
