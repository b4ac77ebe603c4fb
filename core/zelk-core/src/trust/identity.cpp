#include "zelk/core/identity.hpp"
#include "zelk/base/error.hpp"
#include "trust/data_dir.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <sodium.h>

#include "zelk/base/log.hpp"
#include "zelk/files/file_handle.hpp"

namespace zelk::core {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "zelk_core::engine";
constexpr char kHexDigits[] = "0123456789abcdef";

void ensure_sodium() {
  static const bool ready = [] {
    if (sodium_init() < 0) std::abort();  // no usable random source: nothing can be secure
    return true;
  }();
  (void)ready;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}


using Fd = files::FileHandle;

// What was found at one place the seed may live.
struct SeedFile {
  enum class State { Missing, Unreadable, Read } state = State::Missing;
  std::string error;                // Unreadable: why
  std::vector<std::uint8_t> bytes;  // at most 33: enough to tell 32 from more
  std::uint64_t size = 0;           // Read: the file's whole length
};

SeedFile unreadable(std::string why) { return {SeedFile::State::Unreadable, std::move(why), {}, 0}; }
SeedFile unreadable(std::error_code ec) { return unreadable(ec.message()); }

SeedFile read_seed_bytes(int fd, const struct stat& st) {
  SeedFile out;
  std::uint8_t buf[33];
  std::size_t have = 0;
  while (have < sizeof buf) {
    ssize_t n = ::read(fd, buf + have, sizeof buf - have);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return unreadable(last_os_error());
    if (n == 0) break;
    have += static_cast<std::size_t>(n);
  }
  out.state = SeedFile::State::Read;
  out.bytes.assign(buf, buf + have);
  out.size = std::max<std::uint64_t>(have, static_cast<std::uint64_t>(st.st_size));
  sodium_memzero(buf, sizeof buf);
  return out;
}

SeedFile read_identity_file(const fs::path& path) {
  // O_NONBLOCK: a FIFO or a device put in the file's place must not hang the
  // start; only a regular file is read.
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) {
    if (errno == ENOENT || errno == ENOTDIR) return {};
    return unreadable(last_os_error());
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return unreadable(last_os_error());
  if (S_ISDIR(st.st_mode)) return unreadable(std::make_error_code(std::errc::is_a_directory));
  if (!S_ISREG(st.st_mode)) return unreadable("not a regular file");
  auto file = read_seed_bytes(fd.get(), st);
  // A secret readable by others is a fault of an earlier run or a copy; restrict it.
  if (file.state == SeedFile::State::Read && file.bytes.size() == 32 && st.st_uid == ::geteuid() &&
      (st.st_mode & 077) != 0) {
    if (::fchmod(fd.get(), 0600) == 0) log::info(kTarget, "restricted device identity file to its owner");
  }
  return file;
}

// The temp folder is shared by every user: a seed there is only ours when we
// own it, it is a plain file with one name, and nobody else could have written it.
SeedFile read_legacy_file(const fs::path& path) {
  auto refuse = [&] {
    log::warn(kTarget, "ignoring device identity in the temp dir that another user could have written",
              {log::kv("path", path.string())});
    return unreadable(std::make_error_code(std::errc::permission_denied));
  };
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd) {
    if (errno == ENOENT || errno == ENOTDIR) return {};
    if (errno == ELOOP) return refuse();  // a symlink: anyone may have planted it
    return unreadable(last_os_error());
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return unreadable(last_os_error());
  if (!S_ISREG(st.st_mode) || st.st_nlink != 1 || not_ours_alone(st)) return refuse();
  return read_seed_bytes(fd.get(), st);
}

std::uint64_t unix_seconds() {
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  return secs.count() < 0 ? 0 : static_cast<std::uint64_t>(secs.count());
}

void sync_directory(const fs::path& dir) {
  Fd fd(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd) ::fsync(fd.get());
}

// Writes the seed to a fresh private sibling and renames it over `path`, so a
// crash leaves either the old file or the new one, never a torn seed.
std::error_code persist_seed(const fs::path& path, const IdentitySeed& seed) {
  if (!path.has_filename()) return std::make_error_code(std::errc::invalid_argument);
  std::string tmpl = path.string() + ".tmp-XXXXXX";
  int raw = ::mkstemp(tmpl.data());  // 0600, O_EXCL
  if (raw < 0) return last_os_error();
  std::error_code ec;
  {
    Fd fd(raw);
    std::size_t done = 0;
    while (done < seed.size() && !ec) {
      ssize_t n = ::write(fd.get(), seed.data() + done, seed.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) ec = n < 0 ? last_os_error() : std::make_error_code(std::errc::io_error);
      else done += static_cast<std::size_t>(n);
    }
    if (!ec && ::fsync(fd.get()) != 0) ec = last_os_error();
  }
  if (!ec && ::rename(tmpl.c_str(), path.c_str()) != 0) ec = last_os_error();
  if (ec) {
    ::unlink(tmpl.c_str());
    return ec;
  }
  sync_directory(path.parent_path());
  return {};
}

}  // namespace

