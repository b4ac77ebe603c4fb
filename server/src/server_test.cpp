// The zelk-rendezvous process as a whole: start-up, restart, shutdown and its
// command line.

#include "server.hpp"

#include <sys/wait.h>

#include <cstdlib>

#include <gtest/gtest.h>

#include "close_codes.hpp"
#include "rendezvous_process.hpp"
#include "rendezvous_test_client.hpp"

namespace zelk::rendezvous {
namespace {

using namespace zelk::net;
using testing::RendezvousProcess;
using testing::run;
using testing::TestClient;
using testing::TestIdentity;

// Devices keep their PC IDs when the server restarts on the same data
// directory, and clients that dial the old address reach the new process.
TEST(Server, RestartKeepsPcIdsAndAddress) {
  RendezvousProcess server;
  asio::io_context io;
  const auto host_id = TestIdentity::generate();
  const auto viewer_id = TestIdentity::generate();
  const auto before = run(io, [&]() -> asio::awaitable<std::string> {
    auto client = co_await TestClient::connect(server.rendezvous_address());
    co_return (co_await client->register_device(host_id)).device_id;
  }());
  const auto address = server.rendezvous_address();
  server.restart();
  ASSERT_EQ(server.rendezvous_address(), address);
  auto [after, brokered] = run(io, [&]() -> asio::awaitable<std::pair<std::string, ConnectResponse>> {
    auto host = co_await TestClient::connect(server.rendezvous_address());
    const auto id = (co_await host->register_device(host_id)).device_id;
    auto viewer = co_await TestClient::connect(server.rendezvous_address());
    (void)co_await viewer->register_device(viewer_id);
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
    const int st = server.stop();
    co_return std::make_pair(st, co_await client->connection()->closed());
  }());
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_TRUE(info.by_peer) << info.text;
  EXPECT_EQ(info.reason, kReasonShutdown);
}

TEST(Server, BadOptionsAndUnusableAddressesFailClearly) {
  const std::string bin = RendezvousProcess::binary();
  auto exit_code = [&](const std::string& args) {
    const int st = std::system((bin + " " + args + " >/dev/null 2>&1").c_str());
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  };
  EXPECT_EQ(exit_code("--listen 127.0.0.1"), 2);
  EXPECT_EQ(exit_code("--help"), 0);
  // A running server holds its port: a second one cannot bind it.
  RendezvousProcess server;
  EXPECT_EQ(exit_code("--data " + (server.data_dir() / "second").string() + " --no-relay --listen 127.0.0.1:" +
                      std::to_string(server.rendezvous_address().port())),
            1);
}

}  // namespace
}  // namespace zelk::rendezvous
