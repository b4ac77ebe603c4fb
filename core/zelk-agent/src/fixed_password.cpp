/*
 * Seals the fixed password into config.password_dpapi with libsodium's secretbox and opens it
 * again, under a key hashed from a 32-byte machine key file and a fixed label. protect_password
 * creates the machine key on first use, written whole through a temporary file that never
 * overwrites a key another process made; unprotect_password only reads it, so a missing key file
 * fails. The stored text is padded standard base64 of the nonce followed by MAC and ciphertext,
 * and failures are wrapped under the protect or unprotect message.
 */
#include "zelk/agent/fixed_password.hpp"

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sodium.h>

#include "directory_sync.hpp"
#include "text_utf8.hpp"

namespace zelk::agent {
namespace fs = std::filesystem;
namespace {

// Mixed into the key, so a blob opens only in builds that share the label.
constexpr std::string_view kLabel = "ZelkApp agent fixed password!";
// The label's length is pinned, so an edit to it shows at build time; a changed label changes
// every derived key.
static_assert(kLabel.size() == 29);

constexpr std::size_t kKeyBytes = 32;
using Key = std::array<unsigned char, kKeyBytes>;

std::string errno_text(int err) { return std::error_code(err, std::generic_category()).message(); }

// Writes a new key to a private temporary sibling and moves it to `path`
// only whole, so a crash mid-write never leaves a short key under the real
// name. The move never replaces a key another process put there meanwhile
// (that one may already seal passwords): false then, and the caller reads
// theirs.
AgentResult<bool> create_machine_key(const fs::path& path, const Key& key) {
  std::string tmp = path.string() + ".tmp-XXXXXX";
  // mkostemp replaces the six X's with a unique suffix and opens the file exclusively, so two
  // writers never share a temporary.
  int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return agent_fail(AgentError(errno_text(errno)));
  bool ok = ::fchmod(fd, 0600) == 0 && ::write(fd, key.data(), key.size()) == static_cast<ssize_t>(key.size()) &&
            ::fsync(fd) == 0;
  // errno is taken before close, which could overwrite it.
  int err = errno;
  ::close(fd);
  if (ok) {
    ok = ::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) == 0;
    err = errno;
    if (!ok && (err == EINVAL || err == ENOSYS)) {
      // A file system without no-replace renames: a hard link is as atomic.
      ok = ::link(tmp.c_str(), path.c_str()) == 0;
      err = errno;
    }
  }
  ::unlink(tmp.c_str());
  // EEXIST from either the rename or the link means another key now sits at path: false, not an
  // error.
  if (!ok && err == EEXIST) return false;
  if (!ok) return agent_fail(AgentError(errno_text(err)));
  sync_parent_directory(path);
  return true;
}

// The machine key; created (0600, parent 0700 when it had to be made) only
// when `create` is set.
AgentResult<Key> machine_key(const fs::path& path, bool create) {
  Key key{};
  // At most two rounds: a create that loses the race reads the winner's key on the second round;
  // losing both ends in the EEXIST error after the loop.
  for (int round = 0; round < 2; ++round) {
    // O_NOFOLLOW makes a symbolic link at the key path fail with an error instead of being
    // followed.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd >= 0) {
      ssize_t n = ::read(fd, key.data(), key.size());
      int err = errno;
      ::close(fd);
      if (n < 0) return agent_fail(AgentError(errno_text(err)));
      // Fewer than 32 bytes reads as damaged; a longer file yields its first 32.
      if (static_cast<std::size_t>(n) != key.size()) {
        return agent_fail(AgentError("the machine key file " + path.string() + " is damaged"));
      }
      return key;
    }
    // Without create, a missing key is an error, as is any open failure other than ENOENT.
    if (errno != ENOENT || !create) return agent_fail(AgentError(errno_text(errno)));
    if (path.has_parent_path() && !fs::exists(path.parent_path())) {
      std::error_code ec;
      fs::create_directories(path.parent_path(), ec);
      if (ec) return agent_fail(AgentError(ec.message()));
      ::chmod(path.parent_path().c_str(), 0700);
    }
    randombytes_buf(key.data(), key.size());
    auto created = create_machine_key(path, key);
    if (!created) return agent_fail(created.error());
    if (*created) return key;
    // Another process made it meanwhile: theirs counts.
  }
  return agent_fail(AgentError(errno_text(EEXIST)));
}

// The label is hashed with the machine key as the hash key, giving a 32-byte secretbox key.
Key box_key(const Key& machine) {
  Key out{};
  crypto_generichash(out.data(), out.size(), reinterpret_cast<const unsigned char*>(kLabel.data()), kLabel.size(),
                     machine.data(), machine.size());
  return out;
}

