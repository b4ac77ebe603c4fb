/*
 * Computes a file's size and SHA-256 by reading it in kBlockSize blocks with pread, and writes
 * digests as lowercase hex. hash_file opens the path itself, refuses anything but a regular file,
 * then hands the descriptor to hash_open_file. hash_open_file feeds each block to a RunningDigest
 * and takes the next read offset from the digest's running size.
 */
#include "zelk/files/file_digest.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "zelk/files/file_handle.hpp"
#include "zelk/files/running_digest.hpp"

namespace zelk::files {

std::string hex_string(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (auto b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0x0f]);
  }
  return out;
}

std::expected<FileDigest, std::error_code> hash_open_file(int fd) {
  auto block = std::make_unique_for_overwrite<std::uint8_t[]>(kBlockSize);
  RunningDigest running;
  for (;;) {
    // The offset is the count of bytes hashed so far, so a short read simply goes on from where it
    // stopped, and the descriptor's own offset is never moved.
    ssize_t n = ::pread(fd, block.get(), kBlockSize, static_cast<off_t>(running.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(std::error_code(errno, std::system_category()));
    if (n == 0) break;
    running.update(std::span(block.get(), static_cast<std::size_t>(n)));
  }
  FileDigest digest;
  digest.size = running.size();
  digest.sha256 = running.finish();
  return digest;
}

std::expected<FileDigest, std::error_code> hash_file(const std::filesystem::path& path) {
  // O_NONBLOCK: opening a FIFO must not hang; only regular files are hashed.
  FileHandle file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!file) return std::unexpected(std::error_code(errno, std::system_category()));
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) return std::unexpected(std::error_code(errno, std::system_category()));
  // A directory is reported as is_a_directory; any other non-regular file, such as a FIFO or a
  // device, is invalid_argument.
  if (S_ISDIR(st.st_mode)) return std::unexpected(std::make_error_code(std::errc::is_a_directory));
  if (!S_ISREG(st.st_mode)) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  return hash_open_file(file.get());
}

}  // namespace zelk::files
