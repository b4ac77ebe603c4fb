// The line of announced viewers on its own: places, bounds and staleness.

#include "host/announced_viewers.hpp"

#include <asio/io_context.hpp>
#include <gtest/gtest.h>

namespace zelk::core {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class AnnouncedViewersTest : public ::testing::Test {
 protected:
  AnnouncedViewers line(std::size_t capacity = AnnouncedViewers::kCapacity) {
    return AnnouncedViewers(nullptr, io.get_executor(), [this] { return now; }, 90s, capacity);
  }
  // A record of viewer `key` (empty: none), with its relay address as a tag.
  net::ReceivedIncoming record(std::string key, std::string tag, Clock::duration age = 0s) {
    net::ReceivedIncoming r;
    r.record.viewer_pub_key.assign(key.begin(), key.end());
    r.record.relay = net::RelayHint{tag, {}, tag};
    r.received_at = now - age;
    return r;
  }
  static std::string tag(const std::optional<net::ReceivedIncoming>& r) { return r ? r->record.relay->relay_addr : "none"; }
  static std::string tag(const std::optional<AnnouncedViewers::Next>& n) {
    return n ? n->received.record.relay->relay_addr : "none";
  }
  static std::span<const std::uint8_t> key(const std::string& k) {
    return {reinterpret_cast<const std::uint8_t*>(k.data()), k.size()};
  }

  asio::io_context io;
  Clock::time_point now = Clock::time_point(10h);
};

TEST_F(AnnouncedViewersTest, AViewerAskingAgainKeepsItsPlaceAndRecordsWithoutAKeyStandAlone) {
  auto l = line();
  l.add(record("a", "a1"));
  l.add(record("", "x1"));
  l.add(record("b", "b1"));
  l.add(record("", "x2"));
  l.add(record("a", "a2"));  // asks again: same place, newer request
  EXPECT_EQ(l.size(), 4u);
  EXPECT_EQ(tag(l.take(key("b"))), "b1");  // out of the middle
  EXPECT_FALSE(l.waiting(key("b")));
  EXPECT_FALSE(l.waiting(key("")));
  EXPECT_EQ(tag(l.take_next()), "a2");
  l.put_back(record("a", "a2"));
  l.put_back(record("b", "b1"));  // goes before the viewer put back earlier
  EXPECT_EQ(tag(l.take_next()), "b1");
  EXPECT_EQ(tag(l.take_next()), "a2");
  EXPECT_EQ(tag(l.take_next()), "x1");
  EXPECT_EQ(tag(l.take_next()), "x2");
  EXPECT_EQ(tag(l.take_next()), "none");
}

// A viewer the door refused keeps its place; its turn carries the refusal,
// unless it asked again since.
TEST_F(AnnouncedViewersTest, ARefusalAtTheDoorStaysWithTheRecordUntilItsViewerAsksAgain) {
  auto l = line();
  l.add(record("a", "a"));
  l.add(record("b", "b"));
  l.add(record("c", "c"));
  l.refused_at_door(key("b"), {"not_paired", "this device is not paired with this PC"});
  l.refused_at_door(key("c"), {"locked_out", "too many wrong passwords; try again in 15 minutes"});
  l.refused_at_door(key("x"), {"not_paired", "nobody"});  // no record: nothing to mark
  l.add(record("c", "c2"));
  EXPECT_EQ(l.size(), 3u);
  const auto a = l.take_next();
  EXPECT_EQ(tag(a), "a");
  EXPECT_FALSE(a->refused_at_door);
  const auto b = l.take_next();
  EXPECT_EQ(tag(b), "b");
  ASSERT_TRUE(b->refused_at_door);
  EXPECT_EQ(b->refused_at_door->code, "not_paired");
  const auto c = l.take_next();
  EXPECT_EQ(tag(c), "c2");
  EXPECT_FALSE(c->refused_at_door) << "a new request is a new try";
}

TEST_F(AnnouncedViewersTest, AFullLineLetsTheRecordThatWaitedLongestGo) {
  auto l = line(3);
  l.add(record("a", "a", 30s));
  l.add(record("b", "b", 50s));  // the oldest, though not first
  l.add(record("c", "c", 10s));
  l.add(record("d", "d"));
  EXPECT_EQ(l.size(), 3u);
  EXPECT_FALSE(l.waiting(key("b")));
  for (int i = 0; i < 10'000; ++i) l.add(record("", "flood"));
  EXPECT_EQ(l.size(), 3u);
  EXPECT_EQ(tag(l.take_next()), "flood");
}

TEST_F(AnnouncedViewersTest, AStaleRecordIsNeitherServedNorPutBackNorCountedAsWaiting) {
  auto l = line();
  l.add(record("old", "old", 100s));  // stale as it comes
  l.add(record("a", "a", 60s));
  l.add(record("b", "b"));
  EXPECT_EQ(l.size(), 2u);
  now += 40s;  // "a" is 100 s old now
  EXPECT_FALSE(l.waiting(key("a")));
  EXPECT_TRUE(l.waiting(key("b")));
  EXPECT_EQ(tag(l.take_next()), "b");
  l.put_back(record("a", "a", 100s));
  EXPECT_EQ(tag(l.take_next()), "none");
  EXPECT_EQ(l.size(), 0u);
}

}  // namespace
}  // namespace zelk::core
