/*
 * Tests UserFolder as root, in a home folder owned by an unprivileged id. A fresh write ends up
 * private and owned by that id whatever stood in its name, and a folder whose last step is a link
 * is refused. Missing folders take the nearest parent's owner, only regular files are read, and
 * only the same file is removed. A root-owned file outside home must keep its content and owner
 * throughout.
 */
#include "user_folder.hpp"

#include <fcntl.h>
#include <sys/sysmacros.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include <gtest/gtest.h>

#include "agent_test_support.hpp"

namespace zelk::agent {
namespace {

namespace fs = std::filesystem;
using testing::lstat_of;
using testing::read_all;
using testing::ScratchDir;
using testing::write_all;

// An unprivileged id used as both owner and group of home; the checks only need it to differ from
// root's 0.
constexpr uid_t kUser = 65534;

class UserFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Giving files to another owner needs root, so without it each test is skipped rather than
    // failed.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand files to another user";
    fs::create_directories(home);
    ASSERT_EQ(::chown(home.c_str(), kUser, kUser), 0);
    // Each write case checks that this root-owned file keeps its content and uid, showing that no
    // write or chown followed a link to it.
    write_all(victim, "root's own");
    ::chmod(victim.c_str(), 0600);
  }

  ScratchDir scratch;
  fs::path home = scratch / "home";
  fs::path victim = scratch / "victim";
};

TEST_F(UserFolderTest, AFreshFileIsPrivateAndTheFolderOwnersWhateverStoodInItsWay) {
  struct Case {
    std::string what;
    std::function<void(const fs::path&)> plant;
    bool backup;  // an earlier regular file kept as .bak
  };
  // Each planted entry sits where the fresh file goes. Only the older regular file is kept as
  // f.bak; the links and the FIFO are removed, never followed.
  const std::vector<Case> cases = {
      {"nothing", [](const fs::path&) {}, false},
      {"an older file", [](const fs::path& p) { write_all(p, "older"); }, true},
      {"a link to root's file", [&](const fs::path& p) { fs::create_symlink(victim, p); }, false},
      {"a dangling link", [&](const fs::path& p) { fs::create_symlink(scratch / "nowhere", p); }, false},
      {"a FIFO", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0666), 0); }, false},
  };
  UserFolder folder;
  ASSERT_FALSE(UserFolder::open(home, folder));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(home / "f");
    fs::remove(home / "f.bak");
    c.plant(home / "f");
    // The short write_fresh gives the file the folder's owner, here kUser, and mode 0600.
    ASSERT_FALSE(folder.write_fresh("f", "secret", true));
    auto st = lstat_of(home / "f");
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_uid, kUser);
    EXPECT_EQ(st.st_gid, kUser);
    EXPECT_EQ(read_all(home / "f"), "secret");
    EXPECT_EQ(fs::exists(home / "f.bak"), c.backup);
    if (c.backup) {
      EXPECT_EQ(read_all(home / "f.bak"), "older");
    }
    EXPECT_EQ(read_all(victim), "root's own");
    EXPECT_EQ(lstat_of(victim).st_uid, 0u);
  }
}

TEST_F(UserFolderTest, AFolderWhoseLastStepIsALinkIsNotOpened) {
  fs::create_directories(scratch / "elsewhere");
  fs::create_symlink(scratch / "elsewhere", home / "link");
  UserFolder folder;
  EXPECT_EQ(UserFolder::open(home / "link", folder), std::errc::too_many_symbolic_link_levels);
  // The trailing slash is stripped before opening, so home/link/ is refused just like home/link.
  EXPECT_EQ(UserFolder::open(home / "link/", folder), std::errc::too_many_symbolic_link_levels);
  EXPECT_EQ(UserFolder::open_or_create(home / "link", folder), std::errc::too_many_symbolic_link_levels);
  EXPECT_FALSE(folder.is_open());
}

