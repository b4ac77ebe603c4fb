#include "zelk/files/file_handle.hpp"

#include <unistd.h>

namespace zelk::files {

void FileHandle::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

}  // namespace zelk::files