AgentError protect_error(std::string cause) {
  return AgentError("cannot DPAPI-protect the fixed password", AgentError("CryptProtectData failed", std::move(cause)));
}
AgentError unprotect_error(std::string cause) {
  return AgentError("cannot DPAPI-unprotect the fixed password (was agent.toml copied from another machine?)",
                    AgentError("CryptUnprotectData failed", std::move(cause)));
}

}  // namespace

fs::path machine_key_path() {
  if (const char* p = std::getenv("ZELKAPP_MACHINE_KEY")) return fs::path(p);
  return fs::path(std::string(kDefaultMachineKeyPath));
}

AgentResult<void> protect_password(AgentConfig& config, std::string_view password) {
  return protect_password(config, password, machine_key_path());
}

AgentResult<void> protect_password(AgentConfig& config, std::string_view password, const fs::path& key_path) {
  // sodium_init returns 1 when already initialised, so only a negative result fails.
  if (sodium_init() < 0) return agent_fail(protect_error("libsodium could not start"));
  auto machine = machine_key(key_path, true);
  if (!machine) return agent_fail(protect_error(machine.error().full()));
  auto key = box_key(*machine);
  // Blob layout: 24-byte nonce, 16-byte MAC, then ciphertext as long as the password; for "secret"
  // that is 24 + 16 + 6 = 46 bytes.
  std::vector<unsigned char> blob(crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES + password.size());
  // A fresh random nonce each call, so sealing the same password twice gives different text.
  randombytes_buf(blob.data(), crypto_secretbox_NONCEBYTES);
  crypto_secretbox_easy(blob.data() + crypto_secretbox_NONCEBYTES,
                        reinterpret_cast<const unsigned char*>(password.data()), password.size(), blob.data(),
                        key.data());
  sodium_memzero(key.data(), key.size());
  // The encoded length counts a terminating NUL: 46 bytes give 64 characters plus 1, and the
  // resize below drops the 1.
  std::string text(sodium_base64_ENCODED_LEN(blob.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(text.data(), text.size(), blob.data(), blob.size(), sodium_base64_VARIANT_ORIGINAL);
  text.resize(text.size() - 1);  // the terminator
  config.password_dpapi = std::move(text);
  return {};
}

AgentResult<std::string> unprotect_password(const AgentConfig& config) {
  return unprotect_password(config, machine_key_path());
}

AgentResult<std::string> unprotect_password(const AgentConfig& config, const fs::path& key_path) {
  const auto& text = config.password_dpapi;
  if (text.empty()) {
    return agent_fail(AgentError("no fixed password is configured; re-run `zelk-agent install --password ...`"));
  }
  if (sodium_init() < 0) return agent_fail(unprotect_error("libsodium could not start"));
  // The buffer is as long as the text, more than the three bytes per four characters that base64
  // yields.
  std::vector<unsigned char> blob(text.size());
  std::size_t len = 0;
  const char* end = nullptr;
  // Rejected: a length not a multiple of four (unpadded text), any character outside the standard
  // alphabet including spaces, since no ignore set is passed, and input left after where the
  // decoder stopped.
  if (text.size() % 4 != 0 ||
      sodium_base642bin(blob.data(), blob.size(), text.data(), text.size(), nullptr, &len, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    return agent_fail(AgentError("password_dpapi is not valid base64", "Invalid padding or symbol"));
  }
  blob.resize(len);
  auto machine = machine_key(key_path, false);
  if (!machine) return agent_fail(unprotect_error(machine.error().full()));
  // The key is read before this check, so a missing key is reported even for short data; the check
  // keeps the subtractions below from wrapping.
  if (blob.size() < crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES) {
    return agent_fail(unprotect_error("the data is too short to be a protected password"));
  }
  auto key = box_key(*machine);
  std::string plain(blob.size() - crypto_secretbox_NONCEBYTES - crypto_secretbox_MACBYTES, '\0');
  int rc = crypto_secretbox_open_easy(reinterpret_cast<unsigned char*>(plain.data()),
                                      blob.data() + crypto_secretbox_NONCEBYTES,
                                      blob.size() - crypto_secretbox_NONCEBYTES, blob.data(), key.data());
  sodium_memzero(key.data(), key.size());
  if (rc != 0) return agent_fail(unprotect_error("the data does not open with this machine's key"));
  // Invalid text is wiped before the error is returned.
  if (!valid_utf8(plain)) {
    sodium_memzero(plain.data(), plain.size());
    return agent_fail(AgentError("the stored password is not valid UTF-8", "invalid utf-8 sequence"));
  }
  return plain;
}

}  // namespace zelk::agent
