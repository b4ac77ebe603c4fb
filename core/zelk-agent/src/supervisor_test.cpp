/*
 * Runs the Supervisor on its own thread against a shell-script session host and a session file
 * named through ZELKAPP_CONSOLE_SESSION. The fake host appends a line with its pid and environment
 * to a `started` file beside it, which is how the tests learn which helpers ran and with what
 * session and display. Short timings (20 ms tick, 200 ms restart delay) keep the tests fast. Tests
 * change the session by replacing the file, then poll `started` and check which processes are
 * alive.
 */
#include "zelk/agent/supervisor.hpp"

#include <csignal>
#include <thread>

#include <gtest/gtest.h>

#include "agent_test_support.hpp"
#include "process.hpp"
#include "zelk/base/testing/log_capture.hpp"

namespace zelk::agent {
namespace {

using namespace std::chrono_literals;
using testing::EnvOverride;
using testing::read_all;
using testing::ScratchDir;
using testing::write_all;

// A session host stand-in: records its pid, session and display, then waits.
constexpr const char* kFakeHost =
    "#!/bin/sh\n"
    "echo \"$$ $1 $XDG_SESSION_ID $DISPLAY $XAUTHORITY\" >> \"$(dirname \"$0\")/started\"\n"
    "exec sleep 600\n";

// `pid` is parsed from the start of the recorded line; `line` keeps the whole text for substring
// checks.
struct Started {
  pid_t pid;
  std::string line;
};

class SupervisorTest : public ::testing::Test {
 protected:
  // The fake host is made executable, and the session starts as id 2 with a display and an
  // Xauthority file.
  void SetUp() override {
    write_all(host, kFakeHost);
    std::filesystem::permissions(host, std::filesystem::perms::owner_all);
    set_session("id=2\ndisplay=:42\nxauthority=/tmp/xa\n");
  }
  // Setting the event and joining only if still joinable lets tests that already stopped the
  // runner end cleanly.
  void TearDown() override {
    stop.set();
    if (runner.joinable()) runner.join();
  }

  // Written to a temporary name and renamed, so the supervisor never reads a half-written session
  // file.
  void set_session(const std::string& text) {
    write_all(scratch / "session.tmp", text);
    std::filesystem::rename(scratch / "session.tmp", scratch / "session");
  }
  void start() {
    runner = std::thread([this] {
      // The Supervisor lives on the runner thread and is destroyed there once run returns.
      Supervisor supervisor(host, *sessions, timings);
      supervisor.run(stop);
    });
  }
  std::vector<Started> started() const {
    std::vector<Started> out;
    std::istringstream in(read_all(scratch / "started"));
    std::string line;
    while (std::getline(in, line)) out.push_back({static_cast<pid_t>(std::stol(line)), line});
    return out;
  }
  // Waits (bounded) until `n` session hosts have started.
  std::vector<Started> await_started(std::size_t n) {
    // Polls every 10 ms for at most 1000 rounds, about 10 s, then returns whatever has started.
    for (int i = 0; i < 1000 && started().size() < n; ++i) std::this_thread::sleep_for(10ms);
    return started();
  }

