#include "store_worker.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include "zelk/files/testing/scratch_dir.hpp"

#include "zelk/base/testing/run_within.hpp"

// g++ 12 mistakes the frame allocator of some inlined coroutines for a
// mismatched new/delete pair (a known false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace zelk::rendezvous {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

using zelk::files::testing::ScratchDir;

Store::Key seeded_key(std::uint8_t seed) { return Store::Key(32, seed); }

// A second connection to the worker's database, as another process would have.
class Peek {
 public:
  explicit Peek(const fs::path& dir) { sqlite3_open((dir / Store::kFileName).c_str(), &db_); }
  ~Peek() { sqlite3_close(db_); }
  std::optional<std::int64_t> integer(const std::string& sql) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) return std::nullopt;
    std::optional<std::int64_t> out;
    if (sqlite3_step(stmt) == SQLITE_ROW) out = sqlite3_column_int64(stmt, 0);
    sqlite3_finalize(stmt);
    return out;
  }
  bool exec(const std::string& sql) { return sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK; }

 private:
  sqlite3* db_ = nullptr;
};

std::shared_ptr<StoreWorker> start_worker(asio::io_context&, const fs::path& dir, Store::IdSource ids = random_pc_id) {
  auto store = Store::open(dir, std::move(ids));
  if (!store) throw std::runtime_error(store.error().message());
  StoreWorker::Options options;
  options.seen_period = 1h;  // only finishing writes them in these tests
  return StoreWorker::start(std::move(*store), options);
}

// Lookups of one new key that overlap share one draw; a later lookup is
// answered from the cache.
TEST(StoreWorker, OverlappingLookupsOfANewKeyShareOneId) {
  ScratchDir dir;
  asio::io_context io;
  int draws = 0;
  auto worker = start_worker(io, dir.path(), [&] {
    ++draws;
    return random_pc_id();
  });
  std::vector<StoreWorker::Answer> answers;
  for (int i = 0; i < 3; ++i) {
    asio::co_spawn(io, worker->pc_id_for(seeded_key(1), true),
                   [&](std::exception_ptr, StoreWorker::Answer a) { answers.push_back(std::move(a)); });
  }
  ASSERT_TRUE(zelk::testing::run_until(io, [&] { return answers.size() == 3; }, 10s));
  ASSERT_EQ(answers.size(), 3u);
  for (const auto& a : answers) {
    ASSERT_TRUE(a && *a) << (a ? "no id" : a.error().message());
    EXPECT_EQ((*a)->pc_id, (*answers[0])->pc_id);
  }
  EXPECT_EQ(draws, 1);
  EXPECT_EQ(worker->cached(seeded_key(1)), (*answers[0])->pc_id);
  EXPECT_FALSE(worker->cached(seeded_key(2)));
}

// Rendezvous threads each ask for the same new keys at once: every key draws
// one ID, and each answer comes back on the thread that asked.
TEST(StoreWorker, LookupsFromSeveralThreadsShareOneIdAndResumeOnTheirOwnThread) {
  ScratchDir dir;
  asio::io_context unused;
  std::atomic<int> draws{0};
  auto worker = start_worker(unused, dir.path(), [&] {
    ++draws;
    return random_pc_id();
  });
  constexpr int kThreads = 4;
  constexpr std::uint8_t kKeys = 20;
  std::vector<std::vector<std::string>> ids(kThreads);
  std::vector<std::thread> threads;
  std::atomic<int> wrong_thread{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      asio::io_context io;
      auto& mine = ids[static_cast<std::size_t>(t)];
      const auto me = std::this_thread::get_id();
      for (std::uint8_t k = 0; k < kKeys; ++k) {
        asio::co_spawn(io, worker->pc_id_for(seeded_key(k), true), [&, k](std::exception_ptr, StoreWorker::Answer a) {
          if (std::this_thread::get_id() != me) ++wrong_thread;
          if (mine.size() <= k) mine.resize(k + 1u);
          mine[k] = a && *a ? (*a)->pc_id : "";
        });
      }
      zelk::testing::run_until(io, [&] {
        return mine.size() == kKeys && std::ranges::none_of(mine, [](const auto& id) { return id.empty(); });
      }, 10s);
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong_thread.load(), 0);
  EXPECT_EQ(draws.load(), kKeys);
  for (int t = 0; t < kThreads; ++t) {
    ASSERT_EQ(ids[static_cast<std::size_t>(t)].size(), kKeys);
    EXPECT_EQ(ids[static_cast<std::size_t>(t)], ids[0]);
  }
  for (const auto& id : ids[0]) EXPECT_FALSE(id.empty());
}

// A key without an ID gets none unless it may; a new ID is on disk by the
// time it is answered; a key found on disk is not "created".
TEST(StoreWorker, NewIdsAreDrawnOnlyWhenAllowedAndAreOnDiskWhenAnswered) {
  ScratchDir dir;
  asio::io_context io;
  auto worker = start_worker(io, dir.path());
  Peek peek(dir.path());
  auto lookup = [&](std::uint8_t seed, bool may_create) {
    return zelk::testing::run_within(io, worker->pc_id_for(seeded_key(seed), may_create), 10s);
  };
  auto refused = lookup(1, false);
  ASSERT_TRUE(refused);
  EXPECT_FALSE(*refused);

  auto created = lookup(1, true);
  ASSERT_TRUE(created && *created);
  EXPECT_TRUE((*created)->created);
  EXPECT_EQ(peek.integer("SELECT pc_id FROM devices"), std::stoll((*created)->pc_id));

  // A fresh worker (a restarted server) finds it on disk.
  worker.reset();
  worker = start_worker(io, dir.path());
  auto again = lookup(1, false);
  ASSERT_TRUE(again && *again);
  EXPECT_EQ((*again)->pc_id, (*created)->pc_id);
  EXPECT_FALSE((*again)->created);
}

TEST(StoreWorker, LastSeenTimesAreWrittenTogetherLater) {
  ScratchDir dir;
  asio::io_context io;
  auto worker = start_worker(io, dir.path());
  ASSERT_TRUE(zelk::testing::run_within(io, worker->pc_id_for(seeded_key(7), true), 10s));
  Peek peek(dir.path());
  ASSERT_TRUE(peek.exec("UPDATE devices SET last_seen = 0"));
  worker->seen(seeded_key(7));
  EXPECT_EQ(peek.integer("SELECT last_seen FROM devices"), 0);  // not yet: the period is an hour
  worker.reset();  // finishing writes them
  EXPECT_GT(peek.integer("SELECT last_seen FROM devices").value_or(0), 0);
}

}  // namespace
}  // namespace zelk::rendezvous
