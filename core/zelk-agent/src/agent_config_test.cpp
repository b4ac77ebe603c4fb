/*
 * Exercises the configuration round trip against a scratch data directory chosen through
 * ZELKAPP_AGENT_DIR. It covers the exact saved bytes and modes, defaults and ignored keys on load,
 * and the error texts for malformed, oversized and non-regular files. It also covers a directory
 * that cannot be made, and config_summary's wording. The fixture makes config_path resolve to
 * scratch/data/agent.toml, which the tests plant and read directly.
 */
#include "zelk/agent/agent_config.hpp"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <functional>

#include <gtest/gtest.h>

#include "agent_test_support.hpp"

namespace zelk::agent {
namespace {

using testing::EnvOverride;
using testing::read_all;
using testing::ScratchDir;
using testing::write_all;

// Repeats the production header, so the byte-for-byte expectation covers it too.
constexpr std::string_view kHeader =
    "# ZelkApp unattended agent configuration.\n"
    "# Written by `zelk-agent install`; readable only by SYSTEM and Administrators.\n"
    "# `password_dpapi` is a DPAPI machine-scope blob - do not hand-edit it.\n"
    "\n";

class AgentConfigFile : public ::testing::Test {
 protected:
  ScratchDir scratch;
  // Points the agent's data directory at scratch/data for the life of each test; the directory
  // itself is made only by save_config or the test.
  EnvOverride dir{"ZELKAPP_AGENT_DIR", (scratch / "data").string()};
  std::filesystem::path path = scratch / "data" / "agent.toml";
};

TEST_F(AgentConfigFile, SavesExactBytesPrivatelyAndReadsThemBack) {
  // Fields in declaration order: version, rendezvous, display_name, technicians, allow_any,
  // password_dpapi, owner_sid, as the expected text below confirms.
  AgentConfig two{1, "rv.example:21116", "Front \"desk\"", {"ab-cd", "EF01"}, false, "QUJD", "1000"};
  auto saved = save_config(two);
  ASSERT_TRUE(saved) << saved.error().full();
  EXPECT_EQ(*saved, path);
  EXPECT_EQ(read_all(path), std::string(kHeader) +
                                "version = 1\n"
                                "rendezvous = \"rv.example:21116\"\n"
                                "display_name = \"Front \\\"desk\\\"\"\n"
                                "technicians = [\n"
                                "    \"ab-cd\",\n"
                                "    \"EF01\",\n"
                                "]\n"
                                "allow_any = false\n"
                                "password_dpapi = \"QUJD\"\n"
                                "owner_sid = \"1000\"\n");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The saved file must be readable by its owner only, and the directory save_config created must
  // be owner-only as well.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(path.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_FALSE(std::filesystem::exists(scratch / "data" / "agent.toml.tmp"));
  auto loaded = load_config();
  ASSERT_TRUE(loaded) << loaded.error().full();
  EXPECT_EQ(*loaded, two);

  // Saving again gives the same bytes; one entry and none are written on the key's line.
  auto first = read_all(path);
  ASSERT_TRUE(save_config(two));
  EXPECT_EQ(read_all(path), first);
  // A single technician goes on the key's line, and empty strings are written as "".
  AgentConfig one{1, "h:1", "", {"a1b2"}, true, "", ""};
  ASSERT_TRUE(save_config(one));
  auto text = read_all(path);
  EXPECT_NE(text.find("\ntechnicians = [\"a1b2\"]\nallow_any = true\npassword_dpapi = \"\"\nowner_sid = \"\"\n"),
            std::string::npos)
      << text;
  EXPECT_EQ(*load_config(), one);
  one.technicians.clear();
  ASSERT_TRUE(save_config(one));
  EXPECT_NE(read_all(path).find("\ntechnicians = []\n"), std::string::npos);
  EXPECT_EQ(*load_config(), one);
}

TEST_F(AgentConfigFile, ReplacesAFileThatOthersCouldReadWithAPrivateOne) {
  std::filesystem::create_directories(path.parent_path());
  // A world-readable file is replaced through the rename, so the result is 0600 whatever the old
  // mode was.
  write_all(path, "rendezvous = \"old:1\"\n");
  ::chmod(path.c_str(), 0644);
  ASSERT_TRUE(save_config(AgentConfig{.rendezvous = "new:2"}));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(AgentConfigFile, MinimalFileTakesDefaultsAndIgnoresUnknownKeys) {
  std::filesystem::create_directories(path.parent_path());
  // A leading byte order mark and an unknown key: the load succeeds with defaults (version 1), and
  // saving again drops the unknown key.
  write_all(path, "\xEF\xBB\xBFrendezvous = \"rv:1\"\ncomment = 5\n");
  auto c = load_config();
  ASSERT_TRUE(c) << c.error().full();
  EXPECT_EQ(*c, (AgentConfig{1, "rv:1", "", {}, false, "", ""}));
  ASSERT_TRUE(save_config(*c));
  EXPECT_EQ(read_all(path).find("comment"), std::string::npos);
}

struct BadCase {
  const char* body;
  const char* message_prefix;  // after the path
};

TEST_F(AgentConfigFile, RefusesBadFilesWithTheirTexts) {
  std::filesystem::create_directories(path.parent_path());
  auto cannot_parse = "cannot parse " + path.string();
  // Each body fails for a different reason (out of range, wrong type, duplicate key, missing
  // rendezvous, unclosed array), yet every one yields the same message with exactly one cause;
  // message_prefix is not checked.
  const BadCase cases[] = {
      {"version = -1\nrendezvous = \"a:1\"\n", "parse"},
      {"version = 4294967296\nrendezvous = \"a:1\"\n", "parse"},
      {"version = \"1\"\nrendezvous = \"a:1\"\n", "parse"},
      {"rendezvous = \"a:1\"\nallow_any = \"yes\"\n", "parse"},
      {"rendezvous = \"a:1\"\nrendezvous = \"b:1\"\n", "parse"},
      {"display_name = \"x\"\n", "parse"},
      {"rendezvous = \"a:1\"\ntechnicians = [1]\n", "parse"},
      {"rendezvous = [\n", "parse"},
  };
  for (const auto& c : cases) {
    write_all(path, c.body);
    auto r = load_config();
    ASSERT_FALSE(r) << c.body;
    EXPECT_EQ(r.error().message(), cannot_parse) << c.body;
    EXPECT_EQ(r.error().causes().size(), 1u) << c.body;
  }
  write_all(path, "rendezvous = \"a:1\"\n");
  auto missing = load_config();
  // A file holding only rendezvous loads; without that key, the cause names the missing field.
  ASSERT_TRUE(missing);
  write_all(path, "display_name = \"x\"\n");
  EXPECT_NE(load_config().error().full().find("missing field `rendezvous`"), std::string::npos);

  // Schema 2 is newer than the agent's 1 and is refused with the full text shown; 0 is older and
  // accepted.
  write_all(path, "version = 2\nrendezvous = \"a:1\"\n");
  auto newer = load_config();
  ASSERT_FALSE(newer);
  EXPECT_EQ(newer.error().full(),
            path.string() + " was written by a newer zelk-agent (schema 2 > 1); upgrade the agent");
  write_all(path, "version = 0\nrendezvous = \"a:1\"\n");
  EXPECT_EQ(load_config()->version, 0u);

  // An absent file fails at the read step, with the errno text as its single cause.
  std::filesystem::remove(path);
  auto absent = load_config();
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error().message(),
            "cannot read " + path.string() + " - has `zelk-agent install` been run on this machine?");
  EXPECT_EQ(absent.error().causes().size(), 1u);
}

TEST_F(AgentConfigFile, OnlyARegularFileOfSaneSizeIsRead) {
  std::filesystem::create_directories(path.parent_path());
  auto zero = scratch / "zero";
  // The device cases need root and a working mknod; otherwise only the FIFO, folder and size cases
  // run.
  bool devices = ::geteuid() == 0 && ::mknod(zero.c_str(), S_IFCHR | 0666, makedev(1, 5)) == 0;
  struct Case {
    std::string what;
    std::function<void()> plant;
    std::string cause;
  };
  const std::vector<Case> cases = {
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }, "not a regular file"},
      {"a folder", [&] { std::filesystem::create_directories(path); }, "Is a directory"},
      {"past 1 MiB",
       [&] { write_all(path, "rendezvous = \"a:1\"\n#" + std::string(1024 * 1024, 'x') + "\n"); },
       "file larger than 1 MiB"},
  };
  auto all = cases;
  if (devices) {
    all.push_back({"an endless device", [&] { ASSERT_EQ(::mknod(path.c_str(), S_IFCHR | 0600, makedev(1, 5)), 0); },
                   "not a regular file"});
    // open follows the link, and fstat then sees the character device, so the same cause is
    // expected.
    all.push_back({"a link to it", [&] { std::filesystem::create_symlink(zero, path); }, "not a regular file"});
  }
  for (const auto& c : all) {
    SCOPED_TRACE(c.what);
    // remove_all clears whatever the previous case planted, including a directory.
    std::filesystem::remove_all(path);
    c.plant();
    auto r = load_config();
    ASSERT_FALSE(r);
    // full() joins the message and its cause with ": ".
    EXPECT_EQ(r.error().full(),
              "cannot read " + path.string() + " - has `zelk-agent install` been run on this machine?: " + c.cause);
  }
}