  ScratchDir scratch;
  std::filesystem::path host = scratch / "fake-host";
  EnvOverride session_override{"ZELKAPP_CONSOLE_SESSION", (scratch / "session").string()};
  EnvOverride agent_dir{"ZELKAPP_AGENT_DIR", (scratch / "agent").string()};
  std::unique_ptr<SessionSource> sessions = make_session_source();
  SupervisorTimings timings{.tick = 20ms, .restart_delay = 200ms, .terminate_wait = 2000ms};
  StopEvent stop;
  std::thread runner;
};

TEST_F(SupervisorTest, StartsTheSessionHostInTheSessionAndRestartsItAfterAKill) {
  start();
  auto first = await_started(1);
  ASSERT_EQ(first.size(), 1u);
  // The script's first argument is "host", followed by the session id, display and Xauthority path
  // from the session file.
  EXPECT_NE(first[0].line.find(" host 2 :42 /tmp/xa"), std::string::npos) << first[0].line;
  EXPECT_TRUE(process_alive(first[0].pid));
  auto killed_at = std::chrono::steady_clock::now();
  ::kill(first[0].pid, SIGKILL);
  auto second = await_started(2);
  ASSERT_EQ(second.size(), 2u);
  // Not before the restart delay.
  EXPECT_GE(std::chrono::steady_clock::now() - killed_at, 200ms);
  EXPECT_TRUE(process_alive(second[1].pid));

  // Stop ends the session host.
  stop.set();
  runner.join();
  // Joining returns only after run has ended the helper, so it must already be gone.
  EXPECT_FALSE(process_alive(second[1].pid));
  EXPECT_EQ(started().size(), 2u);
}

TEST_F(SupervisorTest, FollowsASessionChangeAndWaitsForASession) {
  set_session("");
  start();
  std::this_thread::sleep_for(100ms);
  // With an empty session file no helper is started.
  EXPECT_TRUE(started().empty());  // no session, no session host
  set_session("id=2\ndisplay=:42\n");
  auto first = await_started(1);
  ASSERT_EQ(first.size(), 1u);
  // The session goes away: the session host stays.
  set_session("");
  std::this_thread::sleep_for(100ms);
  // An emptied session file does not end the running helper.
  EXPECT_TRUE(process_alive(first[0].pid));
  // Another session: moved at once.
  set_session("id=3\ndisplay=:43\n");
  auto moved = await_started(2);
  ASSERT_EQ(moved.size(), 2u);
  // The new helper runs in session 3 with its display, and the old one has been ended.
  EXPECT_NE(moved[1].line.find(" host 3 :43"), std::string::npos) << moved[1].line;
  EXPECT_FALSE(process_alive(first[0].pid));
}

TEST_F(SupervisorTest, AFailedStartIsRetriedAfterTheDelay) {
  // Removing the script makes the spawn fail, which the supervisor logs as a warning.
  std::filesystem::remove(host);
  log::testing::LogCapture logs;
  start();
  ASSERT_TRUE(testing::eventually([&] { return logs.count("cannot spawn the host helper") > 0; }, 10s))
      << logs.text();
  write_all(host, kFakeHost);
  std::filesystem::permissions(host, std::filesystem::perms::owner_all);
  // Once the script is back, the next attempt after restart_delay starts it.
  EXPECT_EQ(await_started(1).size(), 1u);
}

// A session host is asked to stop (SIGTERM) before it is killed, so it can
// end its viewer's session; one that does not stop is killed after the wait.
TEST_F(SupervisorTest, StopAsksTheSessionHostToEndBeforeItIsKilled) {
  struct Case {
    const char* name;
    const char* on_term;  // the fake host's trap for SIGTERM
    const char* recorded;
  };
  // A 300 ms wait keeps the ignoring case short: SIGTERM, 300 ms, then SIGKILL.
  timings.terminate_wait = 300ms;
  for (const auto& c : {Case{"ends on the stop", "echo term >> \"$(dirname \"$0\")/ended\"; exit 0", "term\n"},
                        Case{"ignores the stop", "", ""}}) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(scratch / "started");
    std::filesystem::remove(scratch / "ended");
    // The trap either records "term" and exits, or, if empty, makes the shell ignore SIGTERM, so
    // only SIGKILL ends it.
    write_all(host, std::string("#!/bin/sh\n"
                                "trap '") + c.on_term + "' TERM\n"
                                "echo \"$$\" >> \"$(dirname \"$0\")/started\"\n"
                                "while :; do sleep 0.05; done\n");
    StopEvent case_stop;
    std::thread supervising([&] {
      Supervisor supervisor(host, *sessions, timings);
      supervisor.run(case_stop);
    });
    auto first = await_started(1);
    case_stop.set();
    supervising.join();
    ASSERT_EQ(first.size(), 1u);
    EXPECT_FALSE(process_alive(first[0].pid));
    // Only the host that honours SIGTERM writes to the `ended` file; the other is killed and
    // leaves it empty.
    EXPECT_EQ(read_all(scratch / "ended"), c.recorded);
  }
}

TEST(SessionFile, ReadsTheOverride) {
  ScratchDir scratch;
  write_all(scratch / "s", "id=7\ndisplay=:1\nxauthority=/x\n");
  EXPECT_EQ(read_session_file((scratch / "s").string()), (ConsoleSession{7, ":1", "/x"}));
  // An empty file, a missing id, a non-numeric id and out-of-range ids all give nullopt.
  for (const char* bad : {"", "display=:1\n", "id=x\n", "id=-1\n", "id=4294967295\n"}) {
    write_all(scratch / "s", bad);
    EXPECT_EQ(read_session_file((scratch / "s").string()), std::nullopt) << bad;
  }
  // A file that does not exist also gives nullopt.
  EXPECT_EQ(read_session_file((scratch / "absent").string()), std::nullopt);
}

}  // namespace
}  // namespace zelk::agent
