#include "rate_limiter.hpp"

#include <algorithm>
#include <string>

#include <gtest/gtest.h>

namespace zelk::rendezvous {
namespace {

using namespace std::chrono_literals;
using Clock = RateLimiter::Clock;

TEST(RateLimiter, SpendsTheBurstThenEarnsActionsBackAtTheRate) {
  RateLimiter limit({.burst = 3, .per_second = 2});
  const auto t0 = Clock::now();
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(limit.take("a", t0)) << i;
  EXPECT_FALSE(limit.take("a", t0));
  EXPECT_FALSE(limit.take("a", t0 + 499ms));
  EXPECT_TRUE(limit.take("a", t0 + 500ms));  // one earned in half a second
  EXPECT_FALSE(limit.take("a", t0 + 500ms));
  // Refused attempts do not push the refill back.
  EXPECT_FALSE(limit.take("a", t0 + 800ms));
  EXPECT_TRUE(limit.take("a", t0 + 1000ms));
  // A long pause earns no more than the burst.
  const auto later = t0 + 1h;
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(limit.take("a", later)) << i;
  EXPECT_FALSE(limit.take("a", later));
}

TEST(RateLimiter, KeysAreIndependentAndAGivenBackActionCanBeSpentAgain) {
  RateLimiter limit({.burst = 1, .per_second = 0.1});
  const auto t0 = Clock::now();
  EXPECT_TRUE(limit.take("a", t0));
  EXPECT_FALSE(limit.take("a", t0));
  EXPECT_TRUE(limit.take("b", t0));
  limit.give_back("a", t0 + 1s);
  EXPECT_TRUE(limit.take("a", t0 + 1s));
  EXPECT_FALSE(limit.take("a", t0 + 1s));
  limit.give_back("unknown", t0);  // a full bucket stays full
  EXPECT_TRUE(limit.take("unknown", t0));
  EXPECT_FALSE(limit.take("unknown", t0));
}

TEST(RateLimiter, BucketsThatFilledUpAreForgotten) {
  RateLimiter limit({.burst = 2, .per_second = 1});
  const auto t0 = Clock::now();
  for (int i = 0; i < 1500; ++i) ASSERT_TRUE(limit.take("old" + std::to_string(i), t0));
  EXPECT_EQ(limit.tracked(), 1500u);
  // An hour later the old buckets are full again and make room for new keys.
  for (int i = 0; i < 600; ++i) ASSERT_TRUE(limit.take("new" + std::to_string(i), t0 + 1h));
  EXPECT_LT(limit.tracked(), 1000u);
  EXPECT_TRUE(limit.take("old1", t0 + 1h));
  EXPECT_TRUE(limit.take("old1", t0 + 1h));
  EXPECT_FALSE(limit.take("old1", t0 + 1h));
}

// Many keys acting at once (requesters from ever new networks) fill a
// bounded limiter; it then forgets the buckets that spent the least, so it
// never holds more than its bound and a key that spent its burst stays
// refused through the churn.
TEST(RateLimiter, ABoundedLimiterStaysBoundedAndKeepsTheSpentBuckets) {
  constexpr std::size_t kMaxKeys = 1000;
  RateLimiter limit({.burst = 4, .per_second = 0.001}, kMaxKeys);
  const auto t0 = Clock::now();
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(limit.take("flooder", t0));
  ASSERT_TRUE(limit.take("half", t0));
  ASSERT_TRUE(limit.take("half", t0));
  std::size_t most = 0;
  for (int i = 0; i < 100'000; ++i) {
    ASSERT_TRUE(limit.take("net" + std::to_string(i), t0 + std::chrono::milliseconds(i))) << i;
    most = std::max(most, limit.tracked());
  }
  EXPECT_LE(most, kMaxKeys);
  EXPECT_FALSE(limit.take("flooder", t0 + 100s));
  // Spent more than any newcomer: kept too.
  EXPECT_TRUE(limit.take("half", t0 + 100s));
  EXPECT_TRUE(limit.take("half", t0 + 100s));
  EXPECT_FALSE(limit.take("half", t0 + 100s));
}

}  // namespace
}  // namespace zelk::rendezvous
