/*
 * Tests path resolution and private directory creation against a fake environment built from a
 * map, so no real variable is read. Table cases cover each variable's precedence and the identity
 * override with its parent directory; a scratch directory covers creating ancestors on disk.
 */
#include "zelk/core/data_dir.hpp"

#include <gtest/gtest.h>

#include <map>

#include "scratch_dir.hpp"

namespace zelk::core {
namespace {

namespace fs = std::filesystem;
using testing::ScratchDir;

// Builds an EnvLookup that owns its own copy of vars; a name missing from the map reads as unset,
// and a mapped empty string reads as set but empty.
EnvLookup env_of(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

TEST(DataDir, FirstSetVariableDecides) {
  struct Case {
    std::map<std::string, std::string> env;
    fs::path expected;
  };
  const Case cases[] = {
      {{{"APPDATA", "/roaming"}, {"XDG_DATA_HOME", "/xdg"}, {"HOME", "/home/u"}}, "/roaming/Brevane"},
      {{{"APPDATA", ""}, {"HOME", "/home/u"}}, "Brevane"},  // set but empty still counts
      {{{"XDG_DATA_HOME", "/xdg"}, {"HOME", "/home/u"}}, "/xdg/brevane"},
      {{{"XDG_DATA_HOME", "relative"}, {"HOME", "/home/u"}}, "/home/u/.local/share/brevane"},
      {{{"XDG_DATA_HOME", ""}, {"HOME", "/home/u"}}, "/home/u/.local/share/brevane"},
      {{{"HOME", "/home/u"}}, "/home/u/.local/share/brevane"},
      {{{"TMPDIR", "/scratch"}}, "/scratch/brevane"},
  };
  // Streaming the expected path names the failing case in the test output.
  for (const auto& c : cases) EXPECT_EQ(data_dir(env_of(c.env)), c.expected) << c.expected;
}

TEST(DataDir, IdentityPathAndDirectory) {
  struct Case {
    std::optional<std::string> identity_env;
    fs::path file;
    fs::path dir;
  };
  const fs::path data = "/data/brevane";
  const Case cases[] = {
      {std::nullopt, "/data/brevane/identity.seed", "/data/brevane"},
      {"/var/lib/zelkapp/identity.seed", "/var/lib/zelkapp/identity.seed", "/var/lib/zelkapp"},
      {"identity.seed", "identity.seed", ""},  // bare name: the current directory
      {"", "", "/data/brevane"},               // no parent: the data directory
      {"/", "/", "/data/brevane"},
  };
  for (const auto& c : cases) {
    std::map<std::string, std::string> vars;
    // Only a case with a value sets the variable, so nullopt exercises the default identity.seed
    // under the data directory.
    if (c.identity_env) vars["ZELKAPP_IDENTITY_PATH"] = *c.identity_env;
    auto env = env_of(vars);
    EXPECT_EQ(identity_path(data, env), c.file) << c.identity_env.value_or("<unset>");
    EXPECT_EQ(identity_dir(data, env), c.dir) << c.identity_env.value_or("<unset>");
  }
  EXPECT_EQ(legacy_identity_path(env_of({{"TMPDIR", "/t"}})), fs::path("/t/zelkapp/identity.seed"));
}

TEST(DataDir, CreatesMissingDirectoriesPrivateAndLeavesExistingOnes) {
  ScratchDir tmp;
  // The scratch root is set to 0755 first, so the test can show that it is left alone while each
  // new child gets 0700.
  fs::permissions(tmp.path(), fs::perms(0755));
  auto deep = tmp / "a/b/c";
  ASSERT_FALSE(create_private_directories(deep));
  EXPECT_TRUE(fs::is_directory(deep));
  for (auto p : {tmp / "a", tmp / "a/b", deep}) EXPECT_EQ(testing::mode_of(p), 0700u) << p;
  EXPECT_EQ(testing::mode_of(tmp.path()), 0755u);
  EXPECT_FALSE(create_private_directories(deep));  // already there
  // An empty path finds nothing to create and reports success.
  EXPECT_FALSE(create_private_directories(""));

  testing::write_file(tmp / "file", "x");
  // The walk stops at the existing regular file, so mkdir of file/sub fails with ENOTDIR.
  EXPECT_EQ(create_private_directories(tmp / "file/sub"), std::errc::not_a_directory);
}

}  // namespace
}  // namespace zelk::core
