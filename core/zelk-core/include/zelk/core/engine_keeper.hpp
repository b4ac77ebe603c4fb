#pragma once
// Keeps an owner's engine registered with the rendezvous server. An engine
// never registers twice, so when the current engine's rendezvous link is
// lost (the server restarted, the network went away) the keeper builds a
// fresh engine from the same configuration, which registers again, and makes
// it the current one. It starts on its own the moment the link closes and
// tries again every `tuning.renew_pause` until an engine registers, whether
// or not the owner hosts, connects or has a session running at the time.
//
// What runs on the old engine (a hosted or viewed session) keeps it alive
// and finishes there; a hosting run on it ends as always when its link
// closes, and the owner's next run uses engine() or registered().
//
// THREADING: engine() may be called from any thread;
// registered() is awaited from coroutines on `runtime` (the executor the
// fresh engines' strands are made from). Renewals never overlap: a caller of
// registered() that finds one running waits for it. The keeper's own task
// holds it weakly: releasing the owner's keeper stops the renewals (an
// attempt under way finishes first, and its engine is then released).

#include <atomic>
#include <memory>
#include <mutex>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "zelk/base/async_mutex.hpp"
#include "zelk/base/error.hpp"
#include "zelk/core/engine.hpp"

namespace zelk::core {

class EngineKeeper : public std::enable_shared_from_this<EngineKeeper> {
 public:
  // Starts watching `engine`'s rendezvous link.
  static std::shared_ptr<EngineKeeper> keep(std::shared_ptr<Engine> engine, asio::any_io_executor runtime);

  EngineKeeper(std::shared_ptr<Engine> engine, asio::any_io_executor runtime);
  EngineKeeper(const EngineKeeper&) = delete;
  EngineKeeper& operator=(const EngineKeeper&) = delete;

  // The current engine (its link may be down).
  std::shared_ptr<Engine> engine() const;

  // The current engine when its link is up; otherwise one renewal attempt
  // (or the end of the one under way), whose engine becomes the current one.
  // Errors: those of start_engine.
  asio::awaitable<zelk::Result<std::shared_ptr<Engine>>> registered();

 private:
  void watch(const std::shared_ptr<Engine>& engine);
  static asio::awaitable<void> renew_after_close(std::weak_ptr<EngineKeeper> keeper, std::shared_ptr<Engine> engine);

  const asio::any_io_executor runtime_;
  mutable std::mutex mu_;
  std::shared_ptr<Engine> engine_;
  AsyncMutex renewing_;
};

}  // namespace zelk::core
