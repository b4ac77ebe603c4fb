#include "zelk/agent/report_file.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "agent_test_support.hpp"

namespace zelk::agent {
namespace {

using testing::read_all;
using testing::ScratchDir;
using testing::write_all;

TEST(ReportFile, HoldsOkOrTheWholeChainOnOneLineAndHandsTheOutcomeOn) {
  ScratchDir dir;
  auto path = dir / "report.txt";
  write_all(path, "an older and much longer report than the new one");
  EXPECT_TRUE(write_report(path, {}));
  EXPECT_EQ(read_all(path), "ok");

  AgentError inner("cannot read the password file /tmp/p", "No such file or directory");
  auto failed = write_report(path, agent_fail(AgentError("install failed", inner)));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "install failed");
  EXPECT_EQ(read_all(path), "error: install failed: cannot read the password file /tmp/p: No such file or directory");

  // No path: nothing written anywhere.
  EXPECT_TRUE(write_report(std::nullopt, {}));
}

TEST(ReportFile, IsWrittenFreshNeverThroughALinkAndAMissingFolderOnlyWarns) {
  ScratchDir dir;
  auto victim = dir / "victim";
  write_all(victim, "keep me");
  std::filesystem::create_symlink(victim, dir / "report.txt");
  EXPECT_TRUE(write_report(dir / "report.txt", {}));
  EXPECT_EQ(read_all(victim), "keep me");
  EXPECT_FALSE(std::filesystem::is_symlink(dir / "report.txt"));
  EXPECT_EQ(read_all(dir / "report.txt"), "ok");

  ::testing::internal::CaptureStderr();
  auto r = write_report(dir / "missing" / "report.txt", {});
  auto err = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(r);
  EXPECT_EQ(err, "warning: could not write " + (dir / "missing" / "report.txt").string() +
                     ": No such file or directory\n");
}

TEST(ReportFile, AReplacedUserFileIsKeptAsBak) {
  ScratchDir dir;
  write_all(dir / "identity.seed", "old");
  EXPECT_FALSE(write_fresh_file(dir / "identity.seed", "new", true));
  EXPECT_EQ(read_all(dir / "identity.seed"), "new");
  EXPECT_EQ(read_all(dir / "identity.seed.bak"), "old");
}

TEST(AgentErrorReport, OneCauseIsIndentedAndSeveralAreNumbered) {
  EXPECT_EQ(AgentError("plain").report(), "Error: plain");
  EXPECT_EQ(AgentError("outer", "io\nsecond line").report(),
            "Error: outer\n\nCaused by:\n    io\n    second line");
  AgentError two("outer", AgentError("context", "the system's text"));
  EXPECT_EQ(two.report(), "Error: outer\n\nCaused by:\n    0: context\n    1: the system's text");
  AgentError multi("outer", AgentError("context", "a\nb"));
  EXPECT_EQ(multi.report(), "Error: outer\n\nCaused by:\n    0: context\n    1: a\n       b");
}

}  // namespace
}  // namespace zelk::agent
