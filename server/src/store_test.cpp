/*
 * Exercises Store against scratch directories. It checks that IDs are well formed, distinct per
 * key and unchanged after reopening, and that the data directory is owner-only. An injected ID
 * source forces collisions, so the tests can check redraws and the Exhausted error. Unusable paths
 * must fail with an Open error that names the path.
 */
#include "store.hpp"

#include <fstream>
#include <set>

#include <gtest/gtest.h>

#include "zelk/files/testing/scratch_dir.hpp"

namespace zelk::rendezvous {
namespace {

namespace fs = std::filesystem;

using zelk::files::testing::ScratchDir;

// Seeds 0 to 19 give twenty distinct 32-byte keys.
std::vector<std::uint8_t> key(std::uint8_t seed) { return std::vector<std::uint8_t>(32, seed); }

// Exactly nine ASCII digits with a non-zero first digit, the range random_pc_id draws from.
bool is_pc_id(const std::string& id) {
  if (id.size() != 9 || id[0] < '1' || id[0] > '9') return false;
  for (char c : id) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

TEST(Store, EachKeyKeepsItsOwnNineDigitIdAcrossReopening) {
  ScratchDir dir;
  const auto data = dir.path() / "nested" / "data";  // created on open
  std::vector<std::string> first;
  {
    auto store = Store::open(data);
    ASSERT_TRUE(store) << store.error().message();
    for (std::uint8_t s = 0; s < 20; ++s) {
      auto id = store->pc_id_for(key(s));
      ASSERT_TRUE(id) << id.error().message();
      EXPECT_TRUE(is_pc_id(*id)) << *id;
      first.push_back(*id);
    }
    // The set drops duplicates, so equal sizes mean no two keys share an ID.
    EXPECT_EQ(std::set<std::string>(first.begin(), first.end()).size(), first.size());
    EXPECT_EQ(store->pc_id_for(key(3)).value(), first[3]);
  }
  // Masking with perms::all drops the special bits, so this checks for exactly mode 0700.
  EXPECT_EQ(fs::status(data).permissions() & fs::perms::all, fs::perms::owner_all);
  auto reopened = Store::open(data);
  ASSERT_TRUE(reopened) << reopened.error().message();
  for (std::uint8_t s = 0; s < 20; ++s) EXPECT_EQ(reopened->pc_id_for(key(s)).value(), first[s]);
}

TEST(Store, ATakenIdIsDrawnAgainAndEndlessCollisionsFail) {
  ScratchDir dir;
  // Key 1 takes the first draw. Key 2 finds 123456789 taken twice and then gets 987654321.
  // std::min keeps returning the last entry once the list runs out.
  std::vector<std::uint32_t> draws = {123456789, 123456789, 123456789, 987654321};
  std::size_t next = 0;
  auto store = Store::open(dir.path(), [&] { return draws[std::min(next++, draws.size() - 1)]; });
  ASSERT_TRUE(store);
  EXPECT_EQ(store->pc_id_for(key(1)).value(), "123456789");
  EXPECT_EQ(store->pc_id_for(key(2)).value(), "987654321");

  // Every draw repeats, so the second key can never find a free ID.
  auto stuck = Store::open(dir.path() / "other", [] { return 555555555u; });
  ASSERT_TRUE(stuck);
  ASSERT_TRUE(stuck->pc_id_for(key(1)));
  auto failed = stuck->pc_id_for(key(2));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, StoreError::Kind::Exhausted);
}

TEST(Store, UnusableDataPathsFailWithTheirPath) {
  ScratchDir dir;
  const auto not_db = dir.path() / "garbage";
  fs::create_directories(not_db);
  std::ofstream(not_db / Store::kFileName) << std::string(4096, 'x');
  const auto file_as_dir = dir.path() / "plain-file";
  std::ofstream(file_as_dir) << "x";

  // The paths are a file that is not a database, a plain file used as the directory, and a path
  // below that file.
  for (const auto& path : {not_db, file_as_dir, file_as_dir / "below"}) {
    auto store = Store::open(path);
    ASSERT_FALSE(store) << path;
    EXPECT_EQ(store.error().kind, StoreError::Kind::Open);
    EXPECT_NE(store.error().message().find(path.string()), std::string::npos) << store.error().message();
  }
}

}  // namespace
}  // namespace zelk::rendezvous
