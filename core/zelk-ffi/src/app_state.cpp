/*
 * Keeps the application state's mutable settings. Each of the password, the permission flags and
 * the hosting run with its sink watch is read and written under its own mutex. Values are copied
 * out, so no lock outlives the call. replace_hosting swaps the run and the sink watch together,
 * then stops the old run only after the lock is released.
 */
#include "app_state.hpp"

#include "zelk/core/host_options.hpp"

namespace zelk::ffi {

// Host permissions always start from core::kDefaultHostPermissions; only set_host_permissions
// changes them later.
ZelkAppState::ZelkAppState(std::shared_ptr<core::EngineKeeper> keeper, std::string session_password, bool is_viewer)
    : keeper_(std::move(keeper)),
      session_password_(std::move(session_password)),
      host_permissions_(core::kDefaultHostPermissions),
      is_viewer_(is_viewer) {}

std::string ZelkAppState::session_password() const {
  std::lock_guard lock(password_mu_);
  return session_password_;
}

void ZelkAppState::set_session_password(std::string password) {
  std::lock_guard lock(password_mu_);
  session_password_ = std::move(password);
}

net::Permissions ZelkAppState::host_permissions() const {
  std::lock_guard lock(permissions_mu_);
  return host_permissions_;
}

void ZelkAppState::set_host_permissions(net::Permissions flags) {
  std::lock_guard lock(permissions_mu_);
  host_permissions_ = flags;
}

std::shared_ptr<core::HostingHandle> ZelkAppState::hosting() const {
  std::lock_guard lock(hosting_mu_);
  return hosting_;
}

std::optional<EventSink> ZelkAppState::host_event_sink() const {
  std::lock_guard lock(hosting_mu_);
  // The watch keeps no stream open, so this may come back empty even while a run is current.
  return host_sink_.lock();
}

void ZelkAppState::replace_hosting(std::shared_ptr<core::HostingHandle> run, const EventSink& sink) {
  std::shared_ptr<core::HostingHandle> previous;
  {
    std::lock_guard lock(hosting_mu_);
    // The run and the sink watch change under one lock, so hosting() and host_event_sink() never
    // see a new run paired with the previous sink.
    previous = std::exchange(hosting_, std::move(run));
    host_sink_ = sink.watch();
  }
  // Outside the lock: stopping the previous run may hop to the engine.
  if (previous) previous->stop();
}

}  // namespace zelk::ffi
