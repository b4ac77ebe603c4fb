/*
 * Case-by-case checks of the app_inputs conversions, including case, blanks, empty text and
 * non-ASCII input.
 */
#include "app_inputs.hpp"

#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace zelk::ffi {
namespace {

TEST(AppInputs, RolesCompareLowercasedAndUntrimmed) {
  struct Case {
    std::string text;
    core::Role role;
    bool viewer;
  };
  for (const auto& c : std::vector<Case>{{"HOST", core::Role::Host, false},
                                         {"Customer", core::Role::Host, false},
                                         {"aGeNt", core::Role::Agent, false},
                                         {" host", core::Role::Viewer, true},
                                         {"technician", core::Role::Viewer, true},
                                         {"viewer", core::Role::Viewer, true},
                                         {"", core::Role::Viewer, true}}) {
    auto parsed = parse_role(c.text);
    EXPECT_EQ(parsed.role, c.role) << c.text;
    EXPECT_EQ(parsed.is_viewer, c.viewer) << c.text;
  }
}

TEST(AppInputs, DataDirectoryOnlyWhenItHoldsMoreThanBlanks) {
  EXPECT_EQ(data_dir_argument("   "), std::nullopt);
  EXPECT_EQ(data_dir_argument(""), std::nullopt);
  // The blanks around the path are kept.
  EXPECT_EQ(data_dir_argument(" /srv/zelk "), std::filesystem::path(" /srv/zelk "));
}

TEST(AppInputs, PcIdsKeepTheirAsciiDigits) {
  EXPECT_EQ(pc_id_digits("123 456 789"), "123456789");
  EXPECT_EQ(pc_id_digits("123-456-789"), "123456789");
  // A non-ASCII digit is dropped like any other character.
  EXPECT_EQ(pc_id_digits("no digits \u0661"), "");
}

TEST(AppInputs, SessionPasswordsAreSixDigits) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    auto p = random_session_password();
    EXPECT_THAT(p, ::testing::MatchesRegex("[0-9]{6}"));
    seen.insert(p);
  }
  // Two hundred draws from a million values rarely repeat, so more than 190 distinct values rules
  // out a fixed or narrow source and still leaves room for chance repeats.
  EXPECT_GT(seen.size(), 190u);
}

TEST(AppInputs, FingerprintsAreFourGroupsOfFour) {
  EXPECT_EQ(group_fingerprint("0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef"),
            "0123 4567 89ab cdef");
  // A text shorter than 16 characters is kept whole and still grouped.
  EXPECT_EQ(group_fingerprint("abcdef"), "abcd ef");
  EXPECT_EQ(group_fingerprint(""), "");
}

}  // namespace
}  // namespace zelk::ffi
