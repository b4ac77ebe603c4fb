// The zelk-rendezvous process as a whole: start-up, restart, shutdown and its
// command line.

#include "server.hpp"

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>

#include "close_codes.hpp"
#include "rendezvous_process.hpp"
#include "rendezvous_test_client.hpp"
#include "zelk/files/testing/scratch_dir.hpp"

namespace zelk::rendezvous {
namespace {

using namespace zelk::net;
using namespace std::chrono_literals;
using testing::RendezvousProcess;
using testing::run;
using testing::TestClient;
using testing::TestIdentity;

// Devices keep their PC IDs when the server restarts on the same data
// directory, and clients that dial the old address reach the new process.
TEST(Server, RestartKeepsPcIdsAndAddress) {
  // RendezvousProcess is stopped with a status that WIFEXITED reads, so restart() and stop() run
  // the real binary's start-up and exit.
  RendezvousProcess server;
  asio::io_context io;
  const auto host_id = TestIdentity::generate();
  const auto viewer_id = TestIdentity::generate();
  // The first registration gives the PC ID that has to survive the restart.
  const auto before = run(io, [&]() -> asio::awaitable<std::string> {
    auto client = co_await TestClient::connect(server.rendezvous_address());
    co_return (co_await client->register_device(host_id)).device_id;
  }());
  const auto address = server.rendezvous_address();
  // The data directory is kept across the restart, and the assertion that follows checks that the
  // same address is bound again.
  server.restart();
  ASSERT_EQ(server.rendezvous_address(), address);
  auto [after, brokered] = run(io, [&]() -> asio::awaitable<std::pair<std::string, ConnectResponse>> {
    auto host = co_await TestClient::connect(server.rendezvous_address());
    const auto id = (co_await host->register_device(host_id)).device_id;
    auto viewer = co_await TestClient::connect(server.rendezvous_address());
    (void)co_await viewer->register_device(viewer_id);
    // The viewer dials the ID handed out before the restart. It is brokered only if the store kept
    // the host under that ID and the host has registered with the new process.
    co_return std::make_pair(id, co_await viewer->connect_to(before, viewer_id));
  }());
  EXPECT_EQ(after, before);
  EXPECT_TRUE(brokered.ok) << brokered.error;
}

TEST(Server, SigtermClosesEveryClientAndExitsZero) {
  RendezvousProcess server;
  asio::io_context io;
  const auto id = TestIdentity::generate();
  auto [status, info] = run(io, [&]() -> asio::awaitable<std::pair<int, CloseInfo>> {
    auto client = co_await TestClient::connect(server.rendezvous_address());
    (void)co_await client->register_device(id);
    // stop() is called while the client is still connected, so closed() reports the close that the
    // server sent while shutting down.
    const int st = server.stop();
    co_return std::make_pair(st, co_await client->connection()->closed());
  }());
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // by_peer shows that the server closed the connection, not a local idle timeout.
  EXPECT_TRUE(info.by_peer) << info.text;
  EXPECT_EQ(info.reason, kReasonShutdown);
}

// New connections from one address beyond its limit get no handshake at all
// (the client's attempt times out), also when clients must first prove their
// address with a Retry; other addresses are not held up.
TEST(Server, AnAddressOverItsConnectionLimitIsIgnoredAtItsFirstPacket) {
  // With 64, these few clients stay below the Retry threshold; with 0, the threshold is at its
  // lowest, so the per-address limit is checked both with and without Retry in play.
  for (const std::string retry_above : {"64", "0"}) {
    SCOPED_TRACE("--retry-above " + retry_above);
    testing::RendezvousOptions options;
    // Allows this address three new connections, as the three kept connections below show; a
    // fourth must be refused.
    options.extra_args = {"--address-connections", "3/1000", "--retry-above", retry_above};
    RendezvousProcess server(options);
    asio::io_context io;
    const auto at = server.rendezvous_address();
    auto [registered, fourth_connected, other_registered] =
        run(io, [&]() -> asio::awaitable<std::tuple<int, bool, bool>> {
          const auto ex = co_await asio::this_coro::executor;
          TransportProfile impatient = testing::test_profile();
          // A short idle timeout makes the unanswered fourth handshake fail within half a second,
          // so the test does not wait out a longer timeout.
          impatient.idle_timeout = 500ms;
          auto flooder = make_quic_endpoint(ex, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.5"), 0), impatient);
          if (!flooder) throw std::runtime_error(flooder.error().message());
          std::vector<std::unique_ptr<TestClient>> kept;
          int ok = 0;
          // Three connections use up the address's allowance, and each one registers to show that
          // it was really served.
          for (int i = 0; i < 3; ++i) {
            kept.push_back(co_await TestClient::connect_via(at, *flooder));
            ok += (co_await kept.back()->register_device(TestIdentity::generate())).ok ? 1 : 0;
          }
          bool fourth = true;
          // A handshake that times out surfaces as an exception from connect_via, which is turned
          // into false.
          try {
            (void)co_await TestClient::connect_via(at, *flooder);
          } catch (const std::exception&) {
            fourth = false;
          }
          auto other = co_await TestClient::connect(at, "127.0.0.6");
          const bool other_ok = (co_await other->register_device(TestIdentity::generate())).ok;
          // The clients are dropped before the endpoint they run on is closed.
          kept.clear();
          (*flooder)->close();
          co_return std::make_tuple(ok, fourth, other_ok);
        }());
    EXPECT_EQ(registered, 3);
    EXPECT_FALSE(fourth_connected) << "the address's fourth connection got through";
    EXPECT_TRUE(other_registered);
  }
}

// Clients land on different threads of the server; brokering between them,
// and a registration that replaces one on another thread, work across.
TEST(Server, ClientsOnDifferentThreadsBrokerAndReplaceEachOther) {
  // Twelve pairs on four threads spread hosts and viewers over the threads, as the kernel assigns
  // them, so brokering and replacing cross thread boundaries.
  constexpr int kPairs = 12;
  testing::RendezvousOptions options;
  options.extra_args = {"--threads", "4"};
  RendezvousProcess server(options);
  asio::io_context io;
  const auto at = server.rendezvous_address();
  auto [brokered, noticed, replaced] = run(io, [&]() -> asio::awaitable<std::tuple<int, int, int>> {
    std::vector<std::unique_ptr<TestClient>> hosts, viewers;
    std::vector<TestIdentity> host_ids, viewer_ids;
    std::vector<std::string> pc_ids;
    for (int i = 0; i < kPairs; ++i) {
      host_ids.push_back(TestIdentity::generate());
      viewer_ids.push_back(TestIdentity::generate());
      hosts.push_back(co_await TestClient::connect(at));
      viewers.push_back(co_await TestClient::connect(at));
      // The host's PC ID is what its viewer dials below.
      pc_ids.push_back((co_await hosts.back()->register_device(host_ids.back())).device_id);
      (void)co_await viewers.back()->register_device(viewer_ids.back());
    }
    int ok = 0, notices = 0;
    for (std::size_t i = 0; i < kPairs; ++i) {
      // A brokered request must answer the viewer and also put an IncomingConnect on the host's
      // stream, which may be served by another thread.
      ok += (co_await viewers[i]->connect_to(pc_ids[i], viewer_ids[i])).ok ? 1 : 0;
      auto notice = co_await hosts[i]->next();
      notices += notice && std::holds_alternative<IncomingConnect>(notice->body) ? 1 : 0;
    }
    // Every host registers again from a new connection: each old one is closed.
    std::vector<std::unique_ptr<TestClient>> again;
    // Registering a host key again from a fresh connection, possibly on another thread, makes the
    // server close the old connection with kReasonReplaced.
    for (std::size_t i = 0; i < kPairs; ++i) {
      again.push_back(co_await TestClient::connect(at));
      (void)co_await again.back()->register_device(host_ids[i]);
    }
    int closed_as_replaced = 0;
    // closed() waits until each old host connection has ended. Only a close that carries
    // kReasonReplaced is counted.
    for (auto& h : hosts) {
      const CloseInfo info = co_await h->connection()->closed();
      closed_as_replaced += info.reason == kReasonReplaced ? 1 : 0;
    }
    co_return std::make_tuple(ok, notices, closed_as_replaced);
  }());
  EXPECT_EQ(brokered, kPairs);
  EXPECT_EQ(noticed, kPairs);
  EXPECT_EQ(replaced, kPairs);
}

TEST(Server, BadOptionsAndUnusableAddressesFailClearly) {
  const std::string bin = RendezvousProcess::binary();
  auto exit_code = [&](const std::string& args) {
    // The status from std::system is decoded like a wait() status; -1 means the program did not
    // exit normally.
    const int st = std::system((bin + " " + args + " >/dev/null 2>&1").c_str());
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  };
  // A listen address without a port is rejected as an option with exit code 2, which sets it apart
  // from the code 1 of start-up failures.
  EXPECT_EQ(exit_code("--listen 127.0.0.1"), 2);
  EXPECT_EQ(exit_code("--help"), 0);
  // A running server holds its port: a second one cannot bind it.
  RendezvousProcess server;
  // Its own data folder and --no-relay leave the taken rendezvous port as the only reason to fail,
  // so exit code 1 here is the bind error.
  EXPECT_EQ(exit_code("--data " + (server.data_dir() / "second").string() + " --no-relay --listen 127.0.0.1:" +
                      std::to_string(server.rendezvous_address().port())),
            1);
}

// What a server on an unusable data folder says.
class UnusableDataFolder : public ::testing::Test {
 protected:
  struct Outcome {
    int exit_code = -1;
    std::string output;  // standard output and error
  };
  // Runs the server on `data` through `prefix` (e.g. setpriv), at most 30 s.
  static Outcome start_on(const std::string& prefix, const std::filesystem::path& data) {
    // timeout -s KILL bounds a server that starts anyway, port 0 avoids clashes, and 2>&1 puts
    // standard error into the pipe so the error line can be found.
    const std::string command = "timeout -s KILL 30 " + prefix + " " + RendezvousProcess::binary() + " --data '" +
                                data.string() + "' --listen 127.0.0.1:0 --no-relay 2>&1";
    Outcome out;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return out;
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) out.output.append(buf, n);
    const int st = ::pclose(pipe);
    // A death by signal, such as the KILL from timeout, gives -1 instead of an exit code.
    out.exit_code = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return out;
  }
  // Opens the scratch folder to all users, so the user that as_nobody switches to can reach the
  // folders made inside it.
  void SetUp() override { std::filesystem::permissions(scratch.path(), std::filesystem::perms::all); }

  zelk::files::testing::ScratchDir scratch{"zelk-rendezvous-data"};
  // Runs the server as uid and gid 65534 with no supplementary groups, so neither owner nor group
  // permissions apply to it.
  const std::string as_nobody = "/usr/bin/setpriv --reuid=65534 --regid=65534 --clear-groups";
};

TEST_F(UnusableDataFolder, TheErrorNamesThePathAndTheReason) {
  namespace fs = std::filesystem;
  // root's folder, which another user may enter but not write.
  const auto roots = scratch / "roots";
  fs::create_directories(roots);
  // Mode 755: other users may list and enter roots but cannot create anything in it.
  fs::permissions(roots, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                             fs::perms::others_read | fs::perms::others_exec);
  // A folder anyone may write, holding a database only root may write.
  const auto shared = scratch / "shared";
  {
    // A server that was started and then stopped leaves a real database to copy, so the case tests
    // write permission and not an unreadable file.
    RendezvousProcess first;  // the real server makes a real database
    first.stop();
    fs::create_directories(shared);
    fs::copy_file(first.data_dir() / "devices.sqlite3", shared / "devices.sqlite3");
  }
  fs::permissions(shared, fs::perms::all);
  // Mode 604: other users may read the database but not write it, even though its folder is
  // writable by all.
  fs::permissions(shared / "devices.sqlite3", fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read);
  const auto plain = scratch / "plain-file";
  // A regular file given where the data folder is expected.
  std::ofstream(plain) << "x";

  struct Case {
    std::string prefix;
    fs::path data;
    std::string said;
  };
  // Each case gives the exact text expected after "cannot open the device store:", which names the
  // path and the system's reason.
  const Case cases[] = {
      {as_nobody, roots,
       "cannot open the device store: cannot write to the data directory " + roots.string() + ": Permission denied"},
      {as_nobody, roots / "below",
       "cannot open the device store: cannot create data directory " + (roots / "below").string() +
           ": Permission denied"},
      {as_nobody, shared,
       "cannot open the device store: cannot write " + (shared / "devices.sqlite3").string() + ": Permission denied"},
      {"", plain, "cannot open the device store: " + plain.string() + " is not a directory"},
      {"", plain / "below",
       "cannot open the device store: cannot create data directory " + (plain / "below").string() +
           ": Not a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data.string() + (c.prefix.empty() ? "" : " as nobody"));
    auto out = start_on(c.prefix, c.data);
    EXPECT_EQ(out.exit_code, 1) << out.output;
    // The message must appear as a whole line, with the program prefix in front and a newline
    // after it.
    EXPECT_NE(out.output.find("zelk-rendezvous: error: " + c.said + "\n"), std::string::npos) << out.output;
  }
}

// A read-only file system, in a mount namespace of its own.
TEST_F(UnusableDataFolder, AReadOnlyFileSystemIsNamed) {
  const auto data = scratch / "data";
  std::filesystem::create_directories(data);
  // unshare -m gives the shell a mount namespace of its own. The folder ($0) is bind-mounted onto
  // itself and remounted read-only only there, and then exec runs the server command passed as $@.
  // Exit code 97 marks a failure of the mount steps.
  const std::string read_only =
      "unshare -m sh -c 'mount --bind \"$0\" \"$0\" && mount -o remount,bind,ro \"$0\" || exit 97; exec \"$@\"' '" +
      data.string() + "'";
  auto out = start_on(read_only, data);
  // Only the mount steps exit with 97, so a host that cannot make the read-only mount skips the
  // test instead of failing it.
  if (out.exit_code == 97) GTEST_SKIP() << "no private read-only mount here: " << out.output;
  EXPECT_EQ(out.exit_code, 1) << out.output;
  EXPECT_NE(out.output.find("zelk-rendezvous: error: cannot open the device store: cannot write to the data directory " +
                            data.string() + ": Read-only file system\n"),
            std::string::npos)
      << out.output;
}

}  // namespace
}  // namespace zelk::rendezvous
