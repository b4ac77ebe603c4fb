/*
 * Holds the agent's shared password, hosted engine and status, each behind its own mutex so one
 * guard never blocks another.
 */
#include "zelk/agent/host_context.hpp"

#include <utility>

namespace zelk::agent {

std::string HostContext::password() const {
  std::lock_guard lock(password_mu_);
  return password_;
}

void HostContext::set_password(std::string password) {
  std::lock_guard lock(password_mu_);
  password_ = std::move(password);
}

std::shared_ptr<HostedEngine> HostContext::engine() const {
  std::lock_guard lock(engine_mu_);
  return engine_;
}

void HostContext::set_engine(std::shared_ptr<HostedEngine> engine) {
  // old is declared before the lock, so the previous engine is released after engine_mu_ is
  // unlocked.
  std::shared_ptr<HostedEngine> old;
  std::lock_guard lock(engine_mu_);
  old = std::exchange(engine_, std::move(engine));
}

void HostContext::push_event(EventKind kind, std::string text) {
  std::lock_guard lock(status_mu_);
  // Sequence numbers start at 1 and keep rising; only the newest kMaxEvents stay.
  status_.events.push_back(StatusEvent{++status_.last_seq, kind, std::move(text)});
  while (status_.events.size() > AgentStatus::kMaxEvents) status_.events.pop_front();
}

void HostContext::set_connected_peer(std::optional<std::string> label) {
  std::lock_guard lock(status_mu_);
  status_.connected = std::move(label);
}

}  // namespace zelk::agent
