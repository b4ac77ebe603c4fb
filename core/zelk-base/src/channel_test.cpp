#include "zelk/base/channel.hpp"

#include <functional>
#include <future>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <gtest/gtest.h>

#include "zelk/base/async_mutex.hpp"
#include "zelk/base/testing/run_within.hpp"
#include "zelk/base/timeout.hpp"

namespace zelk {
namespace {

using namespace std::chrono_literals;
using testing::run_within;

asio::awaitable<void> hold_in_turn(AsyncMutex& m, int id, std::vector<int>& order) {
  auto guard = co_await m.lock();
  order.push_back(id);
  co_await sleep_for(1ms);  // hold across a suspension
}

TEST(AsyncMutex, HandsTheLockOverInArrivalOrderAndSurvivesACancelledWaiter) {
  asio::io_context io;
  AsyncMutex m;
  std::vector<int> order;
  auto first = m.try_lock();
  ASSERT_TRUE(first.has_value());
  EXPECT_FALSE(m.try_lock().has_value());

  for (int id : {1, 2, 3}) asio::co_spawn(io, hold_in_turn(m, id, order), asio::detached);
  // A waiter that gives up must neither take the lock nor block the queue.
  const bool gave_up = run_within(io, [&]() -> asio::awaitable<bool> {
    auto g = co_await with_timeout(m.lock(), 20ms);
    co_return !g.has_value();
  }());
  EXPECT_TRUE(gave_up);
  EXPECT_TRUE(order.empty());

  first->unlock();
  testing::settle(io, 50ms);
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
  EXPECT_FALSE(m.is_locked());
}

TEST(AsyncMutex, AGuardReleasedOnAnotherThreadWakesTheWaiter) {
  asio::io_context io;
  AsyncMutex m;
  auto held = m.try_lock();
  std::thread releaser([&] {
    std::this_thread::sleep_for(20ms);
    held->unlock();
  });
  const bool got = run_within(io, [&]() -> asio::awaitable<bool> {
    auto g = co_await m.lock();
    co_return true;
  }(), 5s);
  releaser.join();
  EXPECT_TRUE(got);
}

TEST(Channel, UnboundedDeliversInOrderAndEndsAfterTheLastSenderIsGone) {
  asio::io_context io;
  auto [tx, rx] = make_channel<int>();
  auto tx2 = tx;
  for (int i = 0; i < 1000; ++i) ASSERT_EQ((i % 2 ? tx : tx2).try_send(i), SendStatus::Sent);
  tx = Sender<int>();
  EXPECT_FALSE(rx.senders_gone());
  tx2 = Sender<int>();
  EXPECT_TRUE(rx.senders_gone());
  auto got = run_within(io, [&]() -> asio::awaitable<std::vector<int>> {
    std::vector<int> v;
    while (auto x = co_await rx.recv()) v.push_back(*x);
    co_return v;
  }());
  ASSERT_EQ(got.size(), 1000u);
  for (int i = 0; i < 1000; ++i) EXPECT_EQ(got[static_cast<std::size_t>(i)], i);
}

TEST(Channel, BoundedSendWaitsForRoomAndFailsOnceTheReceiverIsGone) {
  asio::io_context io;
  auto [tx, rx] = make_channel<std::string>(2);
  std::string a = "a", b = "b", c = "c";
  EXPECT_EQ(tx.try_send(a), SendStatus::Sent);
  EXPECT_EQ(tx.try_send(b), SendStatus::Sent);
  EXPECT_EQ(tx.try_send(c), SendStatus::Full);
  EXPECT_EQ(c, "c") << "a refused value is left to its owner";

  bool third_sent = false;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> { third_sent = co_await tx.send("c"); }, asio::detached);
  testing::settle(io, 20ms);
  EXPECT_FALSE(third_sent);
  EXPECT_EQ(rx.try_recv(), "a");
  testing::settle(io, 20ms);
  EXPECT_TRUE(third_sent);

  // A sender waiting for room learns that nobody will ever receive.
  bool fourth_sent = true;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> { fourth_sent = co_await tx.send("d"); }, asio::detached);
  testing::settle(io, 20ms);
  rx.close();
  testing::settle(io, 20ms);
  EXPECT_FALSE(fourth_sent);
  EXPECT_TRUE(tx.is_closed());
  EXPECT_EQ(tx.try_send(std::string("e")), SendStatus::Closed);
}

