#include "zelk/files/incoming_transfer.hpp"
#include "zelk/base/error.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <limits>

#include "zelk/base/utf8.hpp"
#include "zelk/files/file_digest.hpp"
#include "zelk/files/running_digest.hpp"

namespace zelk::files {

namespace fs = std::filesystem;

namespace {

// How many numbered names to try before giving up on a crowded folder.
constexpr int kMaxNameAttempts = 10'000;



char ascii_upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

bool is_device_name(std::string_view name) {
  auto base = name.substr(0, name.find('.'));
  while (!base.empty() && base.back() == ' ') base.remove_suffix(1);
  std::string upper;
  for (char c : base) upper.push_back(ascii_upper(c));
  static constexpr std::array<std::string_view, 4> kPlain{"CON", "PRN", "AUX", "NUL"};
  if (std::find(kPlain.begin(), kPlain.end(), upper) != kPlain.end()) return true;
  return upper.size() == 4 && (upper.starts_with("COM") || upper.starts_with("LPT")) && upper[3] >= '1' &&
         upper[3] <= '9';
}

// The directional formatting characters (U+202A-U+202E, U+2066-U+2069) at
// the front of `s`: they reorder how a name is shown, so that
// "invoice<U+202E>txt.exe" reads as a harmless "invoiceexe.txt".
bool is_direction_mark(std::string_view s) {
  if (s.size() < 3 || static_cast<unsigned char>(s[0]) != 0xE2) return false;
  const auto b1 = static_cast<unsigned char>(s[1]);
  const auto b2 = static_cast<unsigned char>(s[2]);
  return (b1 == 0x80 && b2 >= 0xAA && b2 <= 0xAE) || (b1 == 0x81 && b2 >= 0xA6 && b2 <= 0xA9);
}

bool has_drive_prefix(std::string_view name) {
  return name.size() >= 2 && name[1] == ':' && ((name[0] >= 'a' && name[0] <= 'z') || (name[0] >= 'A' && name[0] <= 'Z'));
}

constexpr std::string_view kPartSuffix = ".part";

// The longest file name the folder's file system takes, in bytes.
std::size_t name_limit(const fs::path& dir) {
  const long n = ::pathconf(dir.c_str(), _PC_NAME_MAX);
  return n > 0 ? static_cast<std::size_t>(n) : 255;
}

// At most `max` bytes of the UTF-8 text `s`, never ending inside a character.
std::string_view utf8_prefix(std::string_view s, std::size_t max) {
  if (s.size() <= max) return s;
  while (max > 0 && (static_cast<unsigned char>(s[max]) & 0xC0) == 0x80) --max;
  return s.substr(0, max);
}

// "name.ext" -> "name (n).ext"; a leading dot is part of the name, not an
// extension. A name near the limit gives up the end of its stem to the number.
std::string numbered(std::string_view name, int n, std::size_t limit) {
  if (n == 0) return std::string(name);
  const std::string mark = " (" + std::to_string(n) + ")";
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || name.size() - dot + mark.size() >= limit) dot = name.size();
  const std::string_view ext = name.substr(dot);
  const std::string_view stem = utf8_prefix(name.substr(0, dot), limit - mark.size() - ext.size());
  return std::string(stem) + mark + std::string(ext);
}

// The name of the file the data goes to until it is whole: "<name>.part".
// When that is too long for the file system, the end of the name gives way
// to a digest of the whole name, so that the same name still finds its
// leftover and two long names that begin alike never share one.
std::string part_name(std::string_view name, std::size_t limit) {
  if (name.size() + kPartSuffix.size() <= limit) return std::string(name) + std::string(kPartSuffix);
  RunningDigest digest;
  digest.update(std::span(reinterpret_cast<const std::uint8_t*>(name.data()), name.size()));
  const Sha256 sha = digest.finish();
  const std::string tag = "~" + hex_string(std::span(sha).first(8));
  const std::size_t room = limit > tag.size() + kPartSuffix.size() ? limit - tag.size() - kPartSuffix.size() : 0;
  return std::string(utf8_prefix(name, room)) + tag + std::string(kPartSuffix);
}

bool exists_no_follow(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

// Moves `from` to `to` unless `to` exists. EEXIST when it does.
int rename_no_replace(const fs::path& from, const fs::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return errno;
  // The file system cannot do it atomically: check, then rename.
  if (exists_no_follow(to)) return EEXIST;
  return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

}  // namespace

std::optional<std::string> clean_received_name(std::string_view offered) {
  if (offered.empty() || !is_utf8(offered)) return std::nullopt;
  for (std::size_t i = 0; i < offered.size(); ++i) {
    auto c = static_cast<unsigned char>(offered[i]);
    bool c1 = c == 0xC2 && i + 1 < offered.size() && static_cast<unsigned char>(offered[i + 1]) <= 0x9F;
    if (c < 0x20 || c == 0x7F || c1) return std::nullopt;  // C0, DEL and C1 (U+0080-U+009F)
    if (is_direction_mark(offered.substr(i))) return std::nullopt;
  }
  auto sep = offered.find_last_of("/\\");
  std::string_view name = sep == std::string_view::npos ? offered : offered.substr(sep + 1);
  // Every drive prefix: "C:D:x" without its first one is still drive-relative.
  while (has_drive_prefix(name)) name.remove_prefix(2);
  while (!name.empty() && (name.back() == '.' || name.back() == ' ')) name.remove_suffix(1);
  if (name.empty()) return std::nullopt;  // also "." and ".."
  if (is_device_name(name)) return "_" + std::string(name);
  return std::string(name);
}

std::expected<OpenedTransfer, TransferError> open_incoming_file(const fs::path& download_dir,
                                                                const net::FileOffer& offer) {
  auto name = clean_received_name(offer.name);
  if (!name) return std::unexpected(TransferError::no_name());
  std::error_code ec;
  fs::create_directories(download_dir, ec);
  if (ec) return std::unexpected(TransferError::io(ec));

  const std::size_t limit = name_limit(download_dir);
  for (int n = 0; n < kMaxNameAttempts; ++n) {
    const std::string final_name = numbered(*name, n, limit);
    auto final_path = download_dir / final_name;
    if (exists_no_follow(final_path)) continue;  // never replace a file that is already there
    auto temp_path = download_dir / part_name(final_name, limit);
    // O_NOFOLLOW: a planted symlink must not redirect the data.
    FileHandle file(::open(temp_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!file) return std::unexpected(TransferError::io(last_os_error()));
    if (::flock(file.get(), LOCK_EX | LOCK_NB) != 0) {
      if (errno == EWOULDBLOCK) continue;  // another transfer is writing this one
      return std::unexpected(TransferError::io(last_os_error()));
    }
    struct stat st {};
    if (::fstat(file.get(), &st) != 0) return std::unexpected(TransferError::io(last_os_error()));
    if (!S_ISREG(st.st_mode)) return std::unexpected(TransferError::io_text("partial file is not a regular file"));
    auto existing = static_cast<std::uint64_t>(st.st_size);
    auto resume = std::min(offer.size, existing);
    // Cuts a longer leftover; the chunks that follow overwrite the rest. Only
    // then: ext4 takes a truncation to 0 for a file being replaced and
    // flushes the whole file to disk when it is closed (a third of a second
    // per GiB spent waiting at the end of a transfer).
    if (existing > resume && ::ftruncate(file.get(), static_cast<off_t>(resume)) != 0) {
      return std::unexpected(TransferError::io(last_os_error()));
    }

    OpenedTransfer opened;
    opened.transfer.transfer_id = offer.transfer_id;
    opened.transfer.name = *name;
    opened.transfer.final_path = std::move(final_path);
    opened.transfer.temp_path = std::move(temp_path);
    opened.transfer.file = std::move(file);
    opened.transfer.size = offer.size;
    opened.transfer.sha256 = offer.sha256;
    opened.transfer.received = resume;
    opened.accept = net::FileAccept{offer.transfer_id, resume};
    return opened;
  }
  return std::unexpected(TransferError::io(std::make_error_code(std::errc::file_exists)));
}

namespace {

// Whether the chunk belongs to the transfer and fits its declared size.
std::expected<void, TransferError> check_chunk(const IncomingTransfer& transfer, const net::FileChunk& chunk) {
  if (chunk.transfer_id != transfer.transfer_id) {
    return std::unexpected(TransferError::wrong_transfer(transfer.transfer_id, chunk.transfer_id));
  }
  // offset + length may not wrap: compare against what is left instead.
  const std::uint64_t len = chunk.data.size();
  if (len > transfer.size || chunk.offset > transfer.size - len) {
    return std::unexpected(TransferError::offset_past_end(chunk.offset, transfer.size));
  }
  if (chunk.offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max()) - len) {
    return std::unexpected(TransferError::io(std::make_error_code(std::errc::file_too_large)));
  }
  return {};
}

}  // namespace

std::expected<void, TransferError> store_chunk(IncomingTransfer& transfer, const net::FileChunk& chunk) {
  if (auto fits = check_chunk(transfer, chunk); !fits) return fits;
  const std::uint64_t len = chunk.data.size();
  std::size_t done = 0;
  while (done < chunk.data.size()) {
    ssize_t n = ::pwrite(transfer.file.get(), chunk.data.data() + done, chunk.data.size() - done,
                         static_cast<off_t>(chunk.offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(TransferError::io(last_os_error()));
    if (n == 0) return std::unexpected(TransferError::io(std::make_error_code(std::errc::io_error)));
    done += static_cast<std::size_t>(n);
  }
  transfer.received = std::max(transfer.received, chunk.offset + len);
  return {};
}

bool extends_digest(IncomingTransfer& transfer, const net::FileChunk& chunk, std::uint64_t digest_end) {
  if (transfer.in_order && chunk.offset == digest_end) return true;
  transfer.in_order = false;
  return false;
}

std::expected<void, TransferError> write_chunk(IncomingTransfer& transfer, const net::FileChunk& chunk) {
  const bool hash = extends_digest(transfer, chunk, transfer.digest.size());
  if (auto stored = store_chunk(transfer, chunk); !stored) return stored;
  // The data is still in the cache: hashing it now saves reading the file again.
  if (hash) transfer.digest.update(chunk.data);
  return {};
}

std::expected<fs::path, TransferError> finish_receive(IncomingTransfer transfer) {
  if (transfer.received != transfer.size) {
    return std::unexpected(TransferError::incomplete(transfer.received, transfer.size));
  }
  std::expected<FileDigest, std::error_code> digest;
  if (transfer.in_order && transfer.digest.size() == transfer.size) {
    digest = FileDigest{transfer.size, transfer.digest.finish()};
  } else {
    digest = hash_open_file(transfer.file.get());
  }
  if (!digest) return std::unexpected(TransferError::io(digest.error()));
  if (digest->size != transfer.size ||
      !std::equal(digest->sha256.begin(), digest->sha256.end(), transfer.sha256.begin(), transfer.sha256.end())) {
    return std::unexpected(TransferError::digest_mismatch());
  }
  // The planned name may have been taken since the offer: take the next free one.
  const auto dir = transfer.final_path.parent_path();
  const std::size_t limit = name_limit(dir);
  for (int n = 0; n < kMaxNameAttempts; ++n) {
    auto target = dir / numbered(transfer.name, n, limit);
    int err = rename_no_replace(transfer.temp_path, target);
    if (err == 0) return target;
    if (err != EEXIST) return std::unexpected(TransferError::io(std::error_code(err, std::system_category())));
  }
  return std::unexpected(TransferError::io(std::make_error_code(std::errc::file_exists)));
}

}  // namespace zelk::files
