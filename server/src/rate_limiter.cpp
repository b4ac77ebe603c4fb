#include "rate_limiter.hpp"

#include <algorithm>
#include <utility>
#include <vector>

namespace zelk::rendezvous {

double RateLimiter::refilled(const Bucket& b, Clock::time_point now) const {
  const double elapsed = std::chrono::duration<double>(now - b.at).count();
  return std::min(rate_.burst, b.tokens + std::max(0.0, elapsed) * rate_.per_second);
}

bool RateLimiter::take(const std::string& key, Clock::time_point now) {
  std::lock_guard lock(mu_);
  if (buckets_.size() >= sweep_at_) forget_full(now);
  auto it = buckets_.find(key);
  if (it == buckets_.end() && buckets_.size() >= max_keys_) make_room(now);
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

void RateLimiter::make_room(Clock::time_point now) {
  forget_full(now);
  if (buckets_.size() < max_keys_) return;
  // Forgetting a bucket gives its key back what it spent: the fullest cost
  // the least. Down to half, so that the next sweep is as far away as this
  // one cost (constant work per call).
  std::vector<std::pair<double, std::unordered_map<std::string, Bucket>::iterator>> by_tokens;
  by_tokens.reserve(buckets_.size());
  for (auto it = buckets_.begin(); it != buckets_.end(); ++it) by_tokens.emplace_back(refilled(it->second, now), it);
  const std::size_t forget = buckets_.size() - max_keys_ / 2;
  std::nth_element(by_tokens.begin(), by_tokens.begin() + static_cast<std::ptrdiff_t>(forget), by_tokens.end(),
                   [](const auto& a, const auto& b) { return a.first > b.first; });
  for (std::size_t i = 0; i < forget; ++i) buckets_.erase(by_tokens[i].second);
  sweep_at_ = std::max(kMinSweep, buckets_.size() * 2);
}

}  // namespace zelk::rendezvous
