/*
 * Keeps the paired devices, the pinned hosts and at most one pairing code in a JSON file,
 * trust.json, under the given directory, which several processes may share. Reads go through load,
 * which opens without blocking, accepts only a regular file of at most 16 MiB and sorts the
 * outcome into missing, unreadable, unparsable or parsed; every read-only query treats the last
 * three alike as an empty store. Every change goes through mutate: the in-process mutex, then an
 * exclusive flock on a sibling ".lock" file, a fresh load, the change, a size check, moving an
 * unparsable file aside, and a write through a temporary file renamed into place. The clock and
 * the random source come from Options and fall back to wall-clock seconds and libsodium.
 */
#include "zelk/core/trust_store.hpp"
#include "zelk/base/error.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <optional>
#include <thread>
#include <utility>

#include <fmt/format.h>
#include <sodium.h>

#include "zelk/base/log.hpp"
#include "zelk/base/utf8.hpp"
#include "trust/data_dir.hpp"
#include "zelk/files/file_handle.hpp"
#include "trust/trust_file.hpp"

namespace zelk::core {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "zelk_core::trust";
// Far beyond any real store; a bigger file is treated as damaged instead of being read into memory.
constexpr std::size_t kMaxFileBytes = 16 * 1024 * 1024;


using Fd = files::FileHandle;

std::uint32_t os_random() {
  // sodium_init runs on every draw; a repeated call after a successful one returns 1, so only a
  // negative result, a failed initialisation, aborts.
  if (sodium_init() < 0) std::abort();  // no random source: pairing codes would be guessable
  return randombytes_random();
}

// Takes the exclusive lock on `fd`, polling so that the wait ends after
// `limit`: nothing when it did not come in time, else 0 or the errno.
std::optional<int> lock_within(int fd, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  auto pause = std::chrono::milliseconds(1);
  bool told = false;
  for (;;) {
    // LOCK_NB keeps each attempt from blocking, so the deadline is checked between attempts rather
    // than left to the kernel.
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return 0;
    // An interrupted attempt is retried at once, without sleeping or counting toward the backoff.
    if (errno == EINTR) continue;
    // Any other failure goes back as its errno, which is nonzero, so callers can tell it from the
    // 0 of success.
    if (errno != EWOULDBLOCK) return errno;
    // std::exchange flips the flag on the first busy result only, so one wait logs at most one
    // debug line.
    if (!std::exchange(told, true)) log::debug(kTarget, "the trust store's lock is held elsewhere; waiting");
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return std::nullopt;
    // The sleep is clipped to the time left, so the last poll lands on the deadline instead of
    // overshooting it.
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
    // The backoff doubles and is capped at 50 ms: the pauses run 1, 2, 4, 8, 16, 32, 50, 50, ...
    // ms.
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
}

// ---- Names ----

constexpr std::size_t kMaxNameChars = 64;

// The code point that starts at `i`, moving `i` past it; a byte that does not
// start a valid UTF-8 sequence is U+FFFD and is passed alone.
char32_t next_code_point(std::string_view s, std::size_t& i) {
  const auto cp = decode_utf8(s, i);
  // A failed decode moves on by one byte only, so the bytes after it are tried again as starts of
  // their own; C0 AF gives two U+FFFD.
  if (!cp) {
    ++i;
    return 0xFFFD;
  }
  i += cp->length;
  return cp->value;
}

// C0 controls, DEL and the C1 range 0x80..0x9F; tab and newline count as controls, so they are
// dropped from inside a name rather than trimmed.
bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

// The Unicode White_Space property.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// ---- Records ----

std::optional<PairedDevice> parse_dev(const DevRec& d) {
  // A record whose key text parse_key_hex refuses yields nothing; listings skip it and lookups
  // report it as absent.
  auto key = parse_key_hex(d.pub_key);
  if (!key) return std::nullopt;
  return PairedDevice{*key, d.name, d.paired_at, d.last_seen};
}

std::optional<PinnedHost> parse_host(const HostRec& h) {
  auto key = parse_key_hex(h.pub_key);
  if (!key) return std::nullopt;
  return PinnedHost{h.device_id, *key, h.name, h.paired_at};
}

// Expiry is exclusive: at now == expires_at the code is already invalid, as it is once no attempts
// are left.
bool pairing_valid(const PairRec& p, std::uint64_t now) { return now < p.expires_at && p.attempts_left > 0; }

}  // namespace

std::string TrustError::message() const {
  switch (kind) {
    case Kind::Io: return text;
    case Kind::NotADeviceKey: return "not a device key: " + text;
  }
  // Reached only for a kind value outside the enumerators handled above.
  return text;
}

std::uint64_t unix_now() {
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  // A system clock set before 1970 gives a negative count, which is clamped to 0 instead of
  // wrapping around.
  return secs.count() < 0 ? 0 : static_cast<std::uint64_t>(secs.count());
}

std::string sanitize_name(std::string_view name, std::string_view fallback) {
  // Decoded only as far as needed: a name from a peer may be megabytes long.
  std::vector<char32_t> kept;
  // The scan stops after 64 kept characters, counted after controls are dropped but before
  // trimming; three leading spaces and 70 letters keep the spaces and 61 letters, and trimming
  // leaves 61.
  for (std::size_t i = 0; i < name.size() && kept.size() < kMaxNameChars;) {
    const char32_t c = next_code_point(name, i);
    if (!is_control(c)) kept.push_back(c);
  }
  // Trims Unicode white space from both ends; the reverse search stops at `first`, so a name that
  // is all white space gives first == last.
  auto first = std::find_if_not(kept.begin(), kept.end(), is_white_space);
  auto last = std::find_if_not(kept.rbegin(), std::make_reverse_iterator(first), is_white_space).base();
  if (first == last) return std::string(fallback);
  std::string out;
  for (auto it = first; it != last; ++it) append_utf8(out, *it);
  return out;
}

std::string format_pairing_code(std::string_view code) {
  // Only split between characters: a hand-edited code could hold a multi-byte one.
  if (code.size() != 8 || (static_cast<unsigned char>(code[4]) & 0xC0) == 0x80) return std::string(code);
  return fmt::format("{} {}", code.substr(0, 4), code.substr(4));
}

std::string draw_pairing_code(const std::function<std::uint32_t()>& random) {
  // Lemire's multiply-and-reject: each number 0..99,999,999 is hit by exactly 32 accepted draws.
  constexpr std::uint64_t kRange = 100'000'000;
  // 3,200,000,000 is the bound on the low 32 bits of random() * 10^8; the high 32 bits are the
  // result. For 43: 4,300,000,000 has high part 1 and low part 5,032,704, which is accepted,
  // giving "00000001".
  constexpr std::uint64_t kAcceptBelow = kRange * 32;
  for (;;) {
    std::uint64_t product = static_cast<std::uint64_t>(random()) * kRange;
    // The high part is at most 99,999,999, so {:08} always gives exactly eight digits,
    // zero-padded.
    if ((product & 0xFFFF'FFFFu) < kAcceptBelow) return fmt::format("{:08}", product >> 32);
  }
}

// ---- The store ----

struct TrustStore::Loaded {
  // Missing and Unparsable both leave `file` empty; only Unreadable stops mutate from saving.
  enum class State { Missing, Unreadable, Unparsable, Parsed };
  State state = State::Missing;
  // Set only together with State::Unreadable.
  std::optional<TrustError> error;  // Unreadable
  // Filled only when the state is Parsed; otherwise it stays a default FileV1.
  FileV1 file;

  static Loaded unreadable(TrustError error) { return {State::Unreadable, std::move(error), {}}; }
};

TrustStore::TrustStore(const fs::path& dir, Options options) : path_(dir / "trust.json"), options_(std::move(options)) {
  // Empty callables are replaced here, so every later call can invoke the clock and the random
  // source without a check.
  if (!options_.clock) options_.clock = unix_now;
  if (!options_.random) options_.random = os_random;
}

TrustStore::Loaded TrustStore::load() const {
  Loaded out;
  // O_NONBLOCK: a FIFO or a device put in the file's place must not hang the
  // engine; only a regular file is read.
  Fd fd(::open(path_.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) {
    // A missing file, or a path component that is not a directory, counts as Missing: an empty
    // store with no error. Any other open failure is Unreadable.
    if (errno != ENOENT && errno != ENOTDIR) out = Loaded::unreadable(TrustError::io(last_os_error()));
    return out;
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Loaded::unreadable(TrustError::io(last_os_error()));
  // A directory in the file's place is reported with EISDIR; anything else that is not a regular
  // file, such as a FIFO, gets a plain text error.
  if (S_ISDIR(st.st_mode)) return Loaded::unreadable(TrustError::io(std::make_error_code(std::errc::is_a_directory)));
  if (!S_ISREG(st.st_mode)) return Loaded::unreadable(TrustError::io_text("not a regular file"));
  std::string text;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Loaded::unreadable(TrustError::io(last_os_error()));
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
    // Reading stops as soon as the text passes the limit, so at most one buffer beyond 16 MiB is
    // ever held.
    if (text.size() > kMaxFileBytes) break;
  }
  // An oversized text is never parsed; it becomes a TooLarge error and takes the Unparsable path
  // below.
  auto parsed = text.size() > kMaxFileBytes
                    ? std::expected<FileV1, TrustFileError>(
                          std::unexpect, TrustFileError{TrustFileError::Kind::TooLarge,
                                                        "file larger than 16 MiB at line 1 column 0"})
                    : parse_trust_file(text);
  if (!parsed) {
    // Logged on each load that meets the damaged file; the file itself stays as it is until a
    // change moves it aside.
    log::warn(kTarget, "trust store unreadable; trusting nothing",
              {log::kv("path", path_.string()), log::kv("error", parsed.error().message())});
    out.state = Loaded::State::Unparsable;
    return out;
  }
  out.state = Loaded::State::Parsed;
  out.file = std::move(*parsed);
  return out;
}

// Drops the state and the error, so a missing, unreadable or damaged store all read as empty.
FileV1 TrustStore::load_trust_file() const { return load().file; }

namespace {

// The file's bytes, refused when the reader would not take them back: a
// store saved beyond the read limit would come back as "trusting nothing".
TrustResult<std::string> encode_readable(const FileV1& file) {
  auto bytes = encode_trust_file(file);
  if (!bytes) return std::unexpected(TrustError::io_text(bytes.error().message()));
  // The same limit load applies, so anything saved can be read back.
  if (bytes->size() > kMaxFileBytes) {
    return std::unexpected(TrustError::io_text(
        fmt::format("the trust store would grow to {} bytes, beyond the 16 MiB it can read back; nothing was changed",
                    bytes->size())));
  }
  return std::move(*bytes);
}

// Temporary sibling, then rename over `path`.
TrustResult<void> write_trust_bytes(const fs::path& path, std::string_view bytes) {
  // The directories are created before the temporary file can be opened inside them.
  if (auto ec = create_private_directories(path.parent_path())) return std::unexpected(TrustError::io(ec));
  auto tmp = path;
  // trust.json becomes trust.json.tmp, a sibling on the same filesystem, so the rename below can
  // replace the file in one step.
  tmp.replace_extension("json.tmp");
  {
    // O_NOFOLLOW: a planted symlink must not redirect the write.
    Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd) return std::unexpected(TrustError::io(last_os_error()));
    // O_CREAT's mode applies only to a new file and is reduced by the umask, so the mode is set
    // again explicitly.
    if (::fchmod(fd.get(), 0600) != 0) return std::unexpected(TrustError::io(last_os_error()));
    if (auto ec = files::write_all(fd.get(), bytes)) return std::unexpected(TrustError::io(ec));
    // The data is flushed before the rename, so the name never points at content that is not yet
    // on disk.
    if (::fsync(fd.get()) != 0) return std::unexpected(TrustError::io(last_os_error()));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) return std::unexpected(TrustError::io(last_os_error()));
  // The directory is synced to persist the rename; whether that sync works does not change the
  // result.
  Fd dir(::open(path.parent_path().empty() ? "." : path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir) ::fsync(dir.get());
  return {};
}

}  // namespace

TrustResult<void> TrustStore::save_trust_file(const FileV1& file) const {
  auto bytes = encode_readable(file);
  if (!bytes) return std::unexpected(bytes.error());
  return write_trust_bytes(path_, *bytes);
}

template <class F>
auto TrustStore::mutate(F&& change) -> TrustResult<decltype(change(std::declval<FileV1&>()))> {
  // The mutex orders threads that share this object; the flock below orders separate TrustStore
  // objects and processes.
  std::lock_guard guard(mu_);
  // The directory must exist before the lock file can be created in it.
  if (auto ec = create_private_directories(path_.parent_path())) return std::unexpected(TrustError::io(ec));

  // Other processes (the agent, its command line) change the same file.
  auto lock_path = path_;
  lock_path += ".lock";
  Fd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!lock) return std::unexpected(TrustError::io(last_os_error()));
  // No value means the wait timed out; a nonzero value is the errno of a failed flock. The lock is
  // released when `lock` closes on return.
  if (auto locked = lock_within(lock.get(), options_.lock_wait); !locked) {
    return std::unexpected(TrustError{TrustError::Kind::Io,
                                      fmt::format("timed out waiting for the lock on {}", lock_path.string()),
                                      std::make_error_code(std::errc::timed_out)});
  } else if (locked.value() != 0) {
    return std::unexpected(TrustError::io({locked.value(), std::system_category()}));
  }

  // Reloading under the lock makes the change apply to the latest content, so concurrent writers
  // lose no updates.
  auto loaded = load();
  // Saving over a file we could not read would throw its content away.
  if (loaded.state == Loaded::State::Unreadable) return std::unexpected(std::move(*loaded.error));

  // Runs even when the file was missing or damaged, on an empty FileV1.
  auto result = change(loaded.file);
  // Always saved as version 1; a file read with version 7 and an unknown field is rewritten as
  // version 1 without that field.
  loaded.file.version = 1;
  // Checked before anything on disk moves.
  auto bytes = encode_readable(loaded.file);
  if (!bytes) return std::unexpected(bytes.error());

  if (loaded.state == Loaded::State::Unparsable) {
    auto base = path_.string() + ".corrupt-" + std::to_string(options_.clock());
    auto aside = base;
    std::error_code ec;
    // Adds .1, .2, ... until the name is free; symlink_status makes even a dangling symlink count
    // as taken.
    for (int n = 1; fs::exists(fs::symlink_status(aside, ec)); ++n) aside = base + "." + std::to_string(n);
    if (::rename(path_.c_str(), aside.c_str()) != 0) return std::unexpected(TrustError::io(last_os_error()));
    log::warn(kTarget, "moved unreadable trust store aside", {log::kv("path", path_.string()), log::kv("to", aside)});
  }
  if (auto saved = write_trust_bytes(path_, *bytes); !saved) return std::unexpected(saved.error());
  // The change's result is returned only after the write succeeded.
  return result;
}

TrustResult<PairedDevice> TrustStore::add_paired_device(const PublicKey& key, std::string_view name) {
  // The name is sanitised with "Device" as fallback, paired_at comes from the clock, and last_seen
  // starts empty.
  DevRec rec{key_hex(key), sanitize_name(name, "Device"), options_.clock(), std::nullopt};
  auto done = mutate([&](FileV1& f) {
    // Every record with the same key text is removed first, so the re-added device ends up as the
    // last entry.
    std::erase_if(f.paired_devices, [&](const DevRec& d) { return d.pub_key == rec.pub_key; });
    f.paired_devices.push_back(rec);
    f.pairing.reset();  // a successful pairing ends the code
    return 0;
  });
  if (!done) return std::unexpected(done.error());
  // Built from the record just written, not read back from the file.
  return PairedDevice{key, rec.name, rec.paired_at, std::nullopt};
}

std::optional<PairedDevice> TrustStore::find_paired_device(const PublicKey& key) const {
  auto hex = key_hex(key);
  // Reads without the lock; only a record whose key text equals key_hex(key) exactly is matched.
  auto file = load_trust_file();
  auto it = std::find_if(file.paired_devices.begin(), file.paired_devices.end(),
                         [&](const DevRec& d) { return d.pub_key == hex; });
  if (it == file.paired_devices.end()) return std::nullopt;
  return parse_dev(*it);
}

std::vector<PairedDevice> TrustStore::list_paired_devices() const {
  std::vector<PairedDevice> out;
  for (const auto& d : load_trust_file().paired_devices) {
    // Records whose key text does not parse are skipped without a warning.
    if (auto parsed = parse_dev(d)) out.push_back(std::move(*parsed));
  }
  return out;
}

TrustResult<void> TrustStore::touch_paired_device(const PublicKey& key) {
  auto hex = key_hex(key);
  auto now = options_.clock();
  auto done = mutate([&](FileV1& f) {
    auto it = std::find_if(f.paired_devices.begin(), f.paired_devices.end(),
                           [&](const DevRec& d) { return d.pub_key == hex; });
    // Only the first matching record gets the timestamp; when none matches, the file is still
    // rewritten.
    if (it != f.paired_devices.end()) it->last_seen = now;
    // The value is unused; mutate's result type comes from the change's return type.
    return 0;
  });
  if (!done) return std::unexpected(done.error());
  return {};
}

TrustResult<bool> TrustStore::remove_paired_device(const PublicKey& key) {
  auto hex = key_hex(key);
  return mutate([&](FileV1& f) {
    // erase_if returns the count removed, so the result is true if at least one record went; the
    // file is rewritten either way.
    return std::erase_if(f.paired_devices, [&](const DevRec& d) { return d.pub_key == hex; }) > 0;
  });
}

TrustResult<bool> TrustStore::unpair_device(std::string_view key_text) {
  auto key = parse_key_hex(key_text);
  // Refused text returns before mutate runs, so the file is neither created nor rewritten.
  if (!key) return std::unexpected(TrustError::not_a_device_key(key_text));
  // Removal compares key_hex of the parsed key, so text in either case matches only records stored
  // in key_hex's form.
  return remove_paired_device(*key);
}

TrustResult<PinnedHost> TrustStore::pin_host(std::string_view device_id, const PublicKey& key, std::string_view name) {
  // Hosts are keyed by device_id, and "My PC" stands in for an empty name; the pairing code is
  // left as it is.
  HostRec rec{std::string(device_id), key_hex(key), sanitize_name(name, "My PC"), options_.clock()};
  auto done = mutate([&](FileV1& f) {
    std::erase_if(f.pinned_hosts, [&](const HostRec& h) { return h.device_id == rec.device_id; });
    f.pinned_hosts.push_back(rec);
    return 0;
  });
  if (!done) return std::unexpected(done.error());
  return PinnedHost{rec.device_id, key, rec.name, rec.paired_at};
}

std::optional<PinnedHost> TrustStore::find_pinned_host(std::string_view device_id) const {
  auto file = load_trust_file();
  auto it = std::find_if(file.pinned_hosts.begin(), file.pinned_hosts.end(),
                         [&](const HostRec& h) { return h.device_id == device_id; });
  if (it == file.pinned_hosts.end()) return std::nullopt;
  return parse_host(*it);
}

std::vector<PinnedHost> TrustStore::list_pinned_hosts() const {
  std::vector<PinnedHost> out;
  for (const auto& h : load_trust_file().pinned_hosts) {
    if (auto parsed = parse_host(h)) out.push_back(std::move(*parsed));
  }
  return out;
}

TrustResult<bool> TrustStore::remove_pinned_host(std::string_view device_id) {
  return mutate([&](FileV1& f) {
    return std::erase_if(f.pinned_hosts, [&](const HostRec& h) { return h.device_id == device_id; }) > 0;
  });
}

TrustResult<ActivePairing> TrustStore::begin_pairing() {
  // The code is drawn before the lock is taken; the expiry counts kPairingLifetimeSecs from the
  // current clock value.
  PairRec rec{draw_pairing_code(options_.random), options_.clock() + kPairingLifetimeSecs, kPairingAttempts};
  auto done = mutate([&](FileV1& f) {
    // Replaces any earlier code, along with its remaining attempts.
    f.pairing = rec;
    return 0;
  });
  if (!done) return std::unexpected(done.error());
  return ActivePairing{rec.code, rec.expires_at, rec.attempts_left};
}

std::optional<ActivePairing> TrustStore::current_pairing() const {
  auto file = load_trust_file();
  auto now = options_.clock();
  // Read-only: an expired code stays on disk until some change goes through mutate.
  if (!file.pairing || !pairing_valid(*file.pairing, now)) return std::nullopt;
  return ActivePairing{file.pairing->code, file.pairing->expires_at, file.pairing->attempts_left};
}

TrustResult<std::optional<std::string>> TrustStore::take_pairing_code() {
  // `now` is read before mutate, so time spent waiting on the lock does not count against the
  // code.
  auto now = options_.clock();
  return mutate([&](FileV1& f) -> std::optional<std::string> {
    if (!f.pairing) return std::nullopt;
    if (!pairing_valid(*f.pairing, now)) {
      // An expired or spent code is removed while the lock is held, and nothing is returned.
      f.pairing.reset();
      return std::nullopt;
    }
    auto code = f.pairing->code;
    // Each take uses one attempt; with 3 attempts the third take still returns the code and then
    // removes it.
    if (--f.pairing->attempts_left == 0) f.pairing.reset();
    return code;
  });
}

TrustResult<void> TrustStore::clear_pairing() {
  // Like any change, this creates the directories and the file when they do not exist yet.
  auto done = mutate([](FileV1& f) {
    f.pairing.reset();
    return 0;
  });
  if (!done) return std::unexpected(done.error());
  return {};
}

}  // namespace zelk::core
