/*
 * Tests the data-directory rules through env_of lookups built from maps, so the process
 * environment is never touched. The tests cover which variable picks the directory, how the
 * identity paths follow ZELKAPP_IDENTITY_PATH, and that created directories get mode 0700 while
 * existing ones keep theirs. The last test runs each arranged case against both usable_data_dir
 * and download_dir, at every folder level each one claims. Each case gets a fresh ScratchDir, so
 * no case can see another's folders.
 */
#include "trust/data_dir.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "engine_test_support.hpp"
#include "scratch_dir.hpp"
#include "viewer/download_dir.hpp"

namespace zelk::core {
namespace {

namespace fs = std::filesystem;
using testing::env_of;
using testing::ScratchDir;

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
  // Streams the expected path, so a failure names the case.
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
  // A map without ZELKAPP_IDENTITY_PATH covers the unset case. That differs from set-but-empty,
  // which gives an empty file path and the data directory.
  for (const auto& c : cases) {
    std::map<std::string, std::string> vars;
    if (c.identity_env) vars["ZELKAPP_IDENTITY_PATH"] = *c.identity_env;
    auto env = env_of(vars);
    EXPECT_EQ(identity_path(data, env), c.file) << c.identity_env.value_or("<unset>");
    EXPECT_EQ(identity_dir(data, env), c.dir) << c.identity_env.value_or("<unset>");
  }
  EXPECT_EQ(legacy_identity_path(env_of({{"TMPDIR", "/t"}})), fs::path("/t/zelkapp/identity.seed"));
}

TEST(DataDir, CreatesMissingDirectoriesPrivateAndLeavesExistingOnes) {
  ScratchDir tmp;
  // The scratch folder is set to 0755 so the check below can show that an existing level is left
  // alone rather than tightened to 0700.
  fs::permissions(tmp.path(), fs::perms(0755));
  auto deep = tmp / "a/b/c";
  ASSERT_FALSE(create_private_directories(deep));
  EXPECT_TRUE(fs::is_directory(deep));
  for (auto p : {tmp / "a", tmp / "a/b", deep}) EXPECT_EQ(testing::mode_of(p), 0700u) << p;
  EXPECT_EQ(testing::mode_of(tmp.path()), 0755u);
  // The second call finds deep already present, creates nothing and returns no error.
  EXPECT_FALSE(create_private_directories(deep));  // already there
  // An empty path never enters the walk, so nothing is created.
  EXPECT_FALSE(create_private_directories(""));

  testing::write_file(tmp / "file", "x");
  // The walk stops at the existing regular file "file", and mkdir of file/sub then fails with
  // not_a_directory.
  EXPECT_EQ(create_private_directories(tmp / "file/sub"), std::errc::not_a_directory);
}

// The last fallback, the shared temp folder: a folder of ours found there is
// used only when it is ours alone, for the data and for received files.
TEST(DataDir, FoldersInTheSharedTempFolderMustBeOursAlone) {
  struct Case {
    const char* what;
    // Builds the planted entry at the exact level under test before the claiming function runs.
    std::function<void(const fs::path&)> arrange;  // on a folder that is already there
    std::string refusal;                           // empty: used
  };
  // The mode 0755 case passes because only group or other write bits cause refusal. The sticky
  // world-writable 01777 case is still refused.
  std::vector<Case> cases = {
      {"private", [](const fs::path& p) { fs::create_directories(p); fs::permissions(p, fs::perms(0700)); }, ""},
      {"readable by others", [](const fs::path& p) { fs::create_directories(p); fs::permissions(p, fs::perms(0755)); },
       ""},
      {"group writable", [](const fs::path& p) { fs::create_directories(p); fs::permissions(p, fs::perms(0770)); },
       "others can write to it"},
      {"world writable", [](const fs::path& p) { fs::create_directories(p); fs::permissions(p, fs::perms(01777)); },
       "others can write to it"},
      {"symlink to a private folder",
       [](const fs::path& p) {
         fs::create_directories(p.parent_path() / "elsewhere");
         fs::permissions(p.parent_path() / "elsewhere", fs::perms(0700));
         // The link's target is private, so the refusal can only come from the entry being a link.
         fs::create_directory_symlink(p.parent_path() / "elsewhere", p);
       },
       "it is a symbolic link"},
      {"a file", [](const fs::path& p) { testing::write_file(p, "x"); }, "it is not a folder"},
  };
  // Changing a folder's owner to another user needs root, so this case is added only when the
  // tests run as root.
  if (::geteuid() == 0) {
    cases.push_back({"owned by another user",
                     [](const fs::path& p) {
                       fs::create_directories(p);
                       fs::permissions(p, fs::perms(0700));
                       ASSERT_EQ(::chown(p.c_str(), 4242, 4242), 0);
                     },
                     "it belongs to another user"});
  }
  struct Place {
    const char* name;
    std::function<zelk::Result<fs::path>(const EnvLookup&)> use;
    // download_dir claims two levels, and each is planted on its own so that a refusal at either
    // depth is checked.
    std::vector<std::string> folders;  // under the temp folder, outermost first; each is checked
  };
  const std::vector<Place> places = {
      {"data", [](const EnvLookup& env) { return usable_data_dir(env); }, {"brevane"}},
      {"downloads", [](const EnvLookup& env) { return download_dir(env); }, {"zelkapp", "zelkapp/downloads"}},
  };
  for (const auto& place : places) {
    for (const auto& folder : place.folders) {
      for (const auto& c : cases) {
        SCOPED_TRACE(std::string(place.name) + ": " + folder + " " + c.what);
        ScratchDir tmp;
        // Only TMPDIR is set, so data_place reaches the temp fallback.
        const auto env = env_of({{"TMPDIR", tmp.path().string()}});
        const fs::path planted = tmp / folder;
        // For a nested level, the outer folder is created normally first, so the arranged case
        // applies only to the inner one.
        if (planted.parent_path() != tmp.path()) fs::create_directories(planted.parent_path());
        c.arrange(planted);
        auto got = place.use(env);
        if (c.refusal.empty()) {
          ASSERT_TRUE(got.has_value()) << got.error().message();
          EXPECT_TRUE(fs::is_directory(*got));
        } else {
          ASSERT_FALSE(got.has_value()) << *got;
          // The message must match TempFolderError::message exactly and name the planted level,
          // not the final folder.
          EXPECT_EQ(got.error().message(), "cannot use " + planted.string() +
                                               " in the shared temp folder: " + c.refusal + " (remove it, or set HOME)");
        }
      }
    }
    // Nothing there yet: every folder is made private.
    ScratchDir tmp;
    // A fresh scratch folder with nothing planted, so claim_temp_folder creates every level and
    // each must end up 0700.
    auto got = place.use(env_of({{"TMPDIR", tmp.path().string()}}));
    ASSERT_TRUE(got.has_value()) << got.error().message();
    for (const auto& folder : place.folders) EXPECT_EQ(testing::mode_of(tmp / folder), 0700u) << folder;
  }

  // With a home the temp folder is not involved.
  ScratchDir home;
  // With HOME set, the temp fallback is never reached, and usable_data_dir returns the path
  // without creating it.
  EXPECT_EQ(usable_data_dir(env_of({{"HOME", home.path().string()}})), home / ".local/share/brevane");
}

}  // namespace
}  // namespace zelk::core
