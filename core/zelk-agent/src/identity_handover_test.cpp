/*
 * Runs export_identity and Adoption as root against a folder owned by another uid. It then checks
 * the owners, modes and contents of files inside and outside that folder. Racer starts a python
 * loop under setpriv as a given uid to race these calls and is killed when it goes out of scope.
 * The fixture builds the agent data directory with a 32-byte seed, the user's folder, and a
 * root-owned victim file that a racer points links at.
 */
#include "identity_handover.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include <gtest/gtest.h>

#include "agent_test_support.hpp"
#include "process.hpp"

namespace zelk::agent {
namespace {

namespace fs = std::filesystem;
using testing::lstat_of;
using testing::read_all;
using testing::ScratchDir;
using testing::write_all;

constexpr uid_t kUser = 65534;   // owns the application's folder
constexpr uid_t kOther = 65533;  // another local user

// A python loop run as `uid` until killed; it creates `ready` once running.
class Racer {
 public:
  Racer(uid_t uid, const std::string& script, std::vector<std::string> args, const fs::path& ready,
        const fs::path& output) {
    // setpriv switches the real and effective uid and gid and drops supplementary groups before
    // python runs. The prefix creates the ready file named by sys.argv[1], so the extra args
    // arrive as sys.argv[2] onward.
    std::vector<std::string> argv = {"/usr/bin/setpriv", "--reuid=" + std::to_string(uid),
                                     "--regid=" + std::to_string(uid), "--clear-groups", "/usr/bin/python3", "-c",
                                     "import os,sys\nopen(sys.argv[1],'w').close()\n" + script, ready.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    SpawnOptions options;
    options.output_file = output.string();
    options.die_with_parent = true;
    // die_with_parent kills the racer if the test process dies. A failed spawn leaves pid_ at -1,
    // so the destructor does nothing.
    pid_ = spawn_process(argv, environment_with({}), options).value_or(-1);
    EXPECT_GT(pid_, 0);
    ready_ = testing::eventually([&] { return fs::exists(ready); }, std::chrono::seconds(20));
    EXPECT_TRUE(ready_) << read_all(output);
  }
  ~Racer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

 private:
  pid_t pid_ = -1;
  bool ready_ = false;
};

class HandOver : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act for another user";
    // Mode 0701 lets the racers' uids pass through scratch to app and signals without listing
    // scratch.
    fs::permissions(scratch.path(), fs::perms::owner_all | fs::perms::others_exec);
    fs::create_directories(data);
    write_all(data / "identity.seed", std::string(32, '\x07'));
    write_all(data / "trust.json", "{\"version\":1}");
    fs::create_directories(app);
    ASSERT_EQ(::chown(app.c_str(), kUser, kUser), 0);
    fs::permissions(app, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    write_all(victim, "root's own");
    ::chmod(victim.c_str(), 0600);
    fs::create_directories(signals);
    // Mode 1777 lets both racer uids create their ready and output files here, but neither can
    // remove the other's.
    fs::permissions(signals, fs::perms::all | fs::perms::sticky_bit);
  }

