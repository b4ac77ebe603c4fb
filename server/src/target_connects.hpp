#pragma once
// The allowance of connect requests each target device (a PC) gets: a
// bucket per requesting holder (an IPv4 address or an IPv6 /48) and a
// ceiling over all holders together, so that what the host is told stays
// within what its line of announced viewers can take.
//
// While the ceiling has a token, a request needs a token of its holder's and
// one of the ceiling's. Once the ceiling is spent, the holders that keep
// asking must not keep the others out: a request still goes through if its
// holder is light (has spent less than half its burst, and less than the
// holder that spent the most for this target); the ceiling lends it a token,
// down to a floor of minus a quarter of its burst, and the heaviest holder
// pays for it with one token of its own. Other requests refused while the
// ceiling is spent still cost their holder a token, so a holder that keeps
// asking stays heavy and one that asks now and then stays light. Over any
// time T the target is told of at most burst + burst/4 + rate·T requests.
//
// Holder buckets all refill at one rate, so (tokens at their last update −
// rate·time of that update) orders them by their tokens now: a set per target
// ordered by it finds the heaviest in O(log n). Full buckets are forgotten;
// past `max_pairs` (target, holder) buckets, the fullest half is forgotten.
//
// THREADING: every method takes the object's mutex for a short, bounded
// time; the rendezvous threads share one.

#include <chrono>
#include <cstddef>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>

#include "rate_limiter.hpp"

namespace zelk::rendezvous {

class TargetConnects {
 public:
  using Clock = std::chrono::steady_clock;

  enum class Verdict {
    Granted,
    HolderSpent,   // the requesting holder spent its own allowance
    CeilingSpent,  // the ceiling over all holders is spent, and the holder is not light
  };

  TargetConnects(TokenRate per_holder, TokenRate ceiling, std::size_t max_pairs);

  // Decides one request from `holder` for `target`, and spends accordingly.
  Verdict take(const std::string& target, const std::string& holder, Clock::time_point now);

  // (Target, holder) buckets held.
  std::size_t pairs() const {
    std::lock_guard lock(mu_);
    return pairs_;
  }

 private:
  struct Bucket {
    double tokens;
    Clock::time_point at;
  };
  struct Target {
    Bucket ceiling;
    std::unordered_map<std::string, Bucket> holders;
    // (tokens − rate·at, holder): the heaviest holder first.
    std::set<std::pair<double, std::string>> by_level;
  };

  // A bucket's tokens at `now`, refilled at `rate`.
  static double refilled(const Bucket& b, TokenRate rate, Clock::time_point now);
  double order_key(const Bucket& b) const {
    return b.tokens - per_holder_.per_second * std::chrono::duration<double>(b.at.time_since_epoch()).count();
  }
  void set_holder(Target& t, const std::string& holder, Bucket& b, Bucket now);
  void erase_holder(Target& t, const std::string& holder);
  // Forgets the target's holders whose buckets are full again.
  void forget_full(Target& t, Clock::time_point now);
  // Forgets full buckets of every target, and targets left with nothing to remember.
  void sweep(Clock::time_point now);
  // Makes room for one more pair. Both may forget whole targets: call them
  // before holding on to one.
  void make_room(Clock::time_point now);

  TokenRate per_holder_;
  TokenRate ceiling_;
  double floor_;
  std::size_t max_pairs_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, Target> targets_;
  std::size_t pairs_ = 0;
  // Callers read the clock before taking the lock: time never runs back here.
  Clock::time_point latest_{};
  std::size_t sweep_at_ = kMinSweep;
  static constexpr std::size_t kMinSweep = 1024;
};

}  // namespace zelk::rendezvous
