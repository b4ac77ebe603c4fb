/*
 * Checks the replay guard with a fake clock: per-key matching, the exact end of the window, a
 * message of odd length, and the per-key and total bounds under a flood.
 */
#include "host/auth_replay_guard.hpp"

#include <cstring>

#include <gtest/gtest.h>

#include "fake_clock.hpp"

namespace zelk::core {
namespace {

using namespace std::chrono_literals;
using testing::FakeClock;

PublicKey numbered_key(std::uint32_t n) {
  PublicKey k{};
  std::memcpy(k.data(), &n, sizeof n);
  return k;
}

// A full-length message that carries n after a fixed first byte, so each n gives a distinct
// message.
crypto::SpakeMessage msg_of(std::uint32_t n) {
  crypto::SpakeMessage m{};
  m[0] = 0x02;
  std::memcpy(m.data() + 1, &n, sizeof n);
  return m;
}

TEST(AuthReplayGuard, AMessageIsKnownForItsKeyForTheLockoutWindow) {
  FakeClock clock;
  AuthReplayGuard guard(clock.fn());
  EXPECT_TRUE(guard.admit(numbered_key(1), msg_of(1)));
  EXPECT_TRUE(guard.seen(numbered_key(1), msg_of(1)));
  EXPECT_FALSE(guard.admit(numbered_key(1), msg_of(1))) << "a copy";
  EXPECT_FALSE(guard.seen(numbered_key(2), msg_of(1))) << "another device's message";
  EXPECT_FALSE(guard.seen(numbered_key(1), msg_of(2))) << "a fresh message of the same device";

  // A 34-byte message: admit lets it through without keeping it, so seen never matches it.
  const std::uint8_t odd[34] = {};
  EXPECT_TRUE(guard.admit(numbered_key(1), odd));
  EXPECT_FALSE(guard.seen(numbered_key(1), odd)) << "no SPAKE2 message of that length is kept";

  // Admitted at time 0, the message is still fresh at 899 s and gone at 900 s.
  clock.now += 899s;
  EXPECT_TRUE(guard.seen(numbered_key(1), msg_of(1)));
  clock.now += 1s;
  EXPECT_FALSE(guard.seen(numbered_key(1), msg_of(1)));
}

TEST(AuthReplayGuard, AFloodKeepsItWithinItsBoundsAndTheNewestStay) {
  FakeClock clock;
  AuthReplayGuard guard(clock.fn());
  // One device: only its latest messages are kept.
  for (std::uint32_t i = 0; i <= AuthReplayGuard::kPerKey; ++i) {
    guard.admit(numbered_key(7), msg_of(i));
    clock.now += 1ms;
  }
  EXPECT_EQ(guard.size(), AuthReplayGuard::kPerKey);
  EXPECT_FALSE(guard.seen(numbered_key(7), msg_of(0)));
  EXPECT_TRUE(guard.seen(numbered_key(7), msg_of(1)));
  EXPECT_TRUE(guard.seen(numbered_key(7), msg_of(AuthReplayGuard::kPerKey)));

  // Made-up keys: the whole stays bounded, the oldest go first.
  for (std::uint32_t i = 100; i < 100 + AuthReplayGuard::kTotal; ++i) {
    guard.admit(numbered_key(i), msg_of(i));
    clock.now += 1ms;
  }
  EXPECT_EQ(guard.size(), AuthReplayGuard::kTotal);
  EXPECT_FALSE(guard.seen(numbered_key(7), msg_of(1)));
  EXPECT_TRUE(guard.seen(numbered_key(100 + AuthReplayGuard::kTotal - 1), msg_of(100 + AuthReplayGuard::kTotal - 1)));

  // Once they are all old, one new message sweeps them out.
  clock.now += 900s;
  // Key 7 starts anew with one message, which takes the total to 16385, so the sweep drops all
  // 16384 stale ones.
  guard.admit(numbered_key(7), msg_of(9999));
  EXPECT_EQ(guard.size(), 1u);
}

}  // namespace
}  // namespace zelk::core
