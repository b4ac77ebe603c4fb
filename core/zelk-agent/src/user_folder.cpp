#include "user_folder.hpp"

#include <cerrno>
#include <cstdio>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

namespace zelk::agent {
namespace fs = std::filesystem;
namespace {

std::error_code last_error() { return {errno, std::generic_category()}; }

// "dir/" names the folder itself: without the slash, so that the last step
// is looked at as it is (a trailing slash would make the kernel follow a link).
fs::path without_trailing_slash(const fs::path& path) {
  fs::path p = path.lexically_normal();
  if (!p.has_filename() && p.has_relative_path()) p = p.parent_path();
  return p;
}

using Fd = files::FileHandle;

std::string private_name(std::string_view name) {
  unsigned char random[8] = {};
  if (::getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) {
    static unsigned counter = 0;
    random[0] = static_cast<unsigned char>(++counter);
    random[1] = static_cast<unsigned char>(::getpid());
  }
  std::string hex;
  for (auto b : random) hex += fmt::format("{:02x}", b);
  return fmt::format(".{}.{}.gone", name, hex);
}

}  // namespace

std::string user_folder_error_text(std::error_code ec) {
  if (ec == std::errc::invalid_argument) return "not a regular file";
  if (ec == std::errc::file_too_large) return "file too large";
  if (ec.value() == ESTALE && ec.category() == std::generic_category()) {
    return "the name no longer holds the file that was read";
  }
  return ec.message();
}

std::error_code UserFolder::open(const fs::path& path, UserFolder& out) {
  const fs::path p = without_trailing_slash(path);
  Fd fd(::open(p.empty() ? "." : p.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) {
    // A link there is named as such, not as "not a directory".
    struct stat st {};
    if (errno == ENOTDIR && ::lstat(p.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
      return std::make_error_code(std::errc::too_many_symbolic_link_levels);
    }
    return last_error();
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return last_error();
  out = UserFolder(std::move(fd), path, st);
  return {};
}

std::error_code UserFolder::open_or_create(const fs::path& path, UserFolder& out) {
  const fs::path p = without_trailing_slash(path);
  // Going up to the nearest folder that exists; what is below it is made.
  std::vector<fs::path> missing;
  fs::path existing = p;
  for (;;) {
    struct stat st {};
    if (::lstat(existing.empty() ? "." : existing.c_str(), &st) == 0) break;
    if (errno != ENOENT) return last_error();
    if (!existing.has_relative_path() || existing.filename().empty()) return last_error();
    missing.push_back(existing.filename());
    existing = existing.parent_path();
  }
  if (missing.empty()) return open(path, out);

  // The parent's own link, if any, is the user's choice of where the folder
  // lives; only the steps made here must not be links.
  Fd dir(::open(existing.empty() ? "." : existing.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return last_error();
  struct stat parent {};
  if (::fstat(dir.get(), &parent) != 0) return last_error();
  const uid_t uid = parent.st_uid;
  const gid_t gid = parent.st_gid;
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    const char* name = it->c_str();
    if (::mkdirat(dir.get(), name, 0700) != 0 && errno != EEXIST) return last_error();
    Fd next(::openat(dir.get(), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (next.get() < 0) {
      struct stat st {};
      if (errno == ENOTDIR && ::fstatat(dir.get(), name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
        return std::make_error_code(std::errc::too_many_symbolic_link_levels);
      }
      return last_error();
    }
    struct stat st {};
    if (::fstat(next.get(), &st) != 0) return last_error();
    // Made by us just now: it becomes the parent's owner's. One the owner
    // made meanwhile is theirs already.
    if (st.st_uid == ::geteuid() && (st.st_uid != uid || st.st_gid != gid)) {
      if (::fchown(next.get(), uid, gid) != 0) return last_error();
    } else if (st.st_uid != uid) {
      return std::make_error_code(std::errc::permission_denied);
    }
    dir = std::move(next);
  }
  struct stat st {};
  if (::fstat(dir.get(), &st) != 0) return last_error();
  out = UserFolder(std::move(dir), path, st);
  return {};
}

UserFolder::UserFolder(Fd fd, fs::path path, const struct stat& st)
    : fd_(std::move(fd)), path_(std::move(path)), uid_(st.st_uid), gid_(st.st_gid), mode_(st.st_mode) {}

std::error_code UserFolder::write_fresh(std::string_view name_view, std::string_view bytes, bool keep_backup, uid_t uid,
                                        gid_t gid, mode_t mode) const {
  const std::string name(name_view);
  struct stat st {};
  if (::fstatat(fd_.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    int rc = keep_backup && S_ISREG(st.st_mode) ? ::renameat(fd_.get(), name.c_str(), fd_.get(), (name + ".bak").c_str())
                                                : ::unlinkat(fd_.get(), name.c_str(), 0);
    if (rc != 0) return last_error();
  }
  // Whatever takes the name between the removal and here makes this fail.
  Fd file(::openat(fd_.get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (file.get() < 0) return last_error();
  struct stat made {};
  std::error_code ec;
  if (::fstat(file.get(), &made) != 0) return last_error();
  ec = files::write_all(file.get(), bytes);
  // Only root gives a file away; anyone else's stays their own.
  const bool give = ::geteuid() == 0 && (made.st_uid != uid || made.st_gid != gid);
  if (!ec && give && ::fchown(file.get(), uid, gid) != 0) ec = last_error();
  if (!ec && ::fchmod(file.get(), mode) != 0) ec = last_error();
  if (!ec && ::fsync(file.get()) != 0) ec = last_error();
  if (ec) {
    // A half-made file must not stay; only ours is removed.
    (void)remove_if_same(name, FileIdentity{made.st_dev, made.st_ino});
  }
  return ec;
}

std::error_code UserFolder::read_regular(std::string_view name_view, std::string& out, FileIdentity& id,
                                         std::size_t max_bytes) const {
  const std::string name(name_view);
  struct stat st {};
  if (::fstatat(fd_.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return last_error();
  if (S_ISLNK(st.st_mode)) return std::make_error_code(std::errc::too_many_symbolic_link_levels);
  // A device is never opened: opening one can already act.
  if (!S_ISREG(st.st_mode)) return std::make_error_code(std::errc::invalid_argument);
  Fd file(::openat(fd_.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (file.get() < 0) return last_error();
  if (::fstat(file.get(), &st) != 0) return last_error();
  if (!S_ISREG(st.st_mode)) return std::make_error_code(std::errc::invalid_argument);
  std::string text;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(file.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return last_error();
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
    if (text.size() > max_bytes) return std::make_error_code(std::errc::file_too_large);
  }
  out = std::move(text);
  id = FileIdentity{st.st_dev, st.st_ino};
  return {};
}

std::error_code UserFolder::remove_if_same(std::string_view name_view, FileIdentity id) const {
  const std::string name(name_view);
  // Moved aside first: what is checked is then what is removed, whatever
  // the folder's owner does to the name meanwhile.
  std::string aside;
  for (int attempt = 0;; ++attempt) {
    aside = private_name(name);
    if (::renameat2(fd_.get(), name.c_str(), fd_.get(), aside.c_str(), RENAME_NOREPLACE) == 0) break;
    if (errno != EEXIST || attempt == 3) return last_error();
  }
  struct stat st {};
  if (::fstatat(fd_.get(), aside.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
      FileIdentity{st.st_dev, st.st_ino} == id) {
    if (::unlinkat(fd_.get(), aside.c_str(), 0) != 0) return last_error();
    return {};
  }
  // Not ours: put it back as it was (unless the name was taken again).
  (void)::renameat2(fd_.get(), aside.c_str(), fd_.get(), name.c_str(), RENAME_NOREPLACE);
  return {ESTALE, std::generic_category()};
}

}  // namespace zelk::agent
