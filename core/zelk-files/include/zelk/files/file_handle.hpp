#pragma once
// An open file descriptor that closes itself: the open file of a transfer.
//
// Threading: one owner; not shared between threads without a lock.

#include <string_view>
#include <system_error>
#include <utility>

namespace zelk::files {

class FileHandle {
 public:
  FileHandle() = default;
  explicit FileHandle(int fd) : fd_(fd) {}
  FileHandle(FileHandle&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  FileHandle& operator=(FileHandle&& other) noexcept {
    if (this != &other) {
      close();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
  ~FileHandle() { close(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  void close();

 private:
  int fd_ = -1;
};

// Writes all of `bytes` to `fd`, going on after short writes and signals.
std::error_code write_all(int fd, std::string_view bytes);

}  // namespace zelk::files
