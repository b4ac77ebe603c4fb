#include "target_connects.hpp"

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include <asio/ip/address.hpp>
#include <gtest/gtest.h>

#include "server_config.hpp"
#include "zelk/net/candidates.hpp"

namespace zelk::rendezvous {
namespace {

using namespace std::chrono_literals;
using Clock = TargetConnects::Clock;
using Verdict = TargetConnects::Verdict;

const Clock::time_point t0 = Clock::time_point{} + 1000h;

std::string holder(int n) { return "net" + std::to_string(n); }

// What a server at the built-in limits does for one PC when 16 networks ask
// 8 times a second each (16 devices each asking every 2 s): they spend the
// ceiling, yet a viewer from elsewhere is brokered whenever it asks, and the
// host is told no more than the ceiling allows.
TEST(TargetConnects, NetworksAtTheirAllowanceSpendTheCeilingYetANewcomerGoesThrough) {
  const Limits limits;
  TargetConnects connects(limits.connects_per_target_network, limits.connects_per_target, limits.target_network_keys);
  const auto ceiling = limits.connects_per_target;
  constexpr int kNetworks = 16;
  constexpr int kTicksPerSecond = 8;
  constexpr int kSeconds = 120;
  std::vector<double> granted_at;  // seconds since t0
  std::map<std::string, int> granted_to;
  int ceiling_refusals = 0;
  for (int tick = 0; tick < kSeconds * kTicksPerSecond; ++tick) {
    const auto now = t0 + tick * 125ms;
    for (int i = 0; i < kNetworks; ++i) {
      const int n = (i + tick) % kNetworks;  // no network always first
      const auto verdict = connects.take("pc", holder(n), now);
      if (verdict == Verdict::Granted) {
        granted_at.push_back(tick / double(kTicksPerSecond));
        ++granted_to[holder(n)];
      }
      ceiling_refusals += verdict == Verdict::CeilingSpent ? 1 : 0;
    }
    if (tick == 40 * kTicksPerSecond || tick == 70 * kTicksPerSecond) {
      const auto verdict = connects.take("pc", "viewer on 127.0.0.1", now);
      EXPECT_EQ(verdict, Verdict::Granted) << tick;
      if (verdict == Verdict::Granted) granted_at.push_back(tick / double(kTicksPerSecond));
    }
  }
  EXPECT_GT(ceiling_refusals, 0) << "the networks spent the ceiling";
  // The networks share what the ceiling lets through about evenly.
  const double share = ceiling.per_second * kSeconds / kNetworks;
  for (int n = 0; n < kNetworks; ++n) {
    EXPECT_GE(granted_to[holder(n)], share * 0.8) << n;
    EXPECT_LE(granted_to[holder(n)], share * 1.2 + ceiling.burst / kNetworks) << n;
  }
  // Over any stretch of time the host hears of no more than the ceiling's
  // burst, its floor, and its rate over that stretch.
  for (std::size_t first = 0; first < granted_at.size(); first += 7) {
    for (std::size_t last = first; last < granted_at.size(); last += 5) {
      const double span = granted_at[last] - granted_at[first];
      EXPECT_LE(double(last - first + 1), ceiling.burst * 1.25 + ceiling.per_second * span)
          << "from " << granted_at[first] << " s to " << granted_at[last] << " s";
    }
  }
}

const char* name(Verdict v) {
  switch (v) {
    case Verdict::Granted: return "granted";
    case Verdict::HolderSpent: return "holder spent";
    case Verdict::CeilingSpent: return "ceiling spent";
  }
  return "?";
}

Clock::time_point at(double seconds) {
  return t0 + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

// Once the ceiling is spent, a light holder is lent a token, charged to the
// heaviest, which is then refused the longer; other holders pay for their
// refusals; nothing is lent past the floor.
TEST(TargetConnects, OnceTheCeilingIsSpentRefusalsFallOnTheHeaviest) {
  struct Step {
    double at;  // seconds since t0
    std::string holder;
    Verdict expected;
    std::string why;
  };
  const auto G = Verdict::Granted;
  const auto H = Verdict::HolderSpent;
  const auto C = Verdict::CeilingSpent;
  const std::vector<Step> steps = {
      {0, "a", G, ""}, {0, "a", G, ""}, {0, "a", G, ""}, {0, "a", G, ""},
      {0, "a", H, "a spent its burst"},
      {0, "b", G, ""}, {0, "b", G, ""}, {0, "b", G, ""},
      {0, "c", G, "the ceiling's last token"},
      {0, "b", C, "b has spent more than half its burst"},
      {0, "d", G, "d is light: lent, a pays"},
      {0, "d", G, "lent down to the floor, a pays"},
      {0, "d", C, "d has spent half its burst"},
      {0, "c", C, "c is light, but the floor is reached"},
      {1.5, "a", H, "a still pays for d's two"},
      {1.5, "b", C, "b, refused before, has earned 1.5 since"},
      {1.5, "e", C, "e is light, but the floor is still reached"},
  };
  // Holders of 4 (1 a second), a ceiling of 8 that hardly refills: a floor of -2.
  TargetConnects connects({.burst = 4, .per_second = 1}, {.burst = 8, .per_second = 0.001}, 1024);
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const auto& s = steps[i];
    EXPECT_STREQ(name(connects.take("pc", s.holder, at(s.at))), name(s.expected))
        << "step " << i << " (" << s.holder << "): " << s.why;
  }
  // Another PC has a ceiling of its own.
  EXPECT_EQ(connects.take("other pc", "a", at(1.5)), G);
}

// Requests from a /48 spread over many /64s weigh as one holder's; a viewer
// on another /48 (or IPv4 address) keeps its own allowance.
TEST(TargetConnects, AnIpv6BlockWeighsAsOneHolder) {
  const TokenRate per_holder{.burst = 30, .per_second = 1};
  TargetConnects connects(per_holder, {.burst = 256, .per_second = 8}, 1024);
  const auto key = [](const std::string& ip) { return zelk::net::holder_key(asio::ip::make_address(ip)); };
  int granted = 0;
  for (int subnet = 0; subnet < 256; ++subnet) {
    const auto ip = "2001:db8:5:" + std::to_string(subnet) + "::1";
    granted += connects.take("pc", key(ip), t0) == Verdict::Granted ? 1 : 0;
  }
  EXPECT_EQ(granted, static_cast<int>(per_holder.burst));
  EXPECT_EQ(connects.take("pc", key("2001:db8:6::1"), t0), Verdict::Granted);
  EXPECT_EQ(connects.take("pc", key("127.0.0.1"), t0), Verdict::Granted);
}

// Buckets full again are forgotten, and past the bound the fullest go
// first: a holder that spent all it had is still refused afterwards.
TEST(TargetConnects, MemoryStaysBounded) {
  constexpr std::size_t kMaxPairs = 64;
  TargetConnects connects({.burst = 2, .per_second = 0.5}, {.burst = 100'000, .per_second = 1}, kMaxPairs);
  ASSERT_EQ(connects.take("pc", "heavy", t0), Verdict::Granted);
  ASSERT_EQ(connects.take("pc", "heavy", t0), Verdict::Granted);
  for (int n = 0; n < 10'000; ++n) {
    (void)connects.take("pc" + std::to_string(n % 7), holder(n), t0 + 1ms);
    ASSERT_LE(connects.pairs(), kMaxPairs) << n;
  }
  EXPECT_EQ(connects.take("pc", "heavy", t0 + 1ms), Verdict::HolderSpent);
  // All full again 4 s later: one request leaves only its own bucket.
  (void)connects.take("pc", "heavy", t0 + 5s);
  for (int n = 0; n < 7; ++n) (void)connects.take("pc" + std::to_string(n), "heavy", t0 + 5s);
  EXPECT_LE(connects.pairs(), 8u);
}

}  // namespace
}  // namespace zelk::rendezvous
