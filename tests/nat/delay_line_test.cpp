// The delay line over a datagram socket pair, which keeps packet boundaries
// as a TUN device does: what the test sends into one end the line reads, and
// what it writes back arrives at the test's end.

#include "delay_line.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <gtest/gtest.h>

namespace zelk::nat_testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Fixture that runs a DelayLine on io_ in a thread of its own. The test talks to the line through
// test_end_ with blocking calls, and TearDown stops the line and joins that thread.
class DelayLineTest : public ::testing::Test {
 protected:
  // Call start once, before send or receive. A failed ASSERT here only returns from start, not
  // from the test.
  void start(std::chrono::milliseconds delay, std::size_t limit) {
    int fds[2];
    // SOCK_SEQPACKET keeps each send as one packet on the other end, so sizes and order can be
    // compared exactly.
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds), 0);
    test_end_ = fds[1];
    line_.emplace(io_.get_executor(), fds[0], delay, limit);
    // ended_ stays empty until run() completes, so TearDown can tell a line that never finished
    // from one that ended cleanly.
    asio::co_spawn(io_, line_->run(), [this](const std::exception_ptr&, std::error_code ec) { ended_ = ec; });
    runner_ = std::thread([this] { io_.run(); });
  }

  void TearDown() override {
    // A test that never called start has no line to stop and no thread to join.
    if (!line_) return;
    // Posted so that stop runs on io_'s thread rather than at the same time as the line. join
    // returns once io_.run has no work left.
    asio::post(io_, [this] { line_->stop(); });
    runner_.join();
    EXPECT_EQ(ended_, std::error_code()) << "a stopped line ends without an error";
    ::close(test_end_);
  }

  void send(const std::string& packet) { ASSERT_EQ(::send(test_end_, packet.data(), packet.size(), 0), ssize_t(packet.size())); }

  std::optional<std::string> receive() {
    pollfd p{test_end_, POLLIN, 0};
    // Waits at most five seconds, so a lost packet fails the test instead of hanging it.
    if (::poll(&p, 1, 5000) != 1) return std::nullopt;
    // 2000 bytes holds the largest packet sent here (1400).
    std::string packet(2000, '\0');
    const ssize_t n = ::recv(test_end_, packet.data(), packet.size(), 0);
    if (n < 0) return std::nullopt;
    packet.resize(static_cast<std::size_t>(n));
    return packet;
  }

  asio::io_context io_;
  std::optional<DelayLine> line_;
  std::thread runner_;
  int test_end_ = -1;
  std::optional<std::error_code> ended_;
};

TEST_F(DelayLineTest, HandsEachPacketBackUnchangedInOrderNoSoonerThanTheDelay) {
  constexpr auto kDelay = 40ms;
  start(kDelay, 100);
  const std::vector<std::string> packets = {"a", std::string(1400, 'b'), "ccc", std::string(600, 'd')};
  std::vector<Clock::time_point> sent;
  for (const auto& p : packets) {
    sent.push_back(Clock::now());
    send(p);
  }
  for (std::size_t i = 0; i < packets.size(); ++i) {
    const auto got = receive();
    ASSERT_TRUE(got) << "packet " << i << " did not come back";
    EXPECT_EQ(*got, packets[i]) << "packet " << i;
    // sent[i] is taken before the send, so this check is a lower bound on the delay.
    EXPECT_GE(Clock::now() - sent[i], kDelay) << "packet " << i << " came back early";
  }
}

TEST_F(DelayLineTest, AFullLineDropsWhatArrivesUntilItHasRoomAgain) {
  // Long enough that all five are read before the first is due.
  start(300ms, 3);
  // With room for three, packets 4 and 5 arrive while 1 to 3 are still held.
  for (const char* p : {"1", "2", "3", "4", "5"}) send(p);
  for (const char* p : {"1", "2", "3"}) EXPECT_EQ(receive(), p);
  send("6");
  EXPECT_EQ(receive(), "6") << "4 and 5 were dropped";
  // Posted so that the count is read on the line's own thread.
  asio::post(io_, [this] { EXPECT_EQ(line_->dropped(), 2u); });
}

}  // namespace
}  // namespace zelk::nat_testing
