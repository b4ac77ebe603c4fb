#include "store_worker.hpp"

#include <sqlite3.h>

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

Store::Key key(std::uint8_t seed) { return Store::Key(32, seed); }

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

std::shared_ptr<StoreWorker> start_worker(asio::io_context& io, const fs::path& dir, Store::IdSource ids = random_pc_id) {
  auto store = Store::open(dir, std::move(ids));
  if (!store) throw std::runtime_error(store.error().message());
  StoreWorker::Options options;
  options.seen_period = 1h;  // only finishing writes them in these tests
  return StoreWorker::start(std::move(*store), io.get_executor(), options);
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
    asio::co_spawn(io, worker->pc_id_for(key(1), true),
                   [&](std::exception_ptr, StoreWorker::Answer a) { answers.push_back(std::move(a)); });
  }
  ASSERT_TRUE(zelk::testing::run_until(io, [&] { return answers.size() == 3; }, 10s));
  ASSERT_EQ(answers.size(), 3u);
  for (const auto& a : answers) {
    ASSERT_TRUE(a && *a) << (a ? "no id" : a.error().message());
    EXPECT_EQ((*a)->pc_id, (*answers[0])->pc_id);
  }
  EXPECT_EQ(draws, 1);
  EXPECT_EQ(worker->cached(key(1)), (*answers[0])->pc_id);
  EXPECT_FALSE(worker->cached(key(2)));
}

// A key without an ID gets none unless it may; a new ID is on disk by the
// time it is answered; a key found on disk is not "created".
TEST(StoreWorker, NewIdsAreDrawnOnlyWhenAllowedAndAreOnDiskWhenAnswered) {
  ScratchDir dir;
  asio::io_context io;
  auto worker = start_worker(io, dir.path());
  Peek peek(dir.path());
  auto lookup = [&](std::uint8_t seed, bool may_create) {
    return zelk::testing::run_within(io, worker->pc_id_for(key(seed), may_create), 10s);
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
  ASSERT_TRUE(zelk::testing::run_within(io, worker->pc_id_for(key(7), true), 10s));
  Peek peek(dir.path());
  ASSERT_TRUE(peek.exec("UPDATE devices SET last_seen = 0"));
  worker->seen(key(7));
  EXPECT_EQ(peek.integer("SELECT last_seen FROM devices"), 0);  // not yet: the period is an hour
  worker.reset();  // finishing writes them
  EXPECT_GT(peek.integer("SELECT last_seen FROM devices").value_or(0), 0);
}

}  // namespace
}  // namespace zelk::rendezvous
