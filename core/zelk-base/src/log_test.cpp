/*
 * Checks the process-wide log state through its public calls: filter cases run set_filter then
 * enabled, line tests inspect format_line output, and file tests point the sinks at a temporary
 * file and read it back. Tests that change the shared filter or sinks restore them, so later tests
 * see info on standard error.
 */
#include "zelk/base/log.hpp"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>

#include <unistd.h>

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
    // Indexed by static_cast<int>(Level), so trace through error must be 0 to 4.
    static constexpr const char* kLevels[] = {"trace", "debug", "info", "warn", "error"};
    *os << (*c.directives ? c.directives : "\"\"") << " / " << c.target << " / "
        << kLevels[static_cast<int>(c.level)] << ": " << (c.expected ? "on" : "off");
  }
};

class LogFilter : public ::testing::TestWithParam<FilterCase> {
 protected:
  // The filter is process-wide; resetting it keeps one case's directives out of the next test.
  void TearDown() override { set_filter("info"); }
};

TEST_P(LogFilter, Decides) {
  const auto& c = GetParam();
  set_filter(c.directives);
  EXPECT_EQ(enabled(c.target, c.level), c.expected) << c.directives << " " << c.target;
}

// "loud" is a valid target name, so it parses as a trace directive for target loud and
// zelk_net::peer falls to the info fallback; "zelk_net=loud" and the empty text fail to parse and
// reset to info. With "zelk_core=debug,zelk_core::host=warn", zelk_core::host meets the longer
// directive first, so info is off there while zelk_core::viewer gets debug.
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

// Positions 4 and 10 hold the stamp's '-' and 'T', and the two spaces after Z come from the padded
// " WARN". The default style shows the target without escape codes; count=3 stays bare while the
// spaced and empty values are quoted.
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

// text quotes even a plain 0.1.0, display writes spaces, '|' and quotes raw, and show_target false
// leaves out the target.
TEST(LogLine, FieldStylesAndConsoleLayout) {
  auto line = format_line(Level::Info, "zelk_agent::service::imp", "starting",
                          {text("version", "0.1.0"), display("config", "rendezvous a:1 | name \"x\""), kv("pid", 7)},
                          ConsoleStyle{.show_target = false, .colour = false});
  EXPECT_NE(line.find("Z  INFO starting version=\"0.1.0\" config=rendezvous a:1 | name \"x\" pid=7"),
            std::string::npos)
      << line;
  EXPECT_EQ(line.find("zelk_agent"), std::string::npos) << line;
  auto coloured = format_line(Level::Warn, "t", "m", {}, ConsoleStyle{.show_target = false, .colour = true});
  EXPECT_NE(coloured.find("\x1b[33m WARN\x1b[0m m"), std::string::npos) << coloured;
}

// Opened for appending, so the earlier line survives and the new line follows with nothing before
// its stamp. use_console({}) drops the file sink before reading and returns later tests to
// standard error.
TEST(LogFile, UseFileAppendsAndReplacesStandardError) {
  auto path = std::filesystem::temp_directory_path() / ("zelk-log-" + std::to_string(::getpid()) + ".log");
  std::filesystem::remove(path);
  {
    std::ofstream(path) << "earlier line\n";
  }
  ASSERT_TRUE(use_file(path));
  info("zelk_test::file", "written to the file", {kv("n", 1)});
  use_console({});
  std::ifstream in(path);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_TRUE(all.starts_with("earlier line\n2")) << all;  // the line itself, nothing before its time stamp
  EXPECT_NE(all.find(" INFO zelk_test::file: written to the file n=1\n"), std::string::npos) << all;
  std::filesystem::remove(path);
  // The file cannot be created there, so use_file returns false before touching the sinks.
  EXPECT_FALSE(use_file(std::filesystem::path("/proc/no-such-dir/x.log")));
}

// Both sinks get the same finished text, so the file must equal what was captured from standard
// error.
TEST(LogFile, AnAddedFileGetsTheSameLinesAsStandardError) {
  auto path = std::filesystem::temp_directory_path() / ("zelk-log-added-" + std::to_string(::getpid()) + ".log");
  std::filesystem::remove(path);
  ASSERT_TRUE(add_file(path));
  ::testing::internal::CaptureStderr();
  info("zelk_test::file", "to both");
  auto err = ::testing::internal::GetCapturedStderr();
  use_console({});
  std::ifstream in(path);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(all, err);
  EXPECT_TRUE(all.starts_with("2")) << all;
  std::filesystem::remove(path);
}

}  // namespace
}  // namespace zelk::log
