#pragma once
// The wrong-password table of a host engine: recent wrong passwords per
// viewer device key, and the lockout they lead to. Five failures inside
// 900 s lock the key for 900 s; a successful password clears its entry.
//
// The clock is a parameter so that tests can move time instead of waiting.
//
// THREADING: every method may be called from any thread; each holds the
// table's mutex for one short step.

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "zelk/core/identity.hpp"

namespace zelk::core {

class AuthFailureTable {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  static constexpr std::chrono::seconds kWindow{900};
  static constexpr std::chrono::seconds kLockout{900};
  static constexpr std::size_t kFailuresToLock = 5;

  explicit AuthFailureTable(Clock clock = std::chrono::steady_clock::now) : clock_(std::move(clock)) {}

  // Counts one wrong password of `key`: failures 900 s old or older are
  // forgotten first; the fifth within the window empties the list and locks
  // the key for 900 s. True when this failure locked it.
  bool record_auth_failure(const PublicKey& key);
  // Forgets the key's failures and lifts its lock.
  void clear_auth_failures(const PublicKey& key);
  bool is_locked_out(const PublicKey& key) const;

  std::size_t size() const;

 private:
  struct Entry {
    std::vector<std::chrono::steady_clock::time_point> failures;  // oldest first
    std::optional<std::chrono::steady_clock::time_point> locked_until;
  };
  static bool expired(const std::chrono::steady_clock::time_point& t, const std::chrono::steady_clock::time_point& now);
  void forget_stale(std::chrono::steady_clock::time_point now);

  Clock clock_;
  mutable std::mutex mu_;
  std::map<PublicKey, Entry> entries_;
};

}  // namespace zelk::core
