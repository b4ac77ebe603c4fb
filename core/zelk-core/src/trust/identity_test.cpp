/*
 * Tests device identity key derivation, signing and hex key text, then load_or_create_identity
 * against a scratch directory. The loader tests cover where the seed file lives, the modes it
 * gets, and how wrong-length, unreadable, FIFO or legacy temp-dir seeds are handled. They also
 * cover when an ephemeral key is used instead. The LoadIdentity fixture builds an environment
 * lookup whose TMPDIR points into the scratch directory, so legacy seeds are only looked for
 * there. It also captures stderr so each test can check the logged messages.
 */
#include "zelk/core/identity.hpp"
#include "trust/data_dir.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

#include <sodium.h>

#include "scratch_dir.hpp"

namespace zelk::core {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::read_file;
using testing::ScratchDir;
using testing::write_file;

// Decodes test hex into bytes. The buffer starts at half the text length and is cut to the count
// sodium_hex2bin reports, so decoding that stops early shows up as a shorter vector rather than
// trailing zeros.
std::vector<std::uint8_t> unhex(std::string_view hex) {
  std::vector<std::uint8_t> out(hex.size() / 2);
  std::size_t len = 0;
  sodium_hex2bin(out.data(), out.size(), hex.data(), hex.size(), nullptr, &len, nullptr);
  out.resize(len);
  return out;
}

// A seed with every byte set to fill. seed_of(7) is the in-memory twin of a file written with
// seed_bytes(7), which is how the tests compute the key a seed file should yield.
IdentitySeed seed_of(std::uint8_t fill) {
  IdentitySeed s;
  s.fill(fill);
  return s;
}

// The raw bytes of a seed file. The default of 32 is the valid length, and other lengths build the
// wrong-length cases.
std::string seed_bytes(std::uint8_t fill, std::size_t n = 32) { return std::string(n, static_cast<char>(fill)); }

TEST(DeviceIdentity, MatchesEd25519TestVector) {
  // RFC 8032, section 7.1, test 1.
  auto seed_hex = unhex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
  IdentitySeed seed;
  std::copy(seed_hex.begin(), seed_hex.end(), seed.begin());
  auto id = DeviceIdentity::from_seed(seed);
  EXPECT_EQ(id.key_hex(), "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  // The fingerprint is the first 16 hex digits of key_hex, in four groups of four.
  EXPECT_EQ(id.display_fingerprint(), "d75a 9801 82b1 0ab7");
  // Signs the empty message, which is what the expected signature below is for.
  auto sig = id.sign({});
  EXPECT_EQ(sig, [] {
    auto v = unhex(
        "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555"
        "fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b");
    Signature s;
    std::copy(v.begin(), v.end(), s.begin());
    return s;
  }());
}

TEST(DeviceIdentity, SignaturesVerifyAgainstThePublicKeyOnly) {
  auto id = DeviceIdentity::generate();
  const std::uint8_t msg[] = {'h', 'e', 'l', 'l', 'o'};
  auto sig = id.sign(msg);
  // Verification uses only the public key and libsodium's detached check, so sign must produce a
  // standard detached signature; changing one letter of the message must make it fail.
  EXPECT_EQ(crypto_sign_verify_detached(sig.data(), msg, sizeof msg, id.public_key().data()), 0);
  const std::uint8_t other[] = {'h', 'e', 'l', 'l', 'p'};
  EXPECT_NE(crypto_sign_verify_detached(sig.data(), other, sizeof other, id.public_key().data()), 0);
  // Two generate calls must yield different keys.
  EXPECT_NE(DeviceIdentity::generate().public_key(), id.public_key());
}

TEST(KeyText, HexRoundTripAndStrictParsing) {
  PublicKey key{};
  // Byte i is i*8+1, so the first four bytes are 1, 9, 17 and 25, giving the hex "01091119". The
  // largest byte, at i=31, is 249, so no byte wraps.
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i * 8 + 1);
  auto hex = key_hex(key);
  EXPECT_EQ(hex.substr(0, 8), "01091119");
  EXPECT_EQ(parse_key_hex(hex), key);

  std::string upper = hex;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Parsing does not depend on the case of the hex digits.
  EXPECT_EQ(parse_key_hex(upper), key);

  // Each of these must yield nullopt: one digit short, one digit extra, a non-hex character, a
  // leading space, and the empty string.
  const std::string rejected[] = {hex.substr(1), hex + "0", "g" + hex.substr(1), " " + hex.substr(1), ""};
  for (const auto& text : rejected) EXPECT_EQ(parse_key_hex(text), std::nullopt) << text;
}

class LoadIdentity : public ::testing::Test {
 protected:
  fs::path data() const { return tmp_ / "data"; }
  fs::path seed_file() const { return data() / "identity.seed"; }
  // The old location under TMPDIR. Because env() sets TMPDIR to tmp_/tmp, this is where the loader
  // looks for a seed to migrate.
  fs::path legacy() const { return tmp_ / "tmp/zelkapp/identity.seed"; }

