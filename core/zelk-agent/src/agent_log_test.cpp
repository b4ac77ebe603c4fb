/*
 * Checks the agent's logging setup. File logging appends to zelk-agent-<role>.log under the logs
 * directory, shows targets and drops debug under the info default. An invalid ZELK_LOG falls back
 * to info while debug is honoured, and a file in the logs folder's place sends output to standard
 * error without targets.
 */
#include "zelk/agent/agent_log.hpp"

#include <gtest/gtest.h>

#include "agent_test_support.hpp"
#include "zelk/agent/agent_paths.hpp"
#include "zelk/base/log.hpp"

namespace zelk::agent {
namespace {

using testing::EnvOverride;
using testing::read_all;
using testing::ScratchDir;

// Each test runs in a process of its own (one installation per process).
TEST(AgentLog, FileRoleAppendsWithTargetsAndTheInfoDefault) {
  ScratchDir scratch;
  EnvOverride dir("ZELKAPP_AGENT_DIR", scratch.path().string());
  // nullopt unsets ZELK_LOG, so the info default applies.
  EnvOverride level("ZELK_LOG", std::nullopt);
  auto file = scratch / "logs" / "zelk-agent-service.log";
  std::filesystem::create_directories(file.parent_path());
  // Earlier content shows that the log is appended to, not truncated.
  testing::write_all(file, "earlier\n");
  init_file_logging("service");
  init_console_logging();  // ignored: the first installation stays
  log::info("zelk_agent::service::imp", "ZelkApp agent service starting",
            {log::kv("pid", 4242), log::text("version", kAgentVersion)});
  log::debug("zelk_agent::service::imp", "session change notification");
  auto text = read_all(file);
  EXPECT_TRUE(text.starts_with("earlier\n")) << text;
  EXPECT_NE(text.find("Z  INFO zelk_agent::service::imp: ZelkApp agent service starting pid=4242 version=\"0.1.0\"\n"),
            std::string::npos)
      << text;
  // Debug is below the default info level, so it is never written.
  EXPECT_EQ(text.find("session change"), std::string::npos);
}

TEST(AgentLog, InvalidFilterFallsBackToInfoAndDebugIsHonoured) {
  {
    EnvOverride level("ZELK_LOG", "zelk_agent=verbose");
    build_env_filter();
    EXPECT_TRUE(log::enabled("zelk_agent::host", log::Level::Info));
    EXPECT_FALSE(log::enabled("zelk_agent::host", log::Level::Debug));
  }
  EnvOverride level("ZELK_LOG", "debug");
  build_env_filter();
  EXPECT_TRUE(log::enabled("zelk_agent::service::imp", log::Level::Debug));
}

TEST(AgentLog, LogsFolderTakenByAFileFallsBackToStandardError) {
  ScratchDir scratch;
  EnvOverride dir("ZELKAPP_AGENT_DIR", scratch.path().string());
  // A file at the logs path makes creating the directory fail, which sends init_file_logging to
  // the console.
  testing::write_all(scratch / "logs", "not a folder");
  init_file_logging("host");
  ::testing::internal::CaptureStderr();
  log::warn("zelk_agent::host", "to the console");
  auto err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("to the console"), std::string::npos) << err;
  // Console output leaves out the target.
  EXPECT_EQ(err.find("zelk_agent::host"), std::string::npos) << err;
}

}  // namespace
}  // namespace zelk::agent
