/*
 * Tests write_report and AgentError::report. They cover the text written for success and for an
 * error chain, and that a symlink at the report path is replaced rather than followed. They check
 * that a missing folder only warns, and who owns the file under root with PKEXEC_UID or SUDO_UID
 * set. The last test covers how reports with one or several causes are laid out.
 */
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
  // The older, longer text shows that the report replaces the file whole: only "ok" is left, with
  // no tail of the old content.
  write_all(path, "an older and much longer report than the new one");
  EXPECT_TRUE(write_report(path, {}));
  EXPECT_EQ(read_all(path), "ok");

  AgentError inner("cannot read the password file /tmp/p", "No such file or directory");
  // full() joins every level of the chain with ": ", while message() keeps only the outermost
  // text, "install failed".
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
  // report.txt is a symlink to victim. After the write, victim still reads "keep me", and
  // report.txt is a regular file holding "ok".
  std::filesystem::create_symlink(victim, dir / "report.txt");
  EXPECT_TRUE(write_report(dir / "report.txt", {}));
  EXPECT_EQ(read_all(victim), "keep me");
  EXPECT_FALSE(std::filesystem::is_symlink(dir / "report.txt"));
  EXPECT_EQ(read_all(dir / "report.txt"), "ok");

  ::testing::internal::CaptureStderr();
  // The missing parent folder makes the open fail. The result still comes back true, and only the
  // warning line with the system's error text reaches stderr.
  auto r = write_report(dir / "missing" / "report.txt", {});
  auto err = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(r);
  EXPECT_EQ(err, "warning: could not write " + (dir / "missing" / "report.txt").string() +
                     ": No such file or directory\n");
}

TEST(ReportFile, BelongsToTheFolderOwnerOrInASharedTempFolderToWhoRanTheCommand) {
  // Handing a file to another uid needs root, so the test is skipped otherwise.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand files to another user";
  ScratchDir dir;
  // Both variables are cleared first, so a test run started under sudo or pkexec does not decide
  // the owners checked below.
  testing::EnvOverride no_pkexec{"PKEXEC_UID", std::nullopt};
  testing::EnvOverride no_sudo{"SUDO_UID", std::nullopt};
  auto owned_by = [](const std::filesystem::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0);
    return std::pair{st.st_uid, st.st_mode & 07777};
  };
  auto user = dir / "user";
  std::filesystem::create_directories(user);
  // The folder belongs to uid 65534 and is not root's, so the report takes that owner with mode
  // 0644 whatever the environment holds.
  ASSERT_EQ(::chown(user.c_str(), 65534, 65534), 0);
  EXPECT_TRUE(write_report(user / "report.txt", {}));
  EXPECT_EQ(owned_by(user / "report.txt"), std::pair(uid_t{65534}, 0644u));
  EXPECT_EQ(read_all(user / "report.txt"), "ok");

  auto shared = dir / "tmp";
  std::filesystem::create_directories(shared);
  // Mode 01777 on a root-owned folder is the shared, sticky case. With no variable set, the report
  // still stays root's.
  ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
  EXPECT_TRUE(write_report(shared / "a.txt", {}));
  EXPECT_EQ(owned_by(shared / "a.txt").first, 0u);
  {
    testing::EnvOverride pkexec{"PKEXEC_UID", "65534"};
    EXPECT_TRUE(write_report(shared / "b.txt", {}));
    EXPECT_EQ(owned_by(shared / "b.txt").first, 65534u);
    // A folder of root's that is not shared stays root's.
    EXPECT_TRUE(write_report(dir / "c.txt", {}));
    EXPECT_EQ(owned_by(dir / "c.txt").first, 0u);
  }
  {
    // With only SUDO_UID set, sudo's uid decides the owner in the shared folder.
    testing::EnvOverride sudo{"SUDO_UID", "65533"};
    EXPECT_TRUE(write_report(shared / "d.txt", {}));
    EXPECT_EQ(owned_by(shared / "d.txt").first, 65533u);
  }
}

TEST(AgentErrorReport, OneCauseIsIndentedAndSeveralAreNumbered) {
  EXPECT_EQ(AgentError("plain").report(), "Error: plain");
  // A single cause is indented by four spaces, and each of its further lines gets the same indent.
  EXPECT_EQ(AgentError("outer", "io\nsecond line").report(),
            "Error: outer\n\nCaused by:\n    io\n    second line");
  AgentError two("outer", AgentError("context", "the system's text"));
  // Several causes are numbered from 0. In the next case, a continuation line lines up under the
  // text after "1: ".
  EXPECT_EQ(two.report(), "Error: outer\n\nCaused by:\n    0: context\n    1: the system's text");
  AgentError multi("outer", AgentError("context", "a\nb"));
  EXPECT_EQ(multi.report(), "Error: outer\n\nCaused by:\n    0: context\n    1: a\n       b");
}

}  // namespace
}  // namespace zelk::agent
