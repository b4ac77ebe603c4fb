#pragma once
// What a ZelkApp handle refers to: one engine with the application's own
// settings around it (the session password, the host permission flags, the
// role), the current hosting run and a watch on the sink of its event stream.
//
// The engine is kept registered by an EngineKeeper: when its rendezvous link
// is lost, a fresh engine from the same configuration registers again and
// replaces it, whether or not the handle hosts or has a session running.
// Hosting starts take turns (hosting_turn), so that each run replaces the
// run that was current when it started, and no other.
//
// THREADING: shared (std::shared_ptr) between the handle and the tasks its
// operations start; every field has a short lock of its own, never held
// across a wait, and no two are held at once.

#include <memory>
#include <mutex>
#include <string>

#include "event_sink.hpp"
#include "zelk/base/async_mutex.hpp"
#include "zelk/core/engine.hpp"
#include "zelk/core/engine_keeper.hpp"
#include "zelk/core/engine_config.hpp"
#include "zelk/core/hosting_handle.hpp"
#include "zelk/wire/control_msg.hpp"

namespace zelk::ffi {

class ZelkAppState {
 public:
  ZelkAppState(std::shared_ptr<core::EngineKeeper> keeper, std::string session_password, bool is_viewer);

  // The current engine (see the header comment).
  std::shared_ptr<core::Engine> engine() const { return keeper_->engine(); }
  const std::shared_ptr<core::EngineKeeper>& keeper() const { return keeper_; }
  // Held by a hosting start from before it looks at the current run until it has replaced it.
  AsyncMutex& hosting_turn() { return hosting_turn_; }

  std::string session_password() const;
  void set_session_password(std::string password);

  net::Permissions host_permissions() const;
  void set_host_permissions(net::Permissions flags);

  bool is_viewer() const { return is_viewer_; }

  // The newest hosting run (null before the first) and its stream's sink.
  std::shared_ptr<core::HostingHandle> hosting() const;
  std::optional<EventSink> host_event_sink() const;
  // Makes `run` the current one (the previous run stops taking connections)
  // and watches `sink` without keeping its stream open.
  void replace_hosting(std::shared_ptr<core::HostingHandle> run, const EventSink& sink);

 private:
  const std::shared_ptr<core::EngineKeeper> keeper_;
  AsyncMutex hosting_turn_;
  mutable std::mutex password_mu_;
  std::string session_password_;
  mutable std::mutex permissions_mu_;
  net::Permissions host_permissions_;
  const bool is_viewer_;
  mutable std::mutex hosting_mu_;
  std::shared_ptr<core::HostingHandle> hosting_;
  EventSink::Watch host_sink_;
};

// The object behind a ZelkApp handle.
struct ZelkApp {
  std::shared_ptr<ZelkAppState> state;
};

}  // namespace zelk::ffi
