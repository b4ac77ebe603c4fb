#pragma once
// A folder in a place a user controls (the desktop application's data folder,
// its temp folder, the folder of a password file), as the elevated agent works
// in it: opened once without following a link at its last step, and every
// file in it read, created and removed through that one descriptor, so a
// symlink or a folder swapped in by its owner between two steps can never
// point a root write, chown or delete somewhere else.
//
// - Files are created fresh: O_CREAT|O_EXCL|O_NOFOLLOW, mode 0600 from the
//   start, written, given the folder's owner and their final mode through
//   the descriptor, then fsynced. A replaced regular file is kept as
//   "<name>.bak"; any other entry in the way is removed, never followed.
// - Only regular files are read (opened without following links and without
//   blocking, so a FIFO or a device is refused), up to a size cap.
// - A file is removed only while its name still holds the file that was
//   read (same device and inode); it is first moved aside under a private
//   name, so the check and the removal see the same entry.
// - Missing folders are created as the user who owns the nearest existing
//   parent, never as root.
//
// THREADING: one owner at a time; blocking file I/O on the caller's thread.

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "zelk/files/file_handle.hpp"

namespace zelk::agent {

// Which file a name held when it was read.
struct FileIdentity {
  dev_t dev = 0;
  ino_t ino = 0;
  bool operator==(const FileIdentity&) const = default;
};

class UserFolder {
 public:
  // Opens the folder `path`; ELOOP when its last step is a link.
  static std::error_code open(const std::filesystem::path& path, UserFolder& out);
  // As open, but creates the missing folders first, each owned by whoever
  // owns the nearest existing parent (mode 0700).
  static std::error_code open_or_create(const std::filesystem::path& path, UserFolder& out);

  UserFolder() = default;

  bool is_open() const { return static_cast<bool>(fd_); }
  const std::filesystem::path& path() const { return path_; }
  // The folder's owner as its descriptor says.
  uid_t owner() const { return uid_; }
  gid_t group() const { return gid_; }
  mode_t mode() const { return mode_; }

  // Writes `bytes` to a fresh file `name` owned by `uid`:`gid` (when this
  // process is root; otherwise it stays the caller's) with `mode`.
  std::error_code write_fresh(std::string_view name, std::string_view bytes, bool keep_backup, uid_t uid, gid_t gid,
                              mode_t mode) const;
  // The same, owned by the folder's owner, mode 0600.
  std::error_code write_fresh(std::string_view name, std::string_view bytes, bool keep_backup) const {
    return write_fresh(name, bytes, keep_backup, uid_, gid_, 0600);
  }

  // Reads the regular file `name` whole; EFBIG past `max_bytes`, EINVAL when
  // the entry is not a regular file, ELOOP when it is a link.
  std::error_code read_regular(std::string_view name, std::string& out, FileIdentity& id,
                               std::size_t max_bytes) const;

  // Removes `name` if it still holds the file `id`; ESTALE (and the entry left
  // as it was) when something else has taken the name.
  std::error_code remove_if_same(std::string_view name, FileIdentity id) const;

 private:
  UserFolder(files::FileHandle fd, std::filesystem::path path, const struct stat& st);

  files::FileHandle fd_;
  std::filesystem::path path_;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
  mode_t mode_ = 0;
};

// The error's text, in this file's own words for the refusals above (a
// file that is not a regular one, a name that no longer holds the file read).
std::string user_folder_error_text(std::error_code ec);

}  // namespace zelk::agent
