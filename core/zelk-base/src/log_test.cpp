#include "zelk/base/log.hpp"

#include <ostream>

#include <gtest/gtest.h>

namespace zelk::log {
namespace {

struct FilterCase {
  const char* directives;
  const char* target;
  Level level;
  bool expected;

  // Names the case in test listings: `warn,zelk_net=trace / zelk_net::peer / trace: on`.
  friend void PrintTo(const FilterCase& c, std::ostream* os) {
    static constexpr const char* kLevels[] = {"trace", "debug", "info", "warn", "error"};
    *os << (*c.directives ? c.directives : "\"\"") << " / " << c.target << " / "
        << kLevels[static_cast<int>(c.level)] << ": " << (c.expected ? "on" : "off");
  }
};

class LogFilter : public ::testing::TestWithParam<FilterCase> {
 protected:
  void TearDown() override { set_filter("info"); }
};

TEST_P(LogFilter, Decides) {
  const auto& c = GetParam();
  set_filter(c.directives);
  EXPECT_EQ(enabled(c.target, c.level), c.expected) << c.directives << " " << c.target;
}

INSTANTIATE_TEST_SUITE_P(
    Directives, LogFilter,
    ::testing::Values(FilterCase{"info", "zelk_net::peer", Level::Info, true},
                      FilterCase{"info", "zelk_net::peer", Level::Debug, false},
                      FilterCase{"debug", "zelk_net::peer", Level::Debug, true},
                      FilterCase{"warn,zelk_net=trace", "zelk_net::peer", Level::Trace, true},
                      FilterCase{"warn,zelk_net=trace", "zelk_core::host", Level::Info, false},
                      FilterCase{"zelk_net=trace", "zelk_network", Level::Debug, false},
                      FilterCase{"trace,zelk_net=off", "zelk_net::peer", Level::Error, false},
                      FilterCase{"zelk_core=debug,zelk_core::host=warn", "zelk_core::host", Level::Info, false},
                      FilterCase{"zelk_core=debug,zelk_core::host=warn", "zelk_core::viewer", Level::Debug, true},
                      // invalid text falls back to "info"
                      FilterCase{"loud", "zelk_net::peer", Level::Info, true},
                      FilterCase{"zelk_net=loud", "zelk_net::peer", Level::Debug, false},
                      FilterCase{"", "zelk_net::peer", Level::Debug, false}));

TEST(LogLine, HasTimeLevelTargetMessageAndQuotedFields) {
  auto line = format_line(Level::Warn, "zelk_core::trust", "cannot parse trust store",
                          {kv("error", "bad json: line 1"), kv("count", 3), kv("empty", "")});
  // 2026-12-14T14:12:32.123456Z  WARN zelk_core::trust: ...
  ASSERT_GE(line.size(), 28u);
  EXPECT_EQ(line[4], '-');
  EXPECT_EQ(line[10], 'T');
  EXPECT_NE(line.find("Z  WARN zelk_core::trust: cannot parse trust store"), std::string::npos) << line;
  EXPECT_NE(line.find(" error=\"bad json: line 1\""), std::string::npos) << line;
  EXPECT_NE(line.find(" count=3"), std::string::npos) << line;
  EXPECT_NE(line.find(" empty=\"\""), std::string::npos) << line;
  EXPECT_EQ(line.find('\x1b'), std::string::npos);
}

TEST(LogLine, EscapesControlCharacters) {
  auto line = format_line(Level::Info, "t", "m", {kv("v", "a\nb\"c")});
  EXPECT_NE(line.find("v=\"a\\nb\\\"c\""), std::string::npos) << line;
}

}  // namespace
}  // namespace zelk::log