  EnvLookup env(std::map<std::string, std::string> extra = {}) const {
    // emplace does not overwrite, so a TMPDIR passed in extra wins over the scratch default.
    extra.emplace("TMPDIR", (tmp_ / "tmp").string());
    // The lookup owns its own copy of the variables, so it stays valid after env() returns. Names
    // it does not hold read as unset.
    return [vars = std::move(extra)](std::string_view name) -> std::optional<std::string> {
      auto it = vars.find(std::string(name));
      if (it == vars.end()) return std::nullopt;
      return it->second;
    };
  }

  // Runs a load with stderr captured; returns the log output.
  std::string load(std::shared_ptr<const DeviceIdentity>& out, const EnvLookup& e) {
    ::testing::internal::CaptureStderr();
    out = load_or_create_identity(data(), e);
    return ::testing::internal::GetCapturedStderr();
  }

  std::vector<std::string> names_in(const fs::path& dir) const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
    // Sorted so that comparisons do not depend on directory iteration order.
    std::sort(names.begin(), names.end());
    return names;
  }

  ScratchDir tmp_;
};

TEST_F(LoadIdentity, CreatesOnceThenLoadsWithoutWriting) {
  std::shared_ptr<const DeviceIdentity> first;
  load(first, env());
  ASSERT_TRUE(first);
  auto stored = read_file(seed_file());
  ASSERT_EQ(stored.size(), 32u);
  // The stored seed must derive the same public key again.
  EXPECT_EQ(DeviceIdentity::from_seed(first->seed()).public_key(), first->public_key());
  EXPECT_EQ(testing::mode_of(seed_file()), 0600u);
  EXPECT_EQ(testing::mode_of(data()), 0700u);
  // Only the seed file is in the data directory, so any temporary file used while writing it was
  // renamed or removed.
  EXPECT_EQ(names_in(data()), std::vector<std::string>{"identity.seed"});  // no temporary left behind
  // Creating a new identity must not also write a legacy copy.
  EXPECT_FALSE(fs::exists(legacy()));

  struct stat before {};
  ASSERT_EQ(::stat(seed_file().c_str(), &before), 0);
  std::shared_ptr<const DeviceIdentity> second;
  load(second, env());
  struct stat after {};
  ASSERT_EQ(::stat(seed_file().c_str(), &after), 0);
  EXPECT_EQ(second->public_key(), first->public_key());
  // The same inode and the same bytes show the second load read the file without rewriting or
  // replacing it.
  EXPECT_EQ(after.st_ino, before.st_ino);  // not replaced
  EXPECT_EQ(read_file(seed_file()), stored);
}

TEST_F(LoadIdentity, WrongLengthFileIsReplacedFromLegacyOrNewSeedAndKeptAside) {
  struct Case {
    std::size_t length;
    bool legacy_valid;
  };
  // Lengths 0, 31, 33 and 100 are all invalid. legacy_valid says whether a well-formed legacy seed
  // of 7s with mode 0600 is present to migrate from.
  const Case cases[] = {{0, false}, {31, true}, {33, false}, {33, true}, {100, false}};
  const auto legacy_key = DeviceIdentity::from_seed(seed_of(7)).public_key();
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "length " << c.length << " legacy " << c.legacy_valid);
    // Each case starts from an empty scratch directory, so seeds and set-aside files from earlier
    // cases cannot affect it.
    fs::remove_all(tmp_.path());
    fs::create_directories(tmp_.path());
    write_file(seed_file(), seed_bytes(1, c.length));
    if (c.legacy_valid) {
      write_file(legacy(), seed_bytes(7));
      fs::permissions(legacy(), fs::perms(0600));
    }

    std::shared_ptr<const DeviceIdentity> id;
    auto log = load(id, env());
    // The legacy key is adopted exactly when a valid legacy seed exists; otherwise a new seed is
    // generated.
    EXPECT_EQ(id->public_key() == legacy_key, c.legacy_valid);
    EXPECT_EQ(log.find("migrating device identity out of the temp dir") != std::string::npos, c.legacy_valid);
    // Whatever identity was chosen, its seed is what now sits in the seed file.
    EXPECT_EQ(read_file(seed_file()), std::string(id->seed().begin(), id->seed().end()));
    if (c.legacy_valid) {
      EXPECT_EQ(read_file(legacy()), seed_bytes(7));  // copied, not moved
    }

    std::vector<std::string> aside;
    for (const auto& name : names_in(data())) {
      if (name.starts_with("identity.seed.invalid-")) aside.push_back(name);
    }
    // An empty file is replaced without being kept. Any nonempty wrong-length file is kept once
    // under an identity.seed.invalid- name, with its content unchanged and its length logged.
    if (c.length == 0) {
      EXPECT_TRUE(aside.empty());
    } else {
      ASSERT_EQ(aside.size(), 1u);
      EXPECT_EQ(read_file(data() / aside[0]), seed_bytes(1, c.length));
      EXPECT_THAT(log, HasSubstr("moved device identity of the wrong length aside bytes=" + std::to_string(c.length)));
    }
  }
}

