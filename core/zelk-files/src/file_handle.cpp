/*
 * Closes an owned descriptor at most once, and writes a whole buffer to a descriptor, retrying
 * after EINTR and going on after short writes.
 */
#include "zelk/files/file_handle.hpp"

#include <cerrno>

#include <unistd.h>

namespace zelk::files {

void FileHandle::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

std::error_code write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return {errno, std::system_category()};
    // A write that takes no bytes would loop forever, so it ends as an I/O error.
    if (n == 0) return std::make_error_code(std::errc::io_error);
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace zelk::files
