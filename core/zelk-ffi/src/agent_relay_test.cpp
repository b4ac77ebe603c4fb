/*
 * Tests of the agent_request relay against fake agents on a Unix socket in a scratch directory,
 * which the fixture names through ZELKAPP_AGENT_SOCKET. StandInAgent answers one connection with a
 * fixed reply and records what the relay sent. SilentAgent queues connections and never answers
 * them. Each call gets its own port, and the test reads that call's reply from PostRecorder by
 * port number.
 */
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include <gtest/gtest.h>

#include "agent_relay.hpp"
#include "call_frame.hpp"
#include "ops.hpp"
#include "ffi_testing.hpp"
#include "zelk/files/testing/scratch_dir.hpp"

namespace zelk::ffi {
namespace {

using testing::PostRecorder;
using testing::text_arg;

// A stand-in agent: answers one connection with `reply` and tells what it read.
class StandInAgent {
 public:
  StandInAgent(const std::filesystem::path& path, std::string reply) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // Copying at most size minus one bytes into the zero-initialised address keeps sun_path
    // terminated even when the path is too long.
    std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(fd_, 4) != 0) std::abort();
    // Only one connection is ever accepted, so a second request to this agent would get no answer.
    thread_ = std::thread([this, reply = std::move(reply)] {
      int c = ::accept(fd_, nullptr, nullptr);
      char buf[4096];
      ssize_t n;
      while ((n = ::read(c, buf, sizeof buf)) > 0) {
        received_.append(buf, static_cast<std::size_t>(n));
        // Reading stops at the first newline, which ends a request line, so the reply is written
        // without waiting for the relay to close its side.
        if (received_.find('\n') != std::string::npos) break;
      }
      (void)!::write(c, reply.data(), reply.size());
      ::close(c);
    });
  }
  ~StandInAgent() {
    // received() may already have joined the thread.
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }
  std::string received() {
    // The join waits until the reply is written and the connection closed, so received_ is
    // complete and the thread no longer writes to it.
    thread_.join();
    return received_;
  }

 private:
  int fd_;
  std::thread thread_;
  std::string received_;
};

// An agent that takes connections into its backlog and never answers.
class SilentAgent {
 public:
  explicit SilentAgent(const std::filesystem::path& path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
    // Nothing calls accept, so every connected request waits until its own deadline runs out.
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(fd_, 64) != 0) std::abort();
  }
  ~SilentAgent() { ::close(fd_); }

 private:
  int fd_;
};

class AgentRelay : public ::testing::Test {
 protected:
  // The final argument of 1 replaces any value already in the environment.
  void SetUp() override { ::setenv("ZELKAPP_AGENT_SOCKET", (dir_ / "agent.sock").c_str(), 1); }
  void TearDown() override { ::unsetenv("ZELKAPP_AGENT_SOCKET"); }
  files::testing::ScratchDir dir_{"zelk-ffi-agent"};
  PostRecorder posts_;
};

TEST_F(AgentRelay, TheAgentsReplyComesBackRewrittenAndAnErrorReplyIsNoFailure) {
  StandInAgent agent(dir_ / "agent.sock", "{\"reply\":\"error\",\"message\":\"not a device key\",\"extra\":1}\n");
  call_async<&ops::agent_request>(71, text_arg(R"({"key":"ab","cmd":"unpair","x":true})"));
  // The unknown "extra" field is gone from the reply, and the agent's error answer still comes
  // back as a [0, ...] success reply.
  EXPECT_EQ(posts_.take(71), "[0, \"{\"reply\":\"error\",\"message\":\"not a device key\"}\"]");
  // The request is written out again: keys reordered, the unknown "x" dropped, and a newline
  // added.
  EXPECT_EQ(agent.received(), "{\"cmd\":\"unpair\",\"key\":\"ab\"}\n");
}

TEST_F(AgentRelay, FailuresAreErrorRepliesWithTheirCauses) {
  // No agent is started in this test, so nothing listens at the socket path.
  call_async<&ops::agent_request>(72, text_arg(R"({"cmd":"status"})"));
  auto absent = posts_.take(72);
  ASSERT_TRUE(absent);
  EXPECT_TRUE(absent->starts_with("[1, \"the Brevane service is not running\n\nCaused by:\n    ")) << *absent;

  call_async<&ops::agent_request>(73, text_arg(R"({"cmd":"Status"})"));
  auto unknown = posts_.take(73);
  ASSERT_TRUE(unknown);
  EXPECT_TRUE(unknown->starts_with("[1, \"unknown variant `Status`")) << *unknown;
}

// More requests than exchange threads: the ones that wait for a thread do not
// get a deadline of their own on top, so all answer within about one.
TEST_F(AgentRelay, TheDeadlineRunsFromTheCallSoABurstToASilentAgentAnswersWithinIt) {
  SilentAgent agent(dir_ / "agent.sock");
  constexpr auto kDeadline = std::chrono::milliseconds(1000);
  set_agent_request_deadline(kDeadline);
  const auto start = std::chrono::steady_clock::now();
  constexpr int kRequests = 12;  // three times the exchange threads
  for (int i = 0; i < kRequests; ++i) call_async<&ops::agent_request>(200 + i, text_arg(R"({"cmd":"status"})"));
  for (int i = 0; i < kRequests; ++i) {
    EXPECT_EQ(posts_.take(200 + i, std::chrono::seconds(20)), "[1, \"the Brevane service did not answer\"]");
  }
  const auto took = std::chrono::steady_clock::now() - start;
  // The default deadline is restored before the timing check, so later tests get it back.
  set_agent_request_deadline(kAgentRequestDeadline);
  // Twelve requests over four exchange threads would take about three deadlines if each had its
  // own; the 2.5 s bound allows one deadline plus slack.
  EXPECT_LT(took, 2 * kDeadline + std::chrono::milliseconds(500));
}

}  // namespace
}  // namespace zelk::ffi
