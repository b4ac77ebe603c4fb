#include "zelk/agent/agent_main.hpp"

#include <gtest/gtest.h>

#include "agent_test_support.hpp"
#include "process.hpp"
#include "zelk/agent/agent_config.hpp"

namespace zelk::agent {
namespace {

using testing::EnvOverride;
using testing::ScratchDir;

std::string agent_program() {
  const char* bin = std::getenv("ZELK_TEST_BIN_DIR");
  return (std::filesystem::path(bin ? bin : ".") / "core" / "zelk-agent" / "zelk-agent").string();
}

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

}  // namespace
}  // namespace zelk::agent
