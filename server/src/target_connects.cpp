#include "target_connects.hpp"

#include <algorithm>
#include <iterator>
#include <tuple>
#include <vector>

namespace zelk::rendezvous {

TargetConnects::TargetConnects(TokenRate per_holder, TokenRate ceiling, std::size_t max_pairs)
    : per_holder_(per_holder),
      ceiling_(ceiling),
      floor_(ceiling.burst / 4),
      max_pairs_(std::max<std::size_t>(max_pairs, 2)) {}

namespace {

double seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

double TargetConnects::refilled(const Bucket& b, TokenRate rate, Clock::time_point now) {
  return std::min(rate.burst, b.tokens + seconds(now - b.at) * rate.per_second);
}

TargetConnects::Verdict TargetConnects::take(const std::string& target, const std::string& holder,
                                             Clock::time_point now) {
  std::lock_guard lock(mu_);
  const auto t = std::max(latest_, now);
  latest_ = t;
  if (pairs_ + targets_.size() >= sweep_at_) sweep(t);
  if (pairs_ >= max_pairs_) {
    const auto known = targets_.find(target);
    if (known == targets_.end() || !known->second.holders.contains(holder)) make_room(t);
  }
  Target& tg = targets_.try_emplace(target, Target{Bucket{ceiling_.burst, t}, {}, {}}).first->second;
  forget_full(tg, t);
  auto mine_it = tg.holders.find(holder);
  if (mine_it == tg.holders.end()) {
    const Bucket full{per_holder_.burst, t};
    mine_it = tg.holders.emplace(holder, full).first;
    tg.by_level.emplace(order_key(full), holder);
    ++pairs_;
  }
  Bucket& mine = mine_it->second;
  const double tokens = refilled(mine, per_holder_, t);
  if (tokens < 1) return Verdict::HolderSpent;

  const double ceiling = refilled(tg.ceiling, ceiling_, t);
  if (ceiling >= 1) {
    tg.ceiling = {ceiling - 1, t};
    set_holder(tg, holder, mine, {tokens - 1, t});
    return Verdict::Granted;
  }
  // The ceiling is spent: the heaviest holder pays for a light holder's request.
  const std::string heaviest_name = tg.by_level.begin()->second;
  Bucket& heaviest = tg.holders.at(heaviest_name);
  const double heaviest_tokens = refilled(heaviest, per_holder_, t);
  const bool light = tokens > heaviest_tokens && tokens > per_holder_.burst / 2;
  set_holder(tg, holder, mine, {tokens - 1, t});
  if (!light || ceiling - 1 < -floor_) return Verdict::CeilingSpent;
  tg.ceiling = {ceiling - 1, t};
  // A debt of one burst at most: the heaviest is back within twice its refill time.
  set_holder(tg, heaviest_name, heaviest, {std::max(-per_holder_.burst, heaviest_tokens - 1), t});
  return Verdict::Granted;
}

void TargetConnects::set_holder(Target& t, const std::string& holder, Bucket& b, Bucket now) {
  t.by_level.erase({order_key(b), holder});
  b = now;
  t.by_level.emplace(order_key(b), holder);
}

void TargetConnects::erase_holder(Target& t, const std::string& holder) {
  const std::string name = holder;  // may refer into the entry erased
  const auto it = t.holders.find(name);
  t.by_level.erase({order_key(it->second), name});
  t.holders.erase(it);
  --pairs_;
}

void TargetConnects::forget_full(Target& t, Clock::time_point now) {
  // Fullest last: stop at the first that has not filled up.
  while (!t.by_level.empty()) {
    const std::string& name = std::prev(t.by_level.end())->second;
    if (refilled(t.holders.at(name), per_holder_, now) < per_holder_.burst) break;
    erase_holder(t, name);
  }
}

void TargetConnects::sweep(Clock::time_point now) {
  for (auto it = targets_.begin(); it != targets_.end();) {
    forget_full(it->second, now);
    const bool idle = it->second.holders.empty() && refilled(it->second.ceiling, ceiling_, now) >= ceiling_.burst;
    it = idle ? targets_.erase(it) : std::next(it);
  }
  // Sweeping again only after the maps have doubled keeps the cost per call constant.
  sweep_at_ = std::max(kMinSweep, (pairs_ + targets_.size()) * 2);
}

void TargetConnects::make_room(Clock::time_point now) {
  sweep(now);
  if (pairs_ < max_pairs_) return;
  // Forgetting a bucket gives its holder back what it spent: the fullest cost
  // the least. Down to half, so that the next time is as far away as this
  // one cost (constant work per call).
  std::vector<std::tuple<double, Target*, std::string>> by_tokens;
  by_tokens.reserve(pairs_);
  for (auto& [name, target] : targets_) {
    for (const auto& [holder, bucket] : target.holders) {
      by_tokens.emplace_back(refilled(bucket, per_holder_, now), &target, holder);
    }
  }
  const std::size_t forget = pairs_ - max_pairs_ / 2;
  std::nth_element(by_tokens.begin(), by_tokens.begin() + static_cast<std::ptrdiff_t>(forget), by_tokens.end(),
                   [](const auto& a, const auto& b) { return std::get<0>(a) > std::get<0>(b); });
  for (std::size_t i = 0; i < forget; ++i) erase_holder(*std::get<1>(by_tokens[i]), std::get<2>(by_tokens[i]));
  sweep_at_ = std::max(kMinSweep, (pairs_ + targets_.size()) * 2);
}

}  // namespace zelk::rendezvous
