/*
 * Flushes the directory that holds a path, or the current directory for a bare name, so a rename
 * into it lasts.
 */
#include "directory_sync.hpp"

#include <fcntl.h>
#include <unistd.h>

namespace zelk::agent {

bool sync_parent_directory(const std::filesystem::path& path) {
  auto dir = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = ::fsync(fd) == 0;
  ::close(fd);
  return ok;
}

}  // namespace zelk::agent
