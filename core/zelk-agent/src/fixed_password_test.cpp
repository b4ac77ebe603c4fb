/*
 * Checks that a sealed password opens again under the same key file, that the key file is created
 * 0600 and 32 bytes long, that each sealing differs, and that another machine's key, absent or
 * present, fails with the unprotect message; it also feeds malformed base64.
 */
#include "zelk/agent/fixed_password.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "agent_test_support.hpp"

namespace zelk::agent {
namespace {

using testing::ScratchDir;

TEST(FixedPassword, RoundTripsAndDoesNotOpenUnderAnotherMachineKey) {
  ScratchDir scratch;
  auto key = scratch / "etc" / "machine.key";
  AgentConfig c;
  ASSERT_TRUE(protect_password(c, "pässwörd 1", key));
  struct stat st {};
  ASSERT_EQ(::stat(key.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 32);
  auto first = c.password_dpapi;
  EXPECT_EQ(*unprotect_password(c, key), "pässwörd 1");
  ASSERT_TRUE(protect_password(c, "pässwörd 1", key));
  EXPECT_NE(c.password_dpapi, first);
  EXPECT_EQ(*unprotect_password(c, key), "pässwörd 1");

  // Another machine: its own key file.
  auto other = unprotect_password(c, scratch / "other.key");
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().message(),
            "cannot DPAPI-unprotect the fixed password (was agent.toml copied from another machine?)");
  EXPECT_EQ(other.error().causes().front(), "CryptUnprotectData failed");
  AgentConfig elsewhere;
  // Now other.key exists but differs, so the blob fails to open with the same message.
  ASSERT_TRUE(protect_password(elsewhere, "x", scratch / "other.key"));
  auto wrong = unprotect_password(c, scratch / "other.key");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message(), other.error().message());
}

TEST(FixedPassword, RefusesEmptyAndNonCanonicalBase64) {
  ScratchDir scratch;
  auto key = scratch / "machine.key";
  AgentConfig c;
  auto none = unprotect_password(c, key);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().full(), "no fixed password is configured; re-run `zelk-agent install --password ...`");
  ASSERT_TRUE(protect_password(c, "secret", key));
  auto good = c.password_dpapi;
  ASSERT_EQ(good.size() % 4, 0u);
  std::string unpadded = good;
  while (unpadded.ends_with('=')) unpadded.pop_back();
  // Each case breaks a different rule: bad symbols, missing padding, a length not a multiple of
  // four, valid base64 too short for a blob, non-canonical trailing bits, an embedded space, the
  // URL-safe alphabet.
  for (std::string bad : {std::string("not base64!"), unpadded + "", good + "=", std::string("QQ=="), std::string("QR=="),
                          std::string("QUJD RA=="), std::string("-_-_")}) {
    // When the sealed blob needed no padding, the unpadded copy equals it and is skipped.
    if (bad == good) continue;
    c.password_dpapi = bad;
    auto r = unprotect_password(c, key);
    ASSERT_FALSE(r) << bad;
    if (bad == "QQ==") {
      // Valid base64 that is no blob.
      EXPECT_EQ(r.error().causes().front(), "CryptUnprotectData failed") << bad;
    } else {
      EXPECT_EQ(r.error().message(), "password_dpapi is not valid base64") << bad;
    }
  }
}

}  // namespace
}  // namespace zelk::agent
