#pragma once
// Whom this device trusts, kept in trust.json in the identity directory: the
// devices that paired with this PC, the hosts this device paired with (their
// keys pinned) and the one active pairing code.
//
// The file is the only truth: every operation loads it afresh, so changes by
// other processes (the agent, its command line, another engine) are seen at
// once. Mutating operations load, change and save the whole file (written to
// trust.json.tmp, mode 0600, then renamed over) while holding both the
// store's mutex and an advisory lock on trust.json.lock, so that processes
// sharing the file do not lose each other's changes. The wait for that lock
// is bounded (Options::lock_wait): a process that holds it for good makes
// changes fail, never hang. A file that does not
// parse is moved aside as trust.json.corrupt-<unix seconds> before the first
// save over it. Reading operations take no lock and never write.
//
// Threading: every method may be called from any thread; each does
// synchronous file I/O on the calling thread.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "zelk/core/identity.hpp"

namespace zelk::core {

// The file as stored (trust_file.hpp).
struct FileV1;

struct TrustError {
  enum class Kind {
    Io,            // the file could not be read, locked or written; `text` is the I/O error's text
    NotADeviceKey  // `text` is the rejected key text, exactly as given
  };
  Kind kind;
  std::string text;
  std::error_code code;  // Io only

  static TrustError io(std::error_code ec) { return {Kind::Io, ec.message(), ec}; }
  static TrustError io_text(std::string text) {
    return {Kind::Io, std::move(text), std::make_error_code(std::errc::invalid_argument)};
  }
  static TrustError not_a_device_key(std::string_view text) { return {Kind::NotADeviceKey, std::string(text), {}}; }

  std::string message() const;
};

template <class T>
using TrustResult = std::expected<T, TrustError>;

struct PairedDevice {
  PublicKey key{};
  std::string name;
  std::uint64_t paired_at = 0;
  std::optional<std::uint64_t> last_seen;
  bool operator==(const PairedDevice&) const = default;
};

struct PinnedHost {
  std::string device_id;
  PublicKey key{};
  std::string name;
  std::uint64_t paired_at = 0;
  bool operator==(const PinnedHost&) const = default;
};

// The active pairing code as the application shows it.
struct ActivePairing {
  std::string code;  // eight decimal digits
  std::uint64_t expires_at = 0;
  std::uint32_t attempts_left = 0;
  bool operator==(const ActivePairing&) const = default;
};

// Seconds since the Unix epoch, fractions dropped; 0 before the epoch.
std::uint64_t unix_now();

// Drops control characters (U+0000-U+001F, U+007F-U+009F), keeps the first 64
// characters, trims Unicode white space at both ends; `fallback` when nothing
// is left. Bytes that are not UTF-8 count as U+FFFD. Every name a peer sends
// that reaches the user goes through it (paired devices, consent requests).
std::string sanitize_name(std::string_view name, std::string_view fallback);

// "12345678" -> "1234 5678"; any other code unchanged.
std::string format_pairing_code(std::string_view code);

// A pairing code from a source of uniform 32-bit values: a uniform number in
// 0..99,999,999 written as eight digits with leading zeros.
std::string draw_pairing_code(const std::function<std::uint32_t()>& random);

class TrustStore {
 public:
  static constexpr std::uint64_t kPairingLifetimeSecs = 300;
  static constexpr std::uint32_t kPairingAttempts = 3;

  struct Options {
    std::function<std::uint64_t()> clock = unix_now;  // Unix seconds
    std::function<std::uint32_t()> random;            // uniform 32-bit values; the OS source when empty
    // How long a change waits for trust.json.lock held by another process
    // before it fails with a time-out error (errc::timed_out).
    std::chrono::milliseconds lock_wait{std::chrono::seconds(5)};
  };

  // The store for `dir`/trust.json. Touches no file.
  explicit TrustStore(const std::filesystem::path& dir) : TrustStore(dir, Options{}) {}
  TrustStore(const std::filesystem::path& dir, Options options);

  const std::filesystem::path& path() const { return path_; }

  // The whole file; every problem (missing, unreadable, unparsable) gives the
  // empty store, and a file that does not parse is logged.
  FileV1 load_trust_file() const;
  // Writes the whole file: temporary sibling, then rename over trust.json.
  TrustResult<void> save_trust_file(const FileV1& file) const;

  TrustResult<PairedDevice> add_paired_device(const PublicKey& key, std::string_view name);
  std::optional<PairedDevice> find_paired_device(const PublicKey& key) const;
  std::vector<PairedDevice> list_paired_devices() const;
  TrustResult<void> touch_paired_device(const PublicKey& key);
  TrustResult<bool> remove_paired_device(const PublicKey& key);
  // remove_paired_device for a key given as text (64 hex digits, either case).
  TrustResult<bool> unpair_device(std::string_view key_text);

  TrustResult<PinnedHost> pin_host(std::string_view device_id, const PublicKey& key, std::string_view name);
  std::optional<PinnedHost> find_pinned_host(std::string_view device_id) const;
  std::vector<PinnedHost> list_pinned_hosts() const;
  TrustResult<bool> remove_pinned_host(std::string_view device_id);

  // Replaces any pairing code by a fresh one (3 attempts, 300 s).
  TrustResult<ActivePairing> begin_pairing();
  // The code while it is valid (before its expiry, attempts left); never writes.
  std::optional<ActivePairing> current_pairing() const;
  // Uses up one attempt of a valid code and returns it; drops a code that is
  // no longer valid.
  TrustResult<std::optional<std::string>> take_pairing_code();
  TrustResult<void> clear_pairing();

 private:
  struct Loaded;
  Loaded load() const;
  // Load, apply `change`, save; under the mutex and the file lock.
  template <class F>
  auto mutate(F&& change) -> TrustResult<decltype(change(std::declval<FileV1&>()))>;

  std::filesystem::path path_;
  Options options_;
  std::mutex mu_;
};

}  // namespace zelk::core
