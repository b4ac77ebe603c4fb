#pragma once
// What the session host's tasks share: the fixed password that hosting runs
// give their engine, the engine of the run that is hosting now (reached by
// the control socket through the HostedEngine face), and AgentStatus (the
// newest 20 pairings and alerts, the connected viewer).
//
// THREADING: one HostContext is shared (std::shared_ptr) by the main loop,
// the control server and every control connection, on any thread. Each
// member has its own std::mutex, held only for a copy or a swap; no code
// holds two at once. The held engine is called outside its lock, since what
// it does may start or wake the run's coroutines.

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace zelk::agent {

// The engine of a hosting run as the control socket uses it.
class HostedEngine {
 public:
  virtual ~HostedEngine() = default;
  virtual std::string device_id() const = 0;
  // 64 lowercase hex digits.
  virtual std::string public_key_hex() const = 0;
  virtual void set_session_password(const std::string& password) = 0;
  // Ends the hosted viewer's session; false when there was none.
  virtual bool end_hosting_session() = 0;
};

enum class EventKind : std::uint8_t { Paired = 0, Alert = 1 };

struct StatusEvent {
  std::uint64_t seq = 0;
  EventKind kind = EventKind::Paired;
  std::string text;
  bool operator==(const StatusEvent&) const = default;
};

struct AgentStatus {
  static constexpr std::size_t kMaxEvents = 20;
  std::deque<StatusEvent> events;
  std::optional<std::string> connected;
  std::uint64_t last_seq = 0;
};

class HostContext : public std::enable_shared_from_this<HostContext> {
 public:
  explicit HostContext(std::string password) : password_(std::move(password)) {}

  std::string password() const;
  void set_password(std::string password);

  std::shared_ptr<HostedEngine> engine() const;
  void set_engine(std::shared_ptr<HostedEngine> engine);
  // Runs `f` on the held engine (or nullptr), which it keeps meanwhile.
  template <class F>
  auto with_engine(F&& f) {
    const auto held = engine();
    return f(held.get());
  }

  void push_event(EventKind kind, std::string text);
  void set_connected_peer(std::optional<std::string> label);
  // Runs `f` on the status under its lock (a consistent view).
  template <class F>
  auto with_status(F&& f) const {
    std::lock_guard lock(status_mu_);
    return f(status_);
  }

 private:
  mutable std::mutex password_mu_;
  std::string password_;
  mutable std::mutex engine_mu_;
  std::shared_ptr<HostedEngine> engine_;
  mutable std::mutex status_mu_;
  AgentStatus status_;
};

}  // namespace zelk::agent
