#pragma once
// Token buckets by key (a device, an address): each key may act `burst` times
// at once and earns actions back at `per_second`. A key seen for the first
// time starts with a full bucket, and a bucket that has filled up again is
// forgotten, so the map holds only keys that acted recently. A limiter may
// also hold at most `max_keys` buckets: when a new key finds it full, the
// fuller half of the buckets is forgotten (those keys start full again), so
// keys that act the most keep their spent buckets and the map stays bounded
// however many keys act at once.
//
// Callers pass the current time, so tests drive the refill themselves.
//
// THREADING: every method takes the limiter's mutex for a short, bounded
// time; the rendezvous threads (and the endpoints' gates) share limiters.

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <limits>
#include <mutex>
#include <string>
#include <unordered_map>

namespace zelk::rendezvous {

struct TokenRate {
  double burst = 1;
  double per_second = 1;
};

class RateLimiter {
 public:
  using Clock = std::chrono::steady_clock;

  static constexpr std::size_t kUnbounded = std::numeric_limits<std::size_t>::max();

  explicit RateLimiter(TokenRate rate, std::size_t max_keys = kUnbounded)
      : rate_(rate), max_keys_(std::max<std::size_t>(max_keys, 2)) {}

  // Spends one action of `key`: false (and nothing spent) when none is left.
  bool take(const std::string& key, Clock::time_point now);
  // Hands back an action taken earlier that turned out not to count.
  void give_back(const std::string& key, Clock::time_point now);
  // Keys whose buckets are not known to be full.
  std::size_t tracked() const {
    std::lock_guard lock(mu_);
    return buckets_.size();
  }

 private:
  struct Bucket {
    double tokens;
    Clock::time_point at;
  };
  double refilled(const Bucket& b, Clock::time_point now) const;
  void forget_full(Clock::time_point now);
  // Makes room for one more key once the map holds max_keys_.
  void make_room(Clock::time_point now);

  TokenRate rate_;
  std::size_t max_keys_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, Bucket> buckets_;
  std::size_t sweep_at_ = kMinSweep;
  static constexpr std::size_t kMinSweep = 1024;
};

}  // namespace zelk::rendezvous