TEST(AgentConfigWrite, FailsWithItsTextsWhenTheDirectoryCannotBeMade) {
  ScratchDir scratch;
  write_all(scratch / "file", "x");
  // A regular file sits where a parent directory is needed, so create_directories fails and the
  // message names the directory that could not be made.
  EnvOverride dir("ZELKAPP_AGENT_DIR", (scratch / "file" / "sub").string());
  auto r = save_config(AgentConfig{.rendezvous = "a:1"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "cannot create " + (scratch / "file" / "sub").string());
}

TEST(AgentConfigSummary, DescribesPasswordAdmissionAndOwner) {
  // A display name with quotes and a trailing backslash shows how the summary quotes it with
  // toml_quote.
  AgentConfig c{1, "rv:1", "A \"b\"\\", {"t1", "t2"}, false, "", ""};
  EXPECT_EQ(config_summary(c),
            "rendezvous rv:1 | name \"A \\\"b\\\"\\\\\" | password NOT SET | admits t1, t2 | owner none");
  c.allow_any = true;
  c.password_dpapi = "x";
  c.owner_sid = "1000";
  EXPECT_EQ(config_summary(c),
            "rendezvous rv:1 | name \"A \\\"b\\\"\\\\\" | password set (DPAPI) | admits ANY peer with the password | "
            "owner 1000");
  c.allow_any = false;
  c.technicians.clear();
  EXPECT_NE(config_summary(c).find("| admits paired devices |"), std::string::npos);
}

}  // namespace
}  // namespace zelk::agent
