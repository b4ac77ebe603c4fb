#include "rate_limiter.hpp"

#include <algorithm>

namespace zelk::rendezvous {

double RateLimiter::refilled(const Bucket& b, Clock::time_point now) const {
  const double elapsed = std::chrono::duration<double>(now - b.at).count();
  return std::min(rate_.burst, b.tokens + std::max(0.0, elapsed) * rate_.per_second);
}

bool RateLimiter::take(const std::string& key, Clock::time_point now) {
  std::lock_guard lock(mu_);
  if (buckets_.size() >= sweep_at_) forget_full(now);
  auto it = buckets_.find(key);
  const double tokens = it == buckets_.end() ? rate_.burst : refilled(it->second, now);
  if (tokens < 1.0) {
    // The refill so far is kept in the bucket; only the time moves on.
    if (it != buckets_.end()) it->second = Bucket{tokens, now};
    return false;
  }
  if (it == buckets_.end()) {
    buckets_.emplace(key, Bucket{tokens - 1.0, now});
  } else {
    it->second = Bucket{tokens - 1.0, now};
  }
  return true;
}

void RateLimiter::give_back(const std::string& key, Clock::time_point now) {
  std::lock_guard lock(mu_);
  auto it = buckets_.find(key);
  if (it == buckets_.end()) return;  // already full again
  it->second = Bucket{std::min(rate_.burst, refilled(it->second, now) + 1.0), now};
}

void RateLimiter::forget_full(Clock::time_point now) {
  std::erase_if(buckets_, [&](const auto& entry) { return refilled(entry.second, now) >= rate_.burst; });
  // Sweeping again only after the map has doubled keeps the cost per call constant.
  sweep_at_ = std::max(kMinSweep, buckets_.size() * 2);
}

}  // namespace zelk::rendezvous