std::string key_hex(const PublicKey& key) {
  std::string out;
  out.reserve(key.size() * 2);
  for (auto b : key) {
    out.push_back(kHexDigits[b >> 4]);
    out.push_back(kHexDigits[b & 0x0f]);
  }
  return out;
}

std::optional<PublicKey> parse_key_hex(std::string_view text) {
  PublicKey key{};
  if (text.size() != key.size() * 2) return std::nullopt;
  for (std::size_t i = 0; i < key.size(); ++i) {
    int hi = hex_value(text[2 * i]);
    int lo = hex_value(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    key[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return key;
}

std::string display_fingerprint(const PublicKey& key) {
  auto hex = key_hex(key);
  return hex.substr(0, 4) + ' ' + hex.substr(4, 4) + ' ' + hex.substr(8, 4) + ' ' + hex.substr(12, 4);
}

DeviceIdentity DeviceIdentity::from_seed(const IdentitySeed& seed) {
  ensure_sodium();
  DeviceIdentity id;
  id.seed_ = seed;
  crypto_sign_seed_keypair(id.public_key_.data(), id.secret_key_.data(), id.seed_.data());
  return id;
}

DeviceIdentity DeviceIdentity::generate() {
  ensure_sodium();
  IdentitySeed seed;
  randombytes_buf(seed.data(), seed.size());
  auto id = from_seed(seed);
  sodium_memzero(seed.data(), seed.size());
  return id;
}

DeviceIdentity::DeviceIdentity(DeviceIdentity&& other) noexcept
    : seed_(other.seed_), secret_key_(other.secret_key_), public_key_(other.public_key_) {
  other.wipe();
}

DeviceIdentity& DeviceIdentity::operator=(DeviceIdentity&& other) noexcept {
  if (this != &other) {
    seed_ = other.seed_;
    secret_key_ = other.secret_key_;
    public_key_ = other.public_key_;
    other.wipe();
  }
  return *this;
}

DeviceIdentity::~DeviceIdentity() { wipe(); }

void DeviceIdentity::wipe() noexcept {
  sodium_memzero(seed_.data(), seed_.size());
  sodium_memzero(secret_key_.data(), secret_key_.size());
}

Signature DeviceIdentity::sign(std::span<const std::uint8_t> message) const {
  Signature sig{};
  crypto_sign_detached(sig.data(), nullptr, message.data(), message.size(), secret_key_.data());
  return sig;
}

std::shared_ptr<const DeviceIdentity> load_or_create_identity(const fs::path& data_dir, const EnvLookup& env) {
  const auto path = identity_path(data_dir, env);

  auto current = read_identity_file(path);
  if (current.state == SeedFile::State::Read && current.bytes.size() == 32) {
    IdentitySeed seed;
    std::copy(current.bytes.begin(), current.bytes.end(), seed.begin());
    sodium_memzero(current.bytes.data(), current.bytes.size());
    log::debug(kTarget, "loaded device identity from disk");
    auto id = std::make_shared<const DeviceIdentity>(DeviceIdentity::from_seed(seed));
    sodium_memzero(seed.data(), seed.size());
    return id;
  }

  std::optional<DeviceIdentity> identity;
  auto legacy = read_legacy_file(legacy_identity_path(env));
  if (legacy.state == SeedFile::State::Read && legacy.bytes.size() == 32) {
    log::info(kTarget, "migrating device identity out of the temp dir");
    IdentitySeed seed;
    std::copy(legacy.bytes.begin(), legacy.bytes.end(), seed.begin());
    sodium_memzero(legacy.bytes.data(), legacy.bytes.size());
    identity.emplace(DeviceIdentity::from_seed(seed));
    sodium_memzero(seed.data(), seed.size());
  } else {
    identity.emplace(DeviceIdentity::generate());
  }
  auto shared = std::make_shared<const DeviceIdentity>(std::move(*identity));

  // An existing file we could not read may be the identity peers pinned (for
  // example one that only its owner can read): never replace it.
  if (current.state == SeedFile::State::Unreadable) {
    log::warn(kTarget, "could not read device identity; using ephemeral key",
              {log::kv("error", current.error), log::kv("path", path.string())});
    return shared;
  }
  create_private_directories(path.parent_path());  // a failure shows up as the write error below
  // Keep a file of the wrong length for inspection instead of overwriting it.
  if (current.state == SeedFile::State::Read && !current.bytes.empty()) {
    auto aside = path;
    aside += ".invalid-" + std::to_string(unix_seconds());
    if (::rename(path.c_str(), aside.c_str()) != 0) {
      log::warn(kTarget, "could not persist device identity; using ephemeral key",
                {log::kv("error", last_os_error().message())});
      return shared;
    }
    log::warn(kTarget, "moved device identity of the wrong length aside",
              {log::kv("bytes", current.size), log::kv("to", aside.string())});
  }
  if (auto ec = persist_seed(path, shared->seed())) {
    log::warn(kTarget, "could not persist device identity; using ephemeral key", {log::kv("error", ec.message())});
  }
  return shared;
}

}  // namespace zelk::core
