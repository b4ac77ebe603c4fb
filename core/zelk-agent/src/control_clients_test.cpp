#include "control_clients.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <vector>

#include <gtest/gtest.h>

namespace zelk::agent {
namespace {

// A connected pair: the server's end is seated, the client's end shows
// whether the server's was shut down.
struct SeatedPair {
  std::array<int, 2> fds{-1, -1};
  ControlClients::Seat seat;

  SeatedPair() { ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds.data()); }
  ~SeatedPair() {
    seat.leave();
    for (int fd : fds) ::close(fd);
  }
  bool shut_down() const {
    pollfd p{fds[1], POLLIN, 0};
    char c;
    return ::poll(&p, 1, 0) == 1 && ::recv(fds[1], &c, 1, MSG_DONTWAIT) == 0;
  }
};

TEST(ControlClients, TheOldestIdleGivesWayElseTheOldestBusyAndALeftSeatIsNeverTouched) {
  auto clients = ControlClients::create(2);
  std::vector<std::unique_ptr<SeatedPair>> c;
  auto admit = [&] {
    c.push_back(std::make_unique<SeatedPair>());
    c.back()->seat = clients->admit(c.back()->fds[0]);
  };
  admit();
  admit();
  c[0]->seat.set_busy(true);
  c[1]->seat.set_busy(true);
  // None idle: the oldest busy one.
  admit();
  EXPECT_TRUE(c[0]->shut_down());
  EXPECT_TRUE(c[0]->seat.dropped().stop_requested());
  // The idle newcomer goes before the older busy one.
  admit();
  EXPECT_TRUE(c[2]->shut_down());
  EXPECT_FALSE(c[1]->shut_down());
  EXPECT_FALSE(c[1]->seat.dropped().stop_requested());
  // One that left (its descriptor may be closed and reused) is no more held.
  c[1]->seat.leave();
  EXPECT_EQ(clients->held(), 1u);
  admit();
  admit();
  EXPECT_FALSE(c[1]->shut_down());
  EXPECT_TRUE(c[3]->shut_down());
  EXPECT_EQ(clients->held(), 2u);
}

}  // namespace
}  // namespace zelk::agent
