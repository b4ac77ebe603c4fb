/*
 * Tests TrustStore in a scratch directory through a fixture whose clock returns now_ and whose
 * random source pops values from draws_, falling back to 43, so timestamps and pairing codes come
 * out predictable. Most tests change the store through its methods and then check the raw file
 * through parse_trust_file, its permissions or its exact bytes. Others plant damaged files,
 * directories, FIFOs, oversized content or a held lock, to check that reads stay empty and changes
 * refuse without overwriting anything. The last two tests call sanitize_name, format_pairing_code
 * and draw_pairing_code directly with edge cases.
 */
#include "zelk/core/trust_store.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>
#include <thread>

#include "scratch_dir.hpp"
#include "trust/trust_file.hpp"

namespace zelk::core {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using testing::read_file;
using testing::ScratchDir;
using testing::write_file;

PublicKey peer_key_of(std::uint8_t fill) {
  PublicKey k;
  // Sets every byte of the key to `fill`, so distinct fills give distinct keys.
  k.fill(fill);
  return k;
}

class TrustStoreTest : public ::testing::Test {
 protected:
  // The store lives two levels below the scratch root, so the first save must create both
  // directories.
  TrustStoreTest()
      : dir_(tmp_ / "nested/trust"),
        store_(dir_, TrustStore::Options{[this] { return now_; },
                                         [this] {
                                           // 43 is drawn as code "00000001".
                                           if (draws_.empty()) return std::uint32_t{43};
                                           auto v = draws_.front();
                                           draws_.pop_front();
                                           return v;
                                         }}) {}

  // The path TrustStore builds from its directory.
  fs::path file() const { return dir_ / "trust.json"; }
  FileV1 on_disk() const {
    auto parsed = parse_trust_file(read_file(file()));
    // A file that does not parse fails the test, and an empty FileV1 is returned so the test can
    // go on.
    EXPECT_TRUE(parsed) << parsed.error().message();
    return parsed.value_or(FileV1{});
  }

  std::optional<std::string> take() {
    auto taken = store_.take_pairing_code();
    // A failed take fails the test and then counts as no code.
    EXPECT_TRUE(taken) << taken.error().message();
    return taken.value_or(std::nullopt);
  }

  // Runs `f` with stderr captured and returns what was logged.
  template <class F>
  std::string logged(F&& f) {
    ::testing::internal::CaptureStderr();
    f();
    return ::testing::internal::GetCapturedStderr();
  }

