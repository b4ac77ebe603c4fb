/*
 * Checks that normalize_label drops whitespace (non-ASCII spaces included), hyphens and
 * underscores and lowercases with full case mapping. It also checks that admits accepts a label
 * when allow_any is set, or when the normalised label and an entry are equal or one holds the
 * other as a fragment of at least four bytes. A label or entry that normalises to empty never
 * matches.
 */
#include "zelk/agent/allow_list.hpp"

#include <algorithm>

#include <gtest/gtest.h>

namespace zelk::agent {
namespace {

AgentConfig with(std::vector<std::string> technicians, bool allow_any = false) {
  AgentConfig c;
  c.technicians = std::move(technicians);
  c.allow_any = allow_any;
  return c;
}

TEST(AllowList, Normalises) {
  EXPECT_EQ(normalize_label("  AB-CD ef_\t"), "abcdef");
  // No-break space, ideographic space and line separator count as space too.
  EXPECT_EQ(normalize_label("A\u00A0B\u3000C\u2028"), "abc");
  EXPECT_EQ(normalize_label("\u0130x"), "i\u0307x");  // full mapping: two characters
  EXPECT_EQ(normalize_label(" -_ "), "");
}

struct AdmitCase {
  std::vector<std::string> entries;
  bool allow_any;
  const char* label;
  bool admitted;
};

TEST(AllowList, AdmitsByEqualityOrFragmentsOfFourBytes) {
  const AdmitCase cases[] = {
      {{}, true, "", true},
      {{"x"}, true, "anything", true},
      {{}, false, "abcd", false},
      {{"AB-CD ef"}, false, "abcdef", true},
      {{"a1b2"}, false, "xxa1b2yy", true},
      {{"a1b"}, false, "xa1by", false},
      {{"a1b"}, false, "A1-B", true},
      {{"00a1b2c3d4"}, false, "a1b2", true},
      {{" - _ "}, false, "-", false},
      {{"abcd"}, false, " -_ ", false},
      {{"zzzz", "a1b2"}, false, "a1b2c3", true},
      {{"Alice"}, false, "ffee0011", false},
  };
  // Each case runs with its entries reversed too, so no outcome may depend on entry order; e.g.
  // {"zzzz", "a1b2"} must admit "a1b2c3" whichever entry comes first.
  for (const auto& c : cases) {
    auto config = with(c.entries, c.allow_any);
    EXPECT_EQ(admits(config, c.label), c.admitted) << c.label;
    auto reversed = c.entries;
    std::reverse(reversed.begin(), reversed.end());
    EXPECT_EQ(admits(with(reversed, c.allow_any), c.label), c.admitted) << c.label;
  }
}

}  // namespace
}  // namespace zelk::agent
