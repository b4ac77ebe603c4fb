/*
 * Drives the failure table with a fake clock through the locking count, the exact ends of the
 * window and of the lock, clearing, and the sweep of many keys.
 */
#include "host/auth_failures.hpp"

#include <cstring>

#include <gtest/gtest.h>

#include "fake_clock.hpp"

namespace zelk::core {
namespace {

using namespace std::chrono_literals;
using testing::FakeClock;

// Setting every byte to b gives a distinct key for each value.
PublicKey device_key_of(std::uint8_t b) {
  PublicKey k;
  k.fill(b);
  return k;
}

TEST(AuthFailureTable, TheFifthWrongPasswordInTheWindowLocksTheKeyFor900Seconds) {
  FakeClock clock;
  AuthFailureTable table(clock.fn());
  const auto key = device_key_of(1);
  for (int i = 0; i < 4; ++i) {
    EXPECT_FALSE(table.record_auth_failure(key));
    clock.now += 10s;
  }
  EXPECT_FALSE(table.is_locked_out(key));
  EXPECT_TRUE(table.record_auth_failure(key));
  EXPECT_TRUE(table.is_locked_out(key));
  EXPECT_FALSE(table.is_locked_out(device_key_of(2))) << "other keys are not affected";

  // The failures came at 0, 10, 20, 30 and 40 s, so the lock set at 40 s ends at 940 s. The check
  // needs the lock end to be strictly later than now.
  clock.now += 899s;
  EXPECT_TRUE(table.is_locked_out(key));
  clock.now += 1s;
  EXPECT_FALSE(table.is_locked_out(key)) << "the lock ends 900 s after it began, without any call";
  // The lock emptied the list: the key starts again from nothing.
  EXPECT_FALSE(table.record_auth_failure(key));
}

TEST(AuthFailureTable, ForgetsFailuresOnceTheyAre900SecondsOld) {
  // The oldest of four failures is 899 s or 900 s old when the fifth comes.
  for (const auto& [age, locks] : {std::pair{899s, true}, std::pair{900s, false}}) {
    FakeClock clock;
    AuthFailureTable table(clock.fn());
    const auto key = device_key_of(3);
    const auto t0 = clock.now;
    table.record_auth_failure(key);
    clock.now = t0 + 1s;
    for (int i = 0; i < 3; ++i) table.record_auth_failure(key);
    clock.now = t0 + age;
    EXPECT_EQ(table.record_auth_failure(key), locks) << age.count();
  }
}

TEST(AuthFailureTable, ClearingLiftsALockAtOnceAndStaleEntriesDoNotPileUp) {
  FakeClock clock;
  AuthFailureTable table(clock.fn());
  const auto key = device_key_of(4);
  for (int i = 0; i < 5; ++i) table.record_auth_failure(key);
  ASSERT_TRUE(table.is_locked_out(key));
  table.clear_auth_failures(key);
  EXPECT_FALSE(table.is_locked_out(key));
  EXPECT_EQ(table.size(), 0u);

  // A stream of made-up keys: once their failures are old they are swept.
  for (std::uint32_t i = 0; i < 5000; ++i) {
    PublicKey k{};
    // The counter in the first four bytes of an otherwise zero key makes 5000 distinct keys. No
    // time passes, so the sweeps past 4096 find nothing to drop and every key stays.
    std::memcpy(k.data(), &i, sizeof i);
    table.record_auth_failure(k);
  }
  clock.now += 901s;
  // With 5000 entries, above 4096, this failure first sweeps every expired entry.
  table.record_auth_failure(device_key_of(5));
  EXPECT_LT(table.size(), 10u);
}

}  // namespace
}  // namespace zelk::core
