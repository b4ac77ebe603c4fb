#include "zelk/agent/console_session.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "agent_test_support.hpp"

namespace zelk::agent {
namespace {

namespace fs = std::filesystem;
using testing::ScratchDir;

constexpr uid_t kOtherUser = 4242;
constexpr uid_t kOwner = 1000;

// A bound (and left) Unix socket at `path`, given to `uid`.
void make_socket(const fs::path& path, uid_t uid) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << path;
  ::close(fd);
  ASSERT_EQ(::lchown(path.c_str(), uid, uid), 0);
}

// Without logind, the displays on offer are whatever sockets users created in
// the shared folder: only root's or the owner's is a console session.
TEST(XDisplaySession, OnlyASocketOfRootOrTheOwnerIsTheConsole) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving sockets to other users needs root";
  ScratchDir scratch;
  auto dir = scratch / "X11-unix";
  fs::create_directory(dir);
  make_socket(dir / "X0", kOtherUser);  // another user's, the lowest
  make_socket(scratch / "root-socket", 0);
  fs::create_symlink(scratch / "root-socket", dir / "X1");  // a link to root's
  testing::write_all(dir / "X2", "");                       // root's, but no socket
  make_socket(dir / "X4", kOwner);
  make_socket(dir / "X6", 0);
  make_socket(dir / "Xnot-a-number", 0);

  struct Case {
    const char* name;
    std::optional<uid_t> owner;
    std::optional<std::string> display;
  };
  for (const auto& c : std::vector<Case>{{"no owner: root's", std::nullopt, ":6"},
                                         {"the owner's below root's", kOwner, ":4"},
                                         {"another owner: root's", 77, ":6"}}) {
    SCOPED_TRACE(c.name);
    auto s = x_display_session(dir, c.owner);
    ASSERT_EQ(s.has_value(), c.display.has_value());
    EXPECT_EQ(s->display, *c.display);
    EXPECT_EQ(":" + std::to_string(s->id), s->display);
  }

  // Only strangers' displays: no console session at all.
  fs::remove(dir / "X4");
  fs::remove(dir / "X6");
  fs::remove(dir / "Xnot-a-number");
  EXPECT_EQ(x_display_session(dir, kOwner), std::nullopt);
  EXPECT_EQ(x_display_session(scratch / "missing", kOwner), std::nullopt);
}

}  // namespace
}  // namespace zelk::agent
