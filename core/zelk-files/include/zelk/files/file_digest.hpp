#pragma once
// Hashing whole files for transfers: the SHA-256 digest and size of a file,
// and the hex text that makes a transfer id of a digest.
//
// Threading: pure functions doing blocking file I/O on the calling thread;
// hashing a large file belongs on the blocking pool, not an engine worker.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <system_error>

namespace zelk::files {

// The hashing block and the largest chunk of a transfer.
inline constexpr std::size_t kBlockSize = 262'144;

using Sha256 = std::array<std::uint8_t, 32>;

struct FileDigest {
  std::uint64_t size = 0;
  Sha256 sha256{};
  bool operator==(const FileDigest&) const = default;
};

// Two lowercase hex digits a byte, in order.
std::string hex_string(std::span<const std::uint8_t> bytes);

std::expected<FileDigest, std::error_code> hash_file(const std::filesystem::path& path);

// Hashes an open file from its start to its end (reads by position, so the
// file's offset is left alone).
std::expected<FileDigest, std::error_code> hash_open_file(int fd);

}  // namespace zelk::files
