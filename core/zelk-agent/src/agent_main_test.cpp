#include "zelk/agent/agent_main.hpp"

#include <csignal>

#include <sys/wait.h>

#include <gtest/gtest.h>

#include "agent_test_support.hpp"
#include "process.hpp"
#include "zelk/agent/agent_config.hpp"

namespace zelk::agent {
namespace {

using testing::EnvOverride;
using testing::agent_program;
using testing::ScratchDir;

TEST(AgentProgram, TheSessionHostFailsWithStatusOneAndTheErrorChain) {
  ScratchDir scratch;
  EnvOverride dir("ZELKAPP_AGENT_DIR", (scratch / "agent").string());
  auto missing = run_program({agent_program(), "host"});
  EXPECT_EQ(missing.exit_code, 1);
  auto path = (scratch / "agent" / "agent.toml").string();
  EXPECT_EQ(missing.output, "Error: cannot read " + path +
                                " - has `zelk-agent install` been run on this machine?\n\nCaused by:\n"
                                "    No such file or directory\n");

  ASSERT_TRUE(save_config(AgentConfig{.rendezvous = "127.0.0.1:1"}));
  auto no_password = run_program({agent_program(), "host"});
  EXPECT_EQ(no_password.exit_code, 1);
  EXPECT_EQ(no_password.output, "Error: no fixed password is configured; re-run `zelk-agent install --password ...`\n");
  // It logged to its own file, and started no control socket.
  EXPECT_TRUE(std::filesystem::exists(scratch / "agent" / "logs" / "zelk-agent-host.log"));

  EXPECT_EQ(run_program({agent_program(), "bogus"}).exit_code, 2);
}

// `run` is the service manager's entry: typed by hand it refuses, before it
// supervises anything.
TEST(AgentProgram, RunRefusesUnlessAServiceManagerStartedIt) {
  ScratchDir scratch;
  EnvOverride dir("ZELKAPP_AGENT_DIR", (scratch / "agent").string());
  EnvOverride session("ZELKAPP_CONSOLE_SESSION", (scratch / "session").string());
  EnvOverride socket("ZELKAPP_AGENT_SOCKET", (scratch / "ctl").string());
  testing::write_all(scratch / "session", "id=3\ndisplay=:99\n");
  for (const char* marker : {static_cast<const char*>(nullptr), ""}) {
    SCOPED_TRACE(marker ? "empty markers" : "no markers");
    EnvOverride systemd("INVOCATION_ID", marker ? std::optional<std::string>(marker) : std::nullopt);
    EnvOverride stand_in("ZELKAPP_SERVICE_INVOCATION", marker ? std::optional<std::string>(marker) : std::nullopt);
    SpawnOptions options;
    options.output_file = (scratch / "out").string();
    std::filesystem::remove(scratch / "out");
    auto pid = spawn_process({agent_program(), "run"}, environment_with({}), options);
    ASSERT_TRUE(pid);
    std::optional<int> status;
    testing::eventually([&] { return (status = reap_if_ended(*pid)).has_value(); });
    if (!status) {
      ::kill(*pid, SIGTERM);
      wait_for_child(*pid, std::chrono::seconds(30));
      FAIL() << "`zelk-agent run` ran as the service";
    }
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1);
    EXPECT_EQ(testing::read_all(scratch / "out"),
              "Error: StartServiceCtrlDispatcher failed - `zelk-agent run` is the SCM entry point and cannot be started "
              "by hand; use `zelk-agent host` to run the session helper directly\n\nCaused by:\n"
              "    no service manager started this process (neither INVOCATION_ID nor ZELKAPP_SERVICE_INVOCATION is "
              "set)\n");
    EXPECT_EQ(testing::read_all(scratch / "agent" / "logs" / "zelk-agent-service.log").find("service starting"),
              std::string::npos);
  }
}

}  // namespace
}  // namespace zelk::agent