  // Members are initialised in declaration order, so tmp_ exists before dir_ is derived from it,
  // and now_ and draws_ exist before store_ captures them.
  ScratchDir tmp_;
  fs::path dir_;
  // Pairing codes begun at this time expire at 1,300 in these tests.
  std::uint64_t now_ = 1'000;
  std::deque<std::uint32_t> draws_;
  TrustStore store_;
};

TEST_F(TrustStoreTest, MissingFileIsEmptyAndFirstChangeCreatesAPrivateFile) {
  auto log = logged([&] {
    EXPECT_TRUE(store_.list_paired_devices().empty());
    EXPECT_TRUE(store_.list_pinned_hosts().empty());
    EXPECT_EQ(store_.current_pairing(), std::nullopt);
  });
  // A missing store is an expected state, so none of the reads logs anything.
  EXPECT_EQ(log, "");
  EXPECT_FALSE(fs::exists(dir_));  // reads never write

  ASSERT_TRUE(store_.clear_pairing());
  EXPECT_EQ(on_disk(), (FileV1{1, {}, {}, std::nullopt}));
  // The file is created 0600 and the new directories 0700, and no temporary file is left behind.
  EXPECT_EQ(testing::mode_of(file()), 0600u);
  EXPECT_EQ(testing::mode_of(tmp_ / "nested"), 0700u);
  EXPECT_FALSE(fs::exists(dir_ / "trust.json.tmp"));
}

TEST_F(TrustStoreTest, PairingCodeServesThreeTakesThenDisappears) {
  draws_ = {4294967295u, 43};  // the first draw is rejected; 43 maps to 1
  auto begun = store_.begin_pairing();
  ASSERT_TRUE(begun);
  // The expiry is 1,000 plus the pairing lifetime, with 3 attempts.
  EXPECT_EQ(*begun, (ActivePairing{"00000001", 1'300, 3}));
  EXPECT_EQ(store_.current_pairing(), begun.value());

  // The first two takes leave 2 and then 1 attempts on disk; the third, below, removes the code.
  for (std::uint32_t left : {2u, 1u}) {
    EXPECT_EQ(take(), "00000001");
    EXPECT_EQ(on_disk().pairing->attempts_left, left);
  }
  EXPECT_EQ(take(), "00000001");
  EXPECT_EQ(on_disk().pairing, std::nullopt);
  EXPECT_EQ(take(), std::nullopt);
  EXPECT_EQ(store_.current_pairing(), std::nullopt);
}

TEST_F(TrustStoreTest, PairingCodeExpiresAtItsExpirySecond) {
  ASSERT_TRUE(store_.begin_pairing());
  // One second before the expiry the code is still valid; at 1,300 itself it no longer is.
  now_ = 1'299;
  EXPECT_TRUE(store_.current_pairing());
  now_ = 1'300;
  auto before = read_file(file());
  EXPECT_EQ(store_.current_pairing(), std::nullopt);
  EXPECT_EQ(read_file(file()), before);  // reading leaves the expired code in place
  // A take under the lock clears the expired code from the file.
  EXPECT_EQ(take(), std::nullopt);
  EXPECT_EQ(on_disk().pairing, std::nullopt);
}

TEST_F(TrustStoreTest, BeginPairingReplacesAnActiveCode) {
  draws_ = {43, 86};
  ASSERT_TRUE(store_.begin_pairing());
  ASSERT_TRUE(take());
  now_ = 1'100;
  auto second = store_.begin_pairing();
  ASSERT_TRUE(second);
  // 86 is drawn as 2, and the expiry counts from the new time, 1,100.
  EXPECT_EQ(*second, (ActivePairing{"00000002", 1'400, 3}));
  EXPECT_EQ(on_disk().pairing, (PairRec{"00000002", 1'400, 3}));
}

TEST_F(TrustStoreTest, AddingADeviceReplacesItsRecordMovesItLastAndEndsPairing) {
  ASSERT_TRUE(store_.add_paired_device(peer_key_of(1), "Laptop"));
  ASSERT_TRUE(store_.add_paired_device(peer_key_of(2), "Phone"));
  ASSERT_TRUE(store_.touch_paired_device(peer_key_of(1)));
  ASSERT_TRUE(store_.begin_pairing());
  now_ = 2'000;
  // The spaces are trimmed while \x01 and the tab are dropped, leaving "Laptopnew"; the earlier
  // last_seen is lost because the record is replaced.
  auto again = store_.add_paired_device(peer_key_of(1), "  \x01Laptop\tnew  ");
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, (PairedDevice{peer_key_of(1), "Laptopnew", 2'000, std::nullopt}));

  auto file = on_disk();
  ASSERT_EQ(file.paired_devices.size(), 2u);
  // The replaced device moves behind the one added after it.
  EXPECT_EQ(file.paired_devices[0].pub_key, key_hex(peer_key_of(2)));
  EXPECT_EQ(file.paired_devices[1], (DevRec{key_hex(peer_key_of(1)), "Laptopnew", 2'000, std::nullopt}));
  EXPECT_EQ(file.pairing, std::nullopt);
  EXPECT_EQ(store_.find_paired_device(peer_key_of(1)), again.value());
  // A name that is all white space falls back to "Device".
  EXPECT_EQ(store_.add_paired_device(peer_key_of(3), " \t ")->name, "Device");
}

TEST_F(TrustStoreTest, TouchSetsLastSeenOnTheFirstMatchOnly) {
  PublicKey k = peer_key_of(5);
  // Two records with the same key are written by hand, since add_paired_device would never leave
  // them.
  write_file(file(), encode_trust_file(FileV1{1,
                                              {DevRec{key_hex(k), "a", 1, std::nullopt},
                                               DevRec{key_hex(k), "b", 2, std::nullopt}},
                                              {},
                                              std::nullopt})
                         .value());
  now_ = 4'242;
  ASSERT_TRUE(store_.touch_paired_device(k));
  auto devices = on_disk().paired_devices;
  EXPECT_EQ(devices[0].last_seen, std::optional<std::uint64_t>(4'242));
  EXPECT_EQ(devices[1].last_seen, std::nullopt);
}

TEST_F(TrustStoreTest, PinningReplacesByPcIdAndKeepsThePairingCode) {
  ASSERT_TRUE(store_.begin_pairing());
  ASSERT_TRUE(store_.pin_host("111 222 333", peer_key_of(1), "Office"));
  // The empty name becomes "My PC" when pinned.
  ASSERT_TRUE(store_.pin_host("444 555 666", peer_key_of(2), ""));
  auto again = store_.pin_host("111 222 333", peer_key_of(3), "Office 2");
  ASSERT_TRUE(again);

  auto hosts = store_.list_pinned_hosts();
  ASSERT_EQ(hosts.size(), 2u);
  // Re-pinning "111 222 333" moved it last, so the host pinned second comes first.
  EXPECT_EQ(hosts[0], (PinnedHost{"444 555 666", peer_key_of(2), "My PC", 1'000}));
  EXPECT_EQ(hosts[1], again.value());
  EXPECT_EQ(store_.find_pinned_host("111 222 333")->key, peer_key_of(3));
  EXPECT_TRUE(store_.current_pairing());

  EXPECT_EQ(store_.remove_pinned_host("111 222 333"), true);
  EXPECT_EQ(store_.remove_pinned_host("111 222 333"), false);
}

TEST_F(TrustStoreTest, RemovingAnAbsentRecordStillRewritesTheFile) {
  // A newer version number and an unknown field are read without error and vanish on the next
  // save.
  write_file(file(), R"({"version": 7, "custom": 1, "paired_devices": [], "pinned_hosts": []})");
  EXPECT_EQ(store_.remove_paired_device(peer_key_of(9)), false);
  EXPECT_EQ(read_file(file()), encode_trust_file(FileV1{1, {}, {}, std::nullopt}).value());
}

TEST_F(TrustStoreTest, KeyTextsOnlyMatchInLowerCaseButUnpairAcceptsEither) {
  const PublicKey k = peer_key_of(0xAB);
  std::string upper = key_hex(k);
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  write_file(file(), encode_trust_file(FileV1{1,
                                              {DevRec{upper, "upper", 1, std::nullopt},
                                               DevRec{"abc", "short key", 1, std::nullopt},
                                               DevRec{key_hex(k), "lower", 2, std::nullopt}},
                                              {HostRec{"pc", "zz", "bad key first", 1},
                                               HostRec{"pc", key_hex(k), "good", 2}},
                                              std::nullopt})
                         .value());

  auto listed = store_.list_paired_devices();
  // The upper-case key text still parses; "abc" is too short and is skipped.
  ASSERT_EQ(listed.size(), 2u);  // the short key is skipped
  EXPECT_EQ(listed[0].name, "upper");
  // Lookup matches only the lower-case text, so it finds the record named "lower", not the first
  // one.
  EXPECT_EQ(store_.find_paired_device(k)->name, "lower");
  EXPECT_EQ(store_.list_pinned_hosts().size(), 1u);
  // Lookup stops at the first "pc", whose key "zz" does not parse, and does not go on to "good".
  EXPECT_EQ(store_.find_pinned_host("pc"), std::nullopt);  // the first match does not parse

  // The upper-case text parses to the same key, and removal then matches the lower-case record.
  EXPECT_EQ(store_.unpair_device(upper), true);
  auto left = on_disk().paired_devices;
  ASSERT_EQ(left.size(), 2u);
  EXPECT_EQ(left[0].name, "upper");  // stored upper case: never matched
  EXPECT_EQ(left[1].name, "short key");
}

TEST_F(TrustStoreTest, UnpairRefusesTextThatIsNotAKey) {
  const std::string hex = key_hex(peer_key_of(1));
  // One character short, one too long, a non-hex character, a leading space, and the empty string.
  const std::string bad[] = {hex.substr(1), hex + "a", hex.substr(1) + "g", " " + hex.substr(1), ""};
  for (const auto& text : bad) {
    auto removed = store_.unpair_device(text);
    ASSERT_FALSE(removed) << text;
    EXPECT_EQ(removed.error().kind, TrustError::Kind::NotADeviceKey);
    EXPECT_EQ(removed.error().message(), "not a device key: " + text);
  }
  // A refused key never reaches mutate, so no file is created.
  EXPECT_FALSE(fs::exists(file()));
}

TEST_F(TrustStoreTest, UnparsableFileIsMovedAsideBeforeTheFirstSave) {
  write_file(file(), "{\"version\": 1,");
  auto log = logged([&] { EXPECT_TRUE(store_.list_paired_devices().empty()); });
  EXPECT_THAT(log, HasSubstr("WARN zelk_core::trust: trust store unreadable; trusting nothing"));
  EXPECT_THAT(log, HasSubstr("path="));
  EXPECT_THAT(log, HasSubstr("error=\""));
  EXPECT_EQ(read_file(file()), "{\"version\": 1,");  // loading never changes the file

  log = logged([&] { ASSERT_TRUE(store_.add_paired_device(peer_key_of(1), "A")); });
  EXPECT_THAT(log, HasSubstr("moved unreadable trust store aside"));
  // The suffix is the clock's 1,000 seconds.
  EXPECT_EQ(read_file(dir_ / "trust.json.corrupt-1000"), "{\"version\": 1,");
  EXPECT_EQ(on_disk().paired_devices.size(), 1u);

  // A second broken file within the same second keeps the first copy.
  write_file(file(), "[]x");
  logged([&] { ASSERT_TRUE(store_.clear_pairing()); });
  EXPECT_EQ(read_file(dir_ / "trust.json.corrupt-1000"), "{\"version\": 1,");
  EXPECT_EQ(read_file(dir_ / "trust.json.corrupt-1000.1"), "[]x");
}

TEST_F(TrustStoreTest, FileThatCannotBeReadIsNotOverwritten) {
  // Creating a directory at the file's own path makes open succeed and the fstat check fail.
  fs::create_directories(file());  // reading a directory fails
  EXPECT_TRUE(store_.list_paired_devices().empty());
  auto added = store_.add_paired_device(peer_key_of(1), "A");
  ASSERT_FALSE(added);
  EXPECT_EQ(added.error().kind, TrustError::Kind::Io);
  // An unreadable store blocks every change, so the directory is neither moved aside nor replaced.
  EXPECT_TRUE(fs::is_directory(file()));
}

TEST_F(TrustStoreTest, FifoInPlaceOfTheFileIsNotWaitedOnNorReplaced) {
  std::optional<TrustResult<PairedDevice>> added;
  EXPECT_TRUE(testing::returns_beside_fifo(file(), [&] {
    EXPECT_TRUE(store_.list_paired_devices().empty());
    added = store_.add_paired_device(peer_key_of(1), "A");
  }));
  ASSERT_TRUE(added);
  ASSERT_FALSE(*added);
  // The non-blocking open returns at once, and fstat then refuses the FIFO before any read.
  EXPECT_EQ(added->error().message(), "not a regular file");
  struct stat st {};
  ASSERT_EQ(::lstat(file().c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

TEST_F(TrustStoreTest, FailedSaveReportsTheIoErrorAndLeavesTheFile) {
  write_file(tmp_ / "blocker", "x");
  // A regular file named "blocker" makes creating blocker/sub fail with ENOTDIR; this store uses
  // the default clock and random source.
  TrustStore blocked(tmp_ / "blocker/sub");
  auto pinned = blocked.pin_host("pc", peer_key_of(1), "n");
  ASSERT_FALSE(pinned);
  EXPECT_EQ(pinned.error().message(), std::make_error_code(std::errc::not_a_directory).message());

  ASSERT_TRUE(store_.pin_host("pc", peer_key_of(1), "n"));
  auto before = read_file(file());
  FileV1 invalid;
  // A lone lead byte is not valid UTF-8, so encoding fails and nothing is written.
  invalid.pinned_hosts.push_back(HostRec{"\xC3", "k", "n", 1});
  auto saved = store_.save_trust_file(invalid);
  ASSERT_FALSE(saved);
  EXPECT_THAT(saved.error().message(), HasSubstr("UTF-8"));
  EXPECT_EQ(read_file(file()), before);
}

// The reader refuses files above 16 MiB; a change that would grow the store
// beyond that must be refused too, or the next read would trust nothing.
TEST_F(TrustStoreTest, AChangeThatWouldOutgrowWhatTheReaderTakesIsRefusedAndTheStoreKept) {
  constexpr std::size_t kLimit = 16 * 1024 * 1024;
  FileV1 big;
  big.version = 1;
  big.paired_devices.push_back(DevRec{key_hex(peer_key_of(7)), "", 1, std::nullopt});
  const auto overhead = encode_trust_file(big)->size();
  // The name is sized so that the encoded file is exactly 40 bytes below the limit.
  big.paired_devices[0].name.assign(kLimit - 40 - overhead, 'n');  // 40 bytes below the limit
  ASSERT_TRUE(store_.save_trust_file(big));
  const auto before = read_file(file());
  ASSERT_EQ(before.size(), kLimit - 40);

  // The second device's record adds more than 40 bytes, so encode_readable refuses the change
  // before anything on disk moves.
  auto added = store_.add_paired_device(peer_key_of(8), "Laptop");
  ASSERT_FALSE(added);
  EXPECT_THAT(added.error().message(), HasSubstr("beyond the 16 MiB it can read back"));
  EXPECT_EQ(read_file(file()), before);
  EXPECT_EQ(store_.list_paired_devices().size(), 1u);  // still read, not "trusting nothing"

  // 41 more bytes put the file one byte past the limit, which save_trust_file refuses as well.
  big.paired_devices[0].name.append(41, 'n');
  auto saved = store_.save_trust_file(big);
  ASSERT_FALSE(saved);
  EXPECT_EQ(read_file(file()), before);
}

TEST_F(TrustStoreTest, SeparateStoresOnOneFileLoseNoUpdates) {
  // Each store has its own mutex, as separate processes would: only the file lock orders them.
  constexpr int kWriters = 4;
  constexpr int kEach = 15;
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      // Each thread builds its own store on the same directory, with the default options.
      TrustStore store(dir_);
      for (int i = 0; i < kEach; ++i) {
        // Keys w * 15 + i run from 0 to 59 without repeats, so every add produces a new record.
        ASSERT_TRUE(store.add_paired_device(peer_key_of(static_cast<std::uint8_t>(w * kEach + i)), "d"));
      }
    });
  }
  for (auto& t : threads) t.join();
  // 60 records prove that no read-modify-write overwrote another.
  EXPECT_EQ(store_.list_paired_devices().size(), static_cast<std::size_t>(kWriters * kEach));
}

TEST_F(TrustStoreTest, ALockHeldForGoodFailsChangesInTimeAndReadsStillWork) {
  ASSERT_TRUE(store_.add_paired_device(peer_key_of(1), "d"));
  // Another process holding the lock: a lock of another open file.
  int held = ::open((dir_ / "trust.json.lock").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  TrustStore::Options options;
  options.lock_wait = std::chrono::milliseconds(50);
  TrustStore store(dir_, options);
  const auto start = std::chrono::steady_clock::now();
  auto failed = store.begin_pairing();
  // A loose bound, only to show that the 50 ms wait ends rather than hanging.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code, std::errc::timed_out);
  EXPECT_EQ(failed.error().message(), "timed out waiting for the lock on " + (dir_ / "trust.json.lock").string());
  // Every change times out the same way while the lock is held.
  EXPECT_FALSE(store.remove_paired_device(peer_key_of(1)));
  // Reads never take the lock, so they still see the stored device.
  EXPECT_EQ(store.list_paired_devices().size(), 1u);
  ::close(held);
  // Closing the descriptor releases its flock, and changes work again.
  EXPECT_TRUE(store.begin_pairing());
}

TEST(TrustNames, SanitizeName) {
  const auto fffd = [](int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += "\xEF\xBF\xBD";  // U+FFFD
    return out;
  };
  struct Case {
    std::string name;
    std::string expected;
  };
  const Case cases[] = {
      {"Office PC", "Office PC"},
      {" \t\x01\x7f \xC2\x85 ", "Fallback"},  // spaces and controls only (U+0085 is a C1 control)
      {std::string(70, 'a'), std::string(64, 'a')},
      {"   " + std::string(70, 'b'), std::string(61, 'b')},  // the cut comes before the trim
      {"Tab\there", "Tabhere"},
      {"\xE2\x80\x83" "caf\xC3\xA9\xE3\x80\x80", "caf\xC3\xA9"},  // em space and ideographic space trimmed
      {std::string(63, 'x') + "\xF0\x9F\x98\x80" + "zz", std::string(63, 'x') + "\xF0\x9F\x98\x80"},
      {"bad\xFFutf8", "bad\xEF\xBF\xBDutf8"},
      // Each byte that starts no well-formed sequence becomes U+FFFD on its own
      // and counts as a character.
      {"a\xC0\xAFz", "a" + fffd(2) + "z"},          // overlong '/'
      {"a\xED\xA0\x80z", "a" + fffd(3) + "z"},      // UTF-16 surrogate
      {"a\xF4\x90\x80\x80z", "a" + fffd(4) + "z"},  // above U+10FFFF
      {"cut\xE2\x82", "cut" + fffd(2)},             // cut off at the end
      {std::string(62, 'x') + "\xE2\x82\xE2\x82", std::string(62, 'x') + fffd(2)},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitize_name(c.name, "Fallback"), c.expected) << c.name;
}

TEST(TrustNames, PairingCodeDisplayAndDraw) {
  EXPECT_EQ(format_pairing_code("01234567"), "0123 4567");
  EXPECT_EQ(format_pairing_code("1234567"), "1234567");
  EXPECT_EQ(format_pairing_code("123456789"), "123456789");
  EXPECT_EQ(format_pairing_code("abc\xC3\xA9" "def"), "abc\xC3\xA9" "def");  // would split a character

  struct Draw {
    std::vector<std::uint32_t> values;
    const char* code;
  };
  const Draw draws[] = {
      {{0}, "00000000"},
      {{4294967295u, 4294967294u, 1}, "00000000"},  // both large draws fall in the rejected band
      {{42949631u}, "00999999"},
      {{4294967286u, 4294967285u}, "99999999"},  // just past, then just inside the accepted band
  };
  for (const auto& d : draws) {
    std::size_t i = 0;
    EXPECT_EQ(draw_pairing_code([&] { return d.values.at(i++); }), d.code);
    // Checks that the draw consumed every listed value and asked for no more.
    EXPECT_EQ(i, d.values.size()) << d.code;
  }
}

}  // namespace
}  // namespace zelk::core