  ScratchDir scratch;
  fs::path data = scratch / "agent";
  fs::path app = scratch / "app";
  fs::path victim = scratch / "victim";
  fs::path signals = scratch / "signals";  // where the racers say they run
};

TEST_F(HandOver, RacedByTheFolderOwnerAndAnotherUserTheKeyStaysTheirsAlone) {
  constexpr int kRounds = 300;
  ::testing::internal::CaptureStdout();
  {
    // The folder's owner keeps putting links to a file of root's in place of
    // the files handed back: nothing outside the folder changes hands.
    Racer swapper(kUser,
                  "import stat\n"
                  "d,v=sys.argv[2],sys.argv[3]\n"
                  "ps=[(os.path.join(d,n),os.path.join(d,'.l'+n)) for n in ('identity.seed','trust.json')]\n"
                  "while True:\n"
                  "  for p,t in ps:\n"
                  "    try:\n"
                  "      if not os.path.islink(t): os.symlink(v,t)\n"
                  "      if stat.S_ISREG(os.lstat(p).st_mode): os.rename(t,p)\n"
                  "    except OSError: pass\n",
                  {app.string(), victim.string()}, signals / "ready1", signals / "swapper.out");
    // Each round's result is ignored; only the state of the victim and of the folder afterwards is
    // checked.
    for (int i = 0; i < kRounds; ++i) (void)export_identity(data, app);
  }
  // The swapper keeps a symlink to victim under a '.l' name and renames it over each handed-back
  // file once that is a regular file. After this, victim must still be root's, mode 0600, with its
  // bytes unchanged.
  EXPECT_EQ(lstat_of(victim).st_uid, 0u);
  EXPECT_EQ(lstat_of(victim).st_mode & 07777, 0600u);
  EXPECT_EQ(read_all(victim), "root's own");
  {
    // Another user tries to read the key while it is being written.
    Racer reader(kOther,
                 "p=os.path.join(sys.argv[2],'identity.seed')\n"
                 "while True:\n"
                 "  try:\n"
                 "    b=open(p,'rb').read()\n"
                 "    if len(b)==32:\n"
                 "      print('read the key',flush=True)\n"
                 "      break\n"
                 "  except OSError: pass\n",
                 {app.string()}, signals / "ready2", signals / "reader.out");
    // Meanwhile the reader, running as kOther, keeps opening identity.seed and prints only if it
    // reads all 32 bytes.
    for (int i = 0; i < kRounds; ++i) (void)export_identity(data, app);
  }
  ::testing::internal::GetCapturedStdout();
  // An empty log means the reader never got the key and neither script printed anything.
  EXPECT_EQ(read_all(signals / "reader.out"), "");
  EXPECT_EQ(read_all(signals / "swapper.out"), "");
  // Once the racers are gone, a plain hand-back succeeds and leaves the seed owned by kUser with
  // mode 0600.
  ASSERT_TRUE(export_identity(data, app));
  EXPECT_EQ(lstat_of(app / "identity.seed").st_uid, kUser);
  EXPECT_EQ(lstat_of(app / "identity.seed").st_mode & 07777, 0600u);
}

TEST_F(HandOver, AMissingFolderIsMadeAsItsParentsOwnerOrTheHandBackFails) {
  ::testing::internal::CaptureStdout();
  // The missing levels below app are created, and the checks expect app's owner on the new folders
  // and files.
  ASSERT_TRUE(export_identity(data, app / ".local" / "share" / "brevane"));
  for (const fs::path& p : {app / ".local", app / ".local" / "share" / "brevane",
                            app / ".local" / "share" / "brevane" / "identity.seed",
                            app / ".local" / "share" / "brevane" / "trust.json"}) {
    EXPECT_EQ(lstat_of(p).st_uid, kUser) << p;
  }
  EXPECT_EQ(read_all(app / ".local" / "share" / "brevane" / "identity.seed"), std::string(32, '\x07'));

  // victim is a regular file, so no folder can be made below it. The error's full text ends in the
  // system's message.
  auto below_a_file = export_identity(data, victim / "brevane");
  ::testing::internal::GetCapturedStdout();
  ASSERT_FALSE(below_a_file);
  EXPECT_EQ(below_a_file.error().full(), "cannot create " + (victim / "brevane").string() + ": Not a directory");
  // The agent keeps its copy.
  EXPECT_EQ(read_all(data / "identity.seed"), std::string(32, '\x07'));
}

TEST_F(HandOver, AdoptionRemovesOnlyTheFilesItReadWhereverTheNamesNowPoint) {
  fs::path agent = scratch / "adopted";
  fs::create_directories(agent);
  fs::path elsewhere = scratch / "elsewhere";
  fs::create_directories(elsewhere);
  write_all(elsewhere / "identity.seed", "not adopted");
  write_all(elsewhere / "trust.json", "not adopted");
  struct Case {
    std::string what;
    std::function<void()> meanwhile;
    bool removed;  // the adopted files are gone afterwards
  };
  // Each case changes the folder between adopt and remove_originals. removed says whether the
  // originals, wherever they now are, must be gone.
  const std::vector<Case> cases = {
      {"nothing changes", [] {}, true},
      {"the folder becomes a link to another folder",
       [&] {
         // The folder that was read moves to app-moved, and app becomes a link to elsewhere. The
         // originals at app-moved are still removed, and elsewhere's files are left alone.
         fs::rename(app, scratch / "app-moved");
         fs::create_symlink(elsewhere, app);
       },
       true},
      {"the files are replaced",
       [&] {
         // New files take the names, so these are not the adopted files and both must survive.
         for (const std::string n : {"identity.seed", "trust.json"}) {
           fs::rename(app / n, app / (n + ".old"));
           write_all(app / n, "a newer file");
         }
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(scratch / "app-moved");
    fs::remove_all(app);
    fs::create_directories(app);
    write_all(app / "identity.seed", std::string(32, '\x09'));
    write_all(app / "trust.json", "{\"version\":1}");
    ::testing::internal::CaptureStdout();
    auto adopted = Adoption::adopt(app, agent);
    ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(adopted) << adopted.error().full();
    EXPECT_EQ(read_all(agent / "identity.seed"), std::string(32, '\x09'));
    c.meanwhile();
    ::testing::internal::CaptureStderr();
    adopted->remove_originals();
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(read_all(elsewhere / "identity.seed"), "not adopted");
    EXPECT_EQ(read_all(elsewhere / "trust.json"), "not adopted");
    // In the link case the originals are looked for where the folder was moved.
    fs::path original = fs::is_symlink(app) ? scratch / "app-moved" : app;
    EXPECT_EQ(fs::exists(original / "identity.seed"), !c.removed);
    EXPECT_EQ(fs::exists(original / "trust.json"), !c.removed);
  }
}

}  // namespace
}  // namespace zelk::agent