TEST(Channel, UnreadDropOldestModeMakesRoomForSendsAndCountsWhatItDropped) {
  asio::io_context io;
  auto [tx, rx] = make_channel<int>(3);
  for (int i = 0; i < 3; ++i) ASSERT_EQ(tx.try_send(i), SendStatus::Sent);

  // A sender already waiting for room goes ahead once the mode is on.
  bool waiting_sent = false;
  asio::co_spawn(io, [&, tx = tx]() mutable -> asio::awaitable<void> { waiting_sent = co_await tx.send(3); },
                 asio::detached);
  io.restart();
  io.poll();  // until the sender waits
  EXPECT_FALSE(waiting_sent);
  rx.drop_oldest_when_full(true);
  ASSERT_TRUE(testing::run_until(io, [&] { return waiting_sent; }));

  // Sends never wait; offers without waiting are still refused when full.
  for (int i = 4; i < 10; ++i) EXPECT_TRUE(run_within(io, tx.send(i), 1s)) << i;
  EXPECT_EQ(tx.try_send(99), SendStatus::Full);
  EXPECT_EQ(rx.dropped(), 7u);
  EXPECT_EQ(rx.size(), 3u);

  // Back in the ordinary mode: the newest three, in order, and sends wait again.
  rx.drop_oldest_when_full(false);
  bool late_sent = false;
  asio::co_spawn(io, [&, tx = tx]() mutable -> asio::awaitable<void> { late_sent = co_await tx.send(10); },
                 asio::detached);
  io.restart();
  io.poll();
  EXPECT_FALSE(late_sent);
  EXPECT_EQ(rx.try_recv(), 7);
  ASSERT_TRUE(testing::run_until(io, [&] { return late_sent; }));
  EXPECT_EQ(rx.try_recv(), 8);
  EXPECT_EQ(rx.try_recv(), 9);
  EXPECT_EQ(rx.try_recv(), 10);
  EXPECT_EQ(rx.dropped(), 7u);
}

TEST(Channel, ACancelledReceiveTakesNothingAndAWakeFromAnotherThreadArrives) {
  asio::io_context io;
  auto [tx, rx] = make_channel<int>();
  const bool timed_out = run_within(io, [&]() -> asio::awaitable<bool> {
    auto r = co_await with_timeout(rx.recv(), 10ms);
    co_return !r.has_value();
  }());
  EXPECT_TRUE(timed_out);

  std::thread sender([tx = tx]() mutable {
    std::this_thread::sleep_for(20ms);
    tx.try_send(7);
    tx.try_send(8);
  });
  auto got = run_within(io, [&]() -> asio::awaitable<std::pair<int, int>> {
    auto x = co_await rx.recv();
    auto y = co_await rx.recv();
    co_return std::pair{*x, *y};
  }(), 5s);
  sender.join();
  EXPECT_EQ(got, (std::pair{7, 8}));
}

// An io_context that goes while coroutines are parked in these tools ends
// them all: its shutdown destroys a frame that sleeps on a timer, and with it
// the counterpart that wakes the parked coroutine, which its strand (shut
// down already) then destroys on the spot. A row is one such pair; each frame
// destroyed uses the same lock on its way out, as a Receiver or Sender does.
TEST(AsyncTools, ACoroutineParkedWhenItsIoContextGoesIsDestroyedWithIt) {
  using Strand = asio::strand<asio::io_context::executor_type>;
  struct Row {
    const char* what;
    // Parks a coroutine on `strand`, its counterpart asleep on `io`.
    std::function<void(asio::io_context& io, const Strand& strand)> park;
  };
  const auto asleep = [] { return sleep_for(std::chrono::hours(1)); };
  const std::vector<Row> rows{
      {"a receiver parked, its last sender in a sleeping frame",
       [&](asio::io_context& io, const Strand& strand) {
         auto [tx, rx] = make_channel<int>();
         asio::co_spawn(strand, [rx = std::move(rx)]() mutable -> asio::awaitable<void> { co_await rx.recv(); },
                        asio::detached);
         asio::co_spawn(io, [tx = std::move(tx), asleep]() -> asio::awaitable<void> { co_await asleep(); },
                        asio::detached);
       }},
      {"a sender parked on a full channel, its receiver in a sleeping frame",
       [&](asio::io_context& io, const Strand& strand) {
         auto [tx, rx] = make_channel<int>(1);
         ASSERT_EQ(tx.try_send(0), SendStatus::Sent);
         asio::co_spawn(strand, [tx = std::move(tx)]() mutable -> asio::awaitable<void> { co_await tx.send(1); },
                        asio::detached);
         asio::co_spawn(io, [rx = std::move(rx), asleep]() -> asio::awaitable<void> { co_await asleep(); },
                        asio::detached);
       }},
      {"a coroutine waiting for the async mutex, its holder's guard in a sleeping frame",
       [&](asio::io_context& io, const Strand& strand) {
         auto m = std::make_shared<AsyncMutex>();
         auto guard = m->try_lock();
         ASSERT_TRUE(guard.has_value());
         struct AsksOnItsWayOut {
           std::shared_ptr<AsyncMutex> m;
           ~AsksOnItsWayOut() { (void)m->is_locked(); }
         };
         asio::co_spawn(strand, [asks = AsksOnItsWayOut{m}]() -> asio::awaitable<void> {
           auto g = co_await asks.m->lock();
         }, asio::detached);
         asio::co_spawn(io, [g = std::move(*guard), asleep]() -> asio::awaitable<void> { co_await asleep(); },
                        asio::detached);
       }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    auto io = std::make_unique<asio::io_context>();
    // The timers' service first, so that the strands have shut down by the
    // time the sleeping frame goes.
    { asio::steady_timer first(*io); }
    row.park(*io, asio::make_strand(*io));  // the coroutines keep the strand; nothing else must outlive `io`
    io->poll();  // until both wait
    ASSERT_FALSE(io->stopped());

    auto gone = std::async(std::launch::async, [io = std::move(io)]() mutable { io.reset(); });
    if (gone.wait_for(10s) != std::future_status::ready) {
      ADD_FAILURE() << "the io_context never finished going";
      // Blocked for good: leave it to the process's end.
      new std::future<void>(std::move(gone));
    }
  }
}

}  // namespace
}  // namespace zelk