TEST_F(UserFolderTest, MissingFoldersBelongToTheOwnerOfTheNearestExistingParent) {
  UserFolder folder;
  // All three levels are missing below home, which kUser owns, so each is made and handed to
  // kUser.
  ASSERT_FALSE(UserFolder::open_or_create(home / ".local" / "share" / "brevane", folder));
  for (const fs::path& made : {home / ".local", home / ".local" / "share", home / ".local" / "share" / "brevane"}) {
    auto st = lstat_of(made);
    EXPECT_TRUE(S_ISDIR(st.st_mode)) << made;
    EXPECT_EQ(st.st_uid, kUser) << made;
    EXPECT_EQ(st.st_gid, kUser) << made;
  }
  EXPECT_EQ(folder.owner(), kUser);
  ASSERT_FALSE(folder.write_fresh("identity.seed", "key", false));
  EXPECT_EQ(lstat_of(home / ".local" / "share" / "brevane" / "identity.seed").st_uid, kUser);

  // Below a folder of root's they stay root's; below a file nothing is made.
  ASSERT_FALSE(UserFolder::open_or_create(scratch / "r" / "s", folder));
  // With root-owned scratch as the nearest existing parent, the made folders keep uid 0.
  EXPECT_EQ(lstat_of(scratch / "r" / "s").st_uid, 0u);
  // The walk up stops at victim, which exists, and opening that regular file as a directory fails
  // with ENOTDIR before sub is made.
  EXPECT_EQ(UserFolder::open_or_create(victim / "sub", folder), std::errc::not_a_directory);
}

TEST_F(UserFolderTest, OnlyARegularFileIsReadAndOnlyThatSameFileIsRemoved) {
  write_all(home / "regular", "pw\n");
  // 101 bytes against the 100-byte cap used below, so this read fails with EFBIG.
  write_all(home / "big", std::string(101, 'x'));
  fs::create_symlink(victim, home / "link");
  ASSERT_EQ(::mkfifo((home / "fifo").c_str(), 0666), 0);
  ASSERT_EQ(::mknod((home / "null").c_str(), S_IFCHR | 0666, makedev(1, 3)), 0);
  fs::create_directories(home / "dir");
  UserFolder folder;
  ASSERT_FALSE(UserFolder::open(home, folder));
  struct Case {
    std::string name;
    std::error_code expected;
  };
  const std::vector<Case> cases = {
      {"regular", {}},
      {"big", std::make_error_code(std::errc::file_too_large)},
      {"link", std::make_error_code(std::errc::too_many_symbolic_link_levels)},
      {"fifo", std::make_error_code(std::errc::invalid_argument)},
      {"null", std::make_error_code(std::errc::invalid_argument)},
      {"dir", std::make_error_code(std::errc::invalid_argument)},
      {"missing", std::make_error_code(std::errc::no_such_file_or_directory)},
  };
  for (const auto& c : cases) {
    std::string text;
    FileIdentity id;
    EXPECT_EQ(folder.read_regular(c.name, text, id, 100), c.expected) << c.name;
    if (!c.expected) {
      EXPECT_EQ(text, "pw\n");
    }
  }

  // Read, then swapped for another file or a link: the newcomer stays.
  std::string text;
  FileIdentity id;
  ASSERT_FALSE(folder.read_regular("regular", text, id, 100));
  fs::rename(home / "regular", home / "moved");
  write_all(home / "regular", "another file");
  // The name now holds a different inode, so the entry is moved back and ESTALE is returned.
  EXPECT_EQ(folder.remove_if_same("regular", id).value(), ESTALE);
  EXPECT_EQ(read_all(home / "regular"), "another file");
  fs::remove(home / "regular");
  fs::create_symlink(home / "moved", home / "regular");
  // A link to the original file still fails the check, because the moved-aside entry is examined
  // without following it.
  EXPECT_EQ(folder.remove_if_same("regular", id).value(), ESTALE);
  EXPECT_TRUE(fs::is_symlink(home / "regular"));
  EXPECT_TRUE(fs::exists(home / "moved"));
  // Back where it was read: removed, and nothing else in the folder is touched.
  fs::remove(home / "regular");
  fs::rename(home / "moved", home / "regular");
  // Counting entries shows that the removal leaves no private aside name behind.
  auto before = std::distance(fs::directory_iterator(home), fs::directory_iterator());
  EXPECT_FALSE(folder.remove_if_same("regular", id));
  EXPECT_FALSE(fs::exists(fs::symlink_status(home / "regular")));
  EXPECT_EQ(std::distance(fs::directory_iterator(home), fs::directory_iterator()), before - 1);
}

}  // namespace
}  // namespace zelk::agent