// Each case weakens a legacy seed that is otherwise valid. In every case the loader must log that
// it ignores the seed and must use a different key.
TEST_F(LoadIdentity, LegacySeedOthersCouldHaveWrittenIsNotAdopted) {
  const auto legacy_key = DeviceIdentity::from_seed(seed_of(7)).public_key();
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> arrange;
  };
  std::vector<Case> cases = {
      {"group writable", [](const fs::path& p) { fs::permissions(p, fs::perms(0620)); }},
      {"world writable", [](const fs::path& p) { fs::permissions(p, fs::perms(0602)); }},
      {"second hard link",
       [](const fs::path& p) { fs::create_hard_link(p, p.parent_path() / "planted"); }},
      {"symlink",
       [](const fs::path& p) {
         // The seed moves to target and the legacy path becomes a symlink to it, so the content is
         // still valid but is reached through a link.
         fs::rename(p, p.parent_path() / "target");
         fs::create_symlink(p.parent_path() / "target", p);
       }},
  };
  // Changing a file's owner to another user needs root, so this case is added only when the tests
  // run as root.
  if (::geteuid() == 0) {
    cases.push_back({"owned by another user", [](const fs::path& p) { ASSERT_EQ(::chown(p.c_str(), 4242, 4242), 0); }});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(tmp_.path());
    fs::create_directories(tmp_.path());
    write_file(legacy(), seed_bytes(7));
    fs::permissions(legacy(), fs::perms(0600));
    c.arrange(legacy());

    std::shared_ptr<const DeviceIdentity> id;
    auto log = load(id, env());
    EXPECT_NE(id->public_key(), legacy_key);
    EXPECT_THAT(log, Not(HasSubstr("migrating")));
    EXPECT_THAT(log, HasSubstr("ignoring device identity in the temp dir"));
  }
}

// The explicit path's missing parent directories are created, the outer one with mode 0700.
// identity_dir reports the parent of that path, and the default seed file in the data directory is
// not written.
TEST_F(LoadIdentity, ExplicitPathIntoMissingDirectories) {
  auto target = tmp_ / "agent/state/id.seed";
  auto e = env({{"ZELKAPP_IDENTITY_PATH", target.string()}});
  std::shared_ptr<const DeviceIdentity> id;
  load(id, e);
  EXPECT_EQ(read_file(target).size(), 32u);
  EXPECT_EQ(identity_dir(data(), e), tmp_ / "agent/state");
  EXPECT_EQ(testing::mode_of(tmp_ / "agent"), 0700u);
  EXPECT_FALSE(fs::exists(seed_file()));
}

TEST_F(LoadIdentity, UnwritablePlaceGivesEphemeralIdentity) {
  // A regular file used as a directory in the path makes the seed impossible to create.
  write_file(tmp_ / "blocker", "not a directory");
  auto e = env({{"ZELKAPP_IDENTITY_PATH", (tmp_ / "blocker/identity.seed").string()}});
  std::shared_ptr<const DeviceIdentity> first, second;
  auto log = load(first, e);
  EXPECT_THAT(log, HasSubstr("could not persist device identity; using ephemeral key"));
  EXPECT_THAT(log, HasSubstr("error="));
  load(second, e);
  ASSERT_TRUE(first && second);
  // Each fallback generates a fresh key, so the two loads give different keys.
  EXPECT_NE(first->public_key(), second->public_key());
}

TEST_F(LoadIdentity, ExistingFileThatCannotBeReadIsNeverReplaced) {
  // A directory where the seed should be: opening works, reading fails.
  fs::create_directories(seed_file());
  // This file must survive, showing the loader neither removed nor replaced the directory that
  // sits at the seed path.
  write_file(seed_file() / "keep", "x");
  std::shared_ptr<const DeviceIdentity> id;
  auto log = load(id, env());
  ASSERT_TRUE(id);
  EXPECT_THAT(log, HasSubstr("using ephemeral key"));
  EXPECT_EQ(read_file(seed_file() / "keep"), "x");
}

TEST_F(LoadIdentity, FifoInPlaceOfTheSeedIsNotWaitedOnNorReplaced) {
  std::shared_ptr<const DeviceIdentity> id;
  std::string log;
  EXPECT_TRUE(testing::returns_beside_fifo(seed_file(), [&] { log = load(id, env()); }));
  ASSERT_TRUE(id);
  EXPECT_THAT(log, HasSubstr("could not read device identity; using ephemeral key"));
  EXPECT_THAT(log, HasSubstr("not a regular file"));
  struct stat st {};
  // lstat looks at the entry itself, so this checks the FIFO is still in place and was not
  // replaced by a file or a link.
  ASSERT_EQ(::lstat(seed_file().c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

TEST_F(LoadIdentity, SeedReadableByOthersIsRestricted) {
  write_file(seed_file(), seed_bytes(9));
  // The seed is readable by group and others. The load must still use this seed, and it must
  // narrow the mode to 0600.
  fs::permissions(seed_file(), fs::perms(0644));
  std::shared_ptr<const DeviceIdentity> id;
  load(id, env());
  EXPECT_EQ(id->public_key(), DeviceIdentity::from_seed(seed_of(9)).public_key());
  EXPECT_EQ(testing::mode_of(seed_file()), 0600u);
}

}  // namespace
}  // namespace zelk::core
