// The lab's own housekeeping: what a test process that died left behind is
// gone once the next lab is built. Needs root, like every NAT test.

#include "nat_lab.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "ns_process.hpp"

namespace zelk::nat_testing {
namespace {

using namespace std::chrono_literals;

// The pid of a process that has ended.
pid_t dead_pid() {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return pid;
}

TEST(NatLab, ANewLabEndsTheDelayLinesOfDeadRunsAndDeletesTheirNamespaces) {
  if (auto why = NatLab::unavailable()) GTEST_SKIP() << *why;
  const std::string stale = "zelknat-" + std::to_string(dead_pid()) + "-pc1-2";
  NatLab::run({"ip", "netns", "add", stale});
  NsProcess line(stale, {ZELK_DELAY_LINE_BIN, "--device", "delay0", "--delay-ms", "5"}, "");
  ASSERT_TRUE(line.line_starting("ready ", 10s));

  NatLab lab;

  const auto status = line.wait(5s);
  ASSERT_TRUE(status) << "the stale delay line still runs";
  EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGKILL) << *status;
  EXPECT_FALSE(std::filesystem::exists("/run/netns/" + stale));
}

}  // namespace
}  // namespace zelk::nat_testing
