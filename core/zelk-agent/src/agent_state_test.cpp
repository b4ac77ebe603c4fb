/*
 * Checks that the state file reads back as written, that each write replaces the file whole with
 * owner-only access and nothing left beside it, that partial files read with defaults while wrong
 * types are refused, and that an unwritable directory is only logged.
 */
#include "zelk/agent/agent_state.hpp"

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent_test_support.hpp"
#include "zelk/agent/agent_paths.hpp"

namespace zelk::agent {
namespace {

using testing::EnvOverride;
using testing::read_all;
using testing::ScratchDir;
using testing::write_all;

TEST(AgentStateFile, WritesThreeLinesIntoAMissingDirectoryAndReplacesThem) {
  ScratchDir scratch;
  EnvOverride dir("ZELKAPP_AGENT_DIR", (scratch / "missing" / "data").string());
  EnvOverride session("XDG_SESSION_ID", "7");
  auto before = std::chrono::duration_cast<std::chrono::seconds>(
                    std::chrono::system_clock::now().time_since_epoch()).count();
  // The device id contains spaces, so serialize_state must quote it.
  write_agent_state("123 456 789");
  auto text = read_all(state_path());
  auto state = read_agent_state(state_path());
  ASSERT_TRUE(state) << state.error().full();
  EXPECT_EQ(state->device_id, "123 456 789");
  EXPECT_GE(state->registered_at, before);
  EXPECT_EQ(state->session_id, 7u);
  EXPECT_EQ(text, serialize_state(*state));
  EXPECT_TRUE(text.starts_with("device_id = \"123 456 789\"\nregistered_at = "));
  EXPECT_TRUE(text.ends_with("\nsession_id = 7\n"));

  // A non-numeric session id is written as 0.
  EnvOverride no_session("XDG_SESSION_ID", "c2");
  write_agent_state("999");
  state = read_agent_state(state_path());
  EXPECT_EQ(state->device_id, "999");
  EXPECT_EQ(state->session_id, 0u);
}

// A new state is a fresh file renamed over the old one, never the old file
// truncated and rewritten: whoever holds the old file (a reader, or the disk
// after a crash) has it whole. It is private, and nothing is left beside it.
TEST(AgentStateFile, IsReplacedWholeAndNeverRewrittenInPlace) {
  namespace fs = std::filesystem;
  ScratchDir scratch;
  EnvOverride dir("ZELKAPP_AGENT_DIR", (scratch / "data").string());
  write_agent_state("111111111");
  const std::string first = read_all(state_path());
  ASSERT_TRUE(first.starts_with("device_id = \"111111111\"\n")) << first;
  // The hard link keeps the first file's inode; had the next write truncated the file in place,
  // held would change too.
  fs::create_hard_link(state_path(), scratch / "held");

  write_agent_state("222222222");
  EXPECT_EQ(read_all(scratch / "held"), first);
  EXPECT_EQ(read_agent_state(state_path())->device_id, "222222222");
  // Owner read and write only, the 0600 mode.
  EXPECT_EQ(fs::status(state_path()).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(scratch / "data")) names.push_back(entry.path().filename().string());
  // Only the state file is left, so no temporary file remains beside it.
  EXPECT_EQ(names, std::vector<std::string>{"agent-state.toml"});
}

TEST(AgentStateFile, ReadsPartialFilesAndRefusesWrongTypes) {
  ScratchDir scratch;
  auto p = scratch / "agent-state.toml";
  write_all(p, "device_id = \"42\"\nextra = 1\n");
  // The unknown key is ignored and the missing ones stay 0.
  EXPECT_EQ(*read_agent_state(p), (AgentState{"42", 0, 0}));
  // Each is refused: a quoted number for an integer, a session id outside uint32, an integer for
  // the id, and a key with no value.
  for (const char* bad : {"registered_at = \"5\"\n", "session_id = -1\n", "session_id = 4294967296\n", "device_id = 1\n",
                          "device_id = \n"}) {
    write_all(p, bad);
    EXPECT_FALSE(read_agent_state(p)) << bad;
  }
  EXPECT_FALSE(read_agent_state(scratch / "absent.toml"));
}

TEST(AgentStateFile, UnwritableStateIsOnlyLogged) {
  ScratchDir scratch;
  write_all(scratch / "file", "x");
  // The data directory is a regular file, so neither a folder nor the state file can be made
  // inside it; the file's content must stay as it was.
  EnvOverride dir("ZELKAPP_AGENT_DIR", (scratch / "file").string());
  write_agent_state("1");  // must not throw or crash
  EXPECT_EQ(read_all(scratch / "file"), "x");
}

}  // namespace
}  // namespace zelk::agent
