/*
 * Checks the path helpers under environment overrides, the display-name fallbacks, the limits of
 * SID and uid parsing, and the modes restrict_acl sets.
 */
#include "zelk/agent/agent_paths.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "agent_test_support.hpp"

namespace zelk::agent {
namespace {

using testing::EnvOverride;
using testing::ScratchDir;

TEST(AgentPaths, DataDirectoryFromTheEnvironment) {
  {
    // An empty ZELKAPP_AGENT_DIR still counts as set, so the paths become relative.
    EnvOverride dir("ZELKAPP_AGENT_DIR", "");
    EXPECT_EQ(agent_data_dir(), std::filesystem::path(""));
    EXPECT_EQ(config_path(), std::filesystem::path("agent.toml"));
  }
  {
    EnvOverride dir("ZELKAPP_AGENT_DIR", std::nullopt);
    EnvOverride pd("ProgramData", "/pd");
    EXPECT_EQ(config_path(), std::filesystem::path("/pd/ZelkApp/agent.toml"));
  }
  EnvOverride dir("ZELKAPP_AGENT_DIR", std::nullopt);
  EnvOverride pd("ProgramData", std::nullopt);
  EXPECT_EQ(agent_data_dir(), std::filesystem::path("/var/lib/zelkapp"));
  EXPECT_EQ(logs_dir(), std::filesystem::path("/var/lib/zelkapp/logs"));
}

TEST(AgentPaths, DefaultDisplayNameIsComputernameElseTheHostName) {
  char host[256] = {};
  ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
  // The expected fallback is the real host name, or This PC when that name is empty.
  const std::string machine = host[0] != '\0' ? std::string(host) : std::string("This PC");
  struct Case {
    std::optional<std::string> computername;
    std::string expected;
  };
  // HOSTNAME is a shell's variable, not the machine's name: never looked at.
  EnvOverride shell("HOSTNAME", "not-the-host");
  // Spaces around the name are trimmed, a blank name falls back to This PC, and an unset or
  // invalid UTF-8 COMPUTERNAME falls back to the host name.
  for (const auto& c : std::vector<Case>{{"  DESK-01 ", "DESK-01"},
                                         {"   ", "This PC"},
                                         {std::nullopt, machine},
                                         {"\xff\xfe", machine}}) {
    SCOPED_TRACE(c.computername.value_or("(unset)"));
    EnvOverride name("COMPUTERNAME", c.computername);
    EXPECT_EQ(default_display_name(), c.expected);
  }
}

TEST(AgentPaths, SidAndOwnerTexts) {
  EXPECT_TRUE(is_sid_string("S-1-5-21-11-22-33-500"));
  EXPECT_TRUE(is_sid_string("S-1-5"));
  for (const char* bad : {"S-1-", "s-1-5", "S-1-5-", "S-1--5", "S-1-5--21", "S-1-5-x"}) {
    EXPECT_FALSE(is_sid_string(bad)) << bad;
  }
  // S-1-5- is 6 bytes, and 176 ones plus -2 bring it to 184, the longest accepted; one more 1 is
  // refused.
  EXPECT_TRUE(is_sid_string("S-1-5-" + std::string(176, '1') + "-2"));    // 184 bytes
  EXPECT_FALSE(is_sid_string("S-1-5-" + std::string(177, '1') + "-2"));   // 185 bytes

  EXPECT_EQ(parse_owner_uid("1000"), 1000u);
  EXPECT_EQ(parse_owner_uid("0"), 0u);
  // 4294967295 has ten digits but fails the range check; 99999999999 has eleven digits and fails
  // the length check.
  for (const char* bad : {"", "-1", "10a", " 1000", "4294967295", "99999999999", "S-1-5"}) {
    EXPECT_EQ(parse_owner_uid(bad), std::nullopt) << bad;
  }
}

TEST(AgentPaths, RestrictsDirectoriesAndFiles) {
  ScratchDir scratch;
  auto dir = scratch / "d";
  std::filesystem::create_directory(dir);
  testing::write_all(dir / "f", "x");
  ::chmod(dir.c_str(), 0755);
  ::chmod((dir / "f").c_str(), 0644);
  ASSERT_TRUE(restrict_acl(dir));
  ASSERT_TRUE(restrict_acl(dir / "f"));
  struct stat st {};
  ::stat(dir.c_str(), &st);
  // Both modes were widened first, so these show that restrict_acl narrowed them.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ::stat((dir / "f").c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto missing = restrict_acl(scratch / "absent");
  ASSERT_FALSE(missing);
  // A missing path fails at lstat, and the message carries errno 2 and its text.
  EXPECT_NE(missing.error().message().find("error 2 (No such file or directory)"), std::string::npos)
      << missing.error().message();
}

}  // namespace
}  // namespace zelk::agent
