/*
 * Checks three small pieces on fixed inputs. The first is the two peer-path switch readers, each
 * given a private environment from env_of so that the process environment never leaks in. The
 * second is the ConsentSlot that hands one decision to one parked responder, and the third is the
 * device key helpers for fingerprints and signature checks. Each switch table pairs a raw variable
 * value, or unset, with the outcome expected for it.
 */
#include "engine_switches.hpp"

#include <gtest/gtest.h>

#include "engine_test_support.hpp"
#include "host/consent_slot.hpp"
#include "trust/device_key.hpp"
#include "zelk/core/identity.hpp"

namespace zelk::core {
namespace {

using testing::env_of;

TEST(EngineSwitches, ReadThePeerPathSwitchesExactly) {
  const std::vector<std::pair<std::optional<std::string>, bool>> peer_path{
      {"relay", true}, {"RELAY", true}, {"Relay", true}, {"relay ", false}, {"", false}, {"direct", false}, {std::nullopt, false}};
  for (const auto& [value, forced] : peer_path) {
    std::map<std::string, std::string> vars;
    if (value) vars["ZELK_PEER_PATH"] = *value;
    EXPECT_EQ(relay_forced(env_of(vars)), forced) << value.value_or("<unset>");
  }

  const net::Endpoint pub{"198.51.100.7", 4433};
  const std::vector<std::pair<std::optional<std::string>, bool>> break_public{
      {"1", true}, {"true", true}, {"TRUE", true}, {"yes", false}, {"2", false}, {" 1", false}, {std::nullopt, false}};
  for (const auto& [value, broken] : break_public) {
    std::map<std::string, std::string> vars;
    if (value) vars["ZELK_E2E_BREAK_PUBLIC"] = *value;
    const auto env = env_of(vars);
    const net::Endpoint expected = broken ? net::Endpoint{"203.0.113.1", 4433} : pub;
    EXPECT_EQ(public_endpoint_broken(pub, env), expected)
        << value.value_or("<unset>");
    // An absent endpoint stays absent even with the switch on.
    EXPECT_EQ(public_endpoint_broken(std::nullopt, env), std::nullopt);
  }
}

TEST(ConsentSlot, DeliversOneAnswerToAWaitingRequestOnly) {
  ConsentSlot slot;
  EXPECT_FALSE(slot.answer(std::nullopt)) << "nobody waits";

  auto [responder, waiting] = zelk::make_channel<ConsentDecision>(1);
  slot.park(std::move(responder));
  net::Permissions allowed{.view = true, .control = false, .clipboard = true, .files = false, .audio = true};
  EXPECT_TRUE(slot.answer(allowed));
  // The first answer consumed the parked responder, so a second answer finds nobody to receive it.
  EXPECT_FALSE(slot.answer(std::nullopt)) << "the first answer took the responder";
  EXPECT_EQ(waiting.try_recv(), ConsentDecision(allowed));

  // The request gave up before the answer came.
  auto [late, gone] = zelk::make_channel<ConsentDecision>(1);
  slot.park(std::move(late));
  // With the receiving end closed, answer fails and the slot is cleared anyway, as parked() then
  // shows.
  gone.close();
  EXPECT_FALSE(slot.answer(allowed));
  EXPECT_FALSE(slot.parked());
}

TEST(DeviceKey, FingerprintsAndChecksSignaturesOfTheRightSize) {
  EXPECT_EQ(short_fingerprint({}), "unknown");
  const std::vector<std::uint8_t> one{0xAB};
  EXPECT_EQ(short_fingerprint(one), "ab");
  std::vector<std::uint8_t> key32(32);
  for (std::size_t i = 0; i < key32.size(); ++i) key32[i] = static_cast<std::uint8_t>(i);
  // For 32 bytes 0..31 the fingerprint is the hex of the first eight bytes; one byte gives its two
  // hex digits, and an empty key gives "unknown".
  EXPECT_EQ(short_fingerprint(key32), "0001020304050607");

  const auto id = DeviceIdentity::generate();
  const std::vector<std::uint8_t> msg{1, 2, 3};
  const auto sig = id.sign(msg);
  const auto& pk = id.public_key();
  EXPECT_EQ(verify_device_signature(pk, sig, msg), pk);
  // A 31-byte key or a 63-byte signature is refused for its size, and a changed message fails to
  // verify.
  EXPECT_EQ(verify_device_signature(std::span(pk).first(31), sig, msg), std::nullopt);
  EXPECT_EQ(verify_device_signature(pk, std::span(sig).first(63), msg), std::nullopt);
  const std::vector<std::uint8_t> other{1, 2, 4};
  EXPECT_EQ(verify_device_signature(pk, sig, other), std::nullopt);
}

}  // namespace
}  // namespace zelk::core
