/*
 * Keeps, per device key, the times of live wrong passwords and an optional lock end, in one map
 * under one mutex. A failure prunes that key's old times, then either appends the new time or, at
 * the locking count, clears the list and sets the lock end. A check compares that end with the
 * clock, and a success erases the entry. Past 4096 entries, a failure first sweeps the dead ones.
 */
#include "host/auth_failures.hpp"

#include <algorithm>

namespace zelk::core {
namespace {

// Beyond this many entries, entries that no longer matter are dropped, so
// that a stream of made-up keys cannot grow the table without bound.
constexpr std::size_t kSweepAbove = 4096;

}  // namespace

bool AuthFailureTable::expired(const std::chrono::steady_clock::time_point& t,
                               const std::chrono::steady_clock::time_point& now) {
  // Only whole seconds count: a failure 899.9 s old truncates to 899 and is kept, and one stamped
  // after now is never expired.
  return now >= t && std::chrono::duration_cast<std::chrono::seconds>(now - t) >= kWindow;
}

bool AuthFailureTable::record_auth_failure(const PublicKey& key) {
  const auto now = clock_();
  std::lock_guard lock(mu_);
  if (entries_.size() > kSweepAbove) forget_stale(now);
  Entry& e = entries_[key];
  std::erase_if(e.failures, [&](const auto& t) { return expired(t, now); });
  // The new failure counts before it is stored, so four live failures plus this one reach 5 and
  // lock.
  const bool locks = e.failures.size() + 1 >= kFailuresToLock;
  if (locks) {
    e.failures.clear();
    e.locked_until = now + kLockout;
  } else {
    e.failures.push_back(now);
  }
  return locks;
}

void AuthFailureTable::clear_auth_failures(const PublicKey& key) {
  std::lock_guard lock(mu_);
  entries_.erase(key);
}

bool AuthFailureTable::is_locked_out(const PublicKey& key) const {
  const auto now = clock_();
  std::lock_guard lock(mu_);
  auto it = entries_.find(key);
  return it != entries_.end() && it->second.locked_until && *it->second.locked_until > now;
}

std::size_t AuthFailureTable::size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

void AuthFailureTable::forget_stale(std::chrono::steady_clock::time_point now) {
  std::erase_if(entries_, [&](const auto& kv) {
    const Entry& e = kv.second;
    if (e.locked_until && *e.locked_until > now) return false;
    // An unlocked entry with no live failure is dropped, including one whose list a lock emptied,
    // since all_of holds on an empty list.
    return std::all_of(e.failures.begin(), e.failures.end(), [&](const auto& t) { return expired(t, now); });
  });
}

}  // namespace zelk::core
