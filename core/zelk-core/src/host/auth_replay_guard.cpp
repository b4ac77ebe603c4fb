/*
 * Remembers, per device key, the recent SPAKE2 messages and their arrival times, in oldest-first
 * deques under one mutex, so that admit can refuse a repeat within the window. After storing,
 * admit trims the key's deque to the window and to kPerKey, and trims the whole to kTotal: first
 * by sweeping stale messages, then by dropping the oldest of all.
 */
#include "host/auth_replay_guard.hpp"

#include <algorithm>

namespace zelk::core {

bool AuthReplayGuard::fresh(const Seen& s, std::chrono::steady_clock::time_point now) const {
  // A message stamped at t stops counting at exactly t + 900 s.
  return now < s.at + kWindow;
}

bool AuthReplayGuard::seen_locked(const PublicKey& key, std::span<const std::uint8_t> spake_msg,
                                  std::chrono::steady_clock::time_point now) const {
  // A message of the wrong length can match nothing kept, and this check stops std::equal from
  // reading past a shorter span.
  if (spake_msg.size() != crypto::kSpakeMessageLen) return false;
  auto it = by_key_.find(key);
  if (it == by_key_.end()) return false;
  return std::any_of(it->second.begin(), it->second.end(), [&](const Seen& s) {
    return fresh(s, now) && std::equal(s.msg.begin(), s.msg.end(), spake_msg.begin());
  });
}

bool AuthReplayGuard::seen(const PublicKey& key, std::span<const std::uint8_t> spake_msg) const {
  const auto now = clock_();
  std::lock_guard lock(mu_);
  return seen_locked(key, spake_msg, now);
}

bool AuthReplayGuard::admit(const PublicKey& key, std::span<const std::uint8_t> spake_msg) {
  Seen entry{{}, clock_()};
  std::lock_guard lock(mu_);
  if (seen_locked(key, spake_msg, entry.at)) return false;
  if (spake_msg.size() != crypto::kSpakeMessageLen) return true;
  std::copy(spake_msg.begin(), spake_msg.end(), entry.msg.begin());
  auto& list = by_key_[key];
  // The front is the oldest because times are pushed in clock order. Popping while the deque is
  // full makes room, so it ends at most kPerKey long.
  while (!list.empty() && (!fresh(list.front(), entry.at) || list.size() >= kPerKey)) {
    list.pop_front();
    --total_;
  }
  list.push_back(entry);
  ++total_;
  if (total_ > kTotal) forget_stale(entry.at);
  while (total_ > kTotal) forget_oldest();
  return true;
}

std::size_t AuthReplayGuard::size() const {
  std::lock_guard lock(mu_);
  return total_;
}

void AuthReplayGuard::forget_stale(std::chrono::steady_clock::time_point now) {
  for (auto it = by_key_.begin(); it != by_key_.end();) {
    auto& list = it->second;
    while (!list.empty() && !fresh(list.front(), now)) {
      list.pop_front();
      --total_;
    }
    it = list.empty() ? by_key_.erase(it) : std::next(it);
  }
}

// Scans every key's front, which relies on no deque in the map ever being empty: each removal path
// erases a key once its deque empties.
void AuthReplayGuard::forget_oldest() {
  auto oldest = std::min_element(by_key_.begin(), by_key_.end(), [](const auto& a, const auto& b) {
    return a.second.front().at < b.second.front().at;
  });
  oldest->second.pop_front();
  --total_;
  if (oldest->second.empty()) by_key_.erase(oldest);
}

}  // namespace zelk::core
