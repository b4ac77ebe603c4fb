#pragma once
// One file being sent: opened and hashed once, then read chunk by chunk.
//
// The transfer id is the hex text of the digest's first 8 bytes, so sending
// the same content twice gives the same id.
//
// Threading: one task owns an OutgoingFile; its calls do blocking file I/O.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "zelk/files/file_digest.hpp"
#include "zelk/files/file_handle.hpp"
#include "zelk/files/transfer_error.hpp"
#include "zelk/wire/session_msg.hpp"

namespace zelk::files {

struct OutgoingFile {
  std::string transfer_id;
  std::string name;  // the local path's last component
  std::uint64_t size = 0;
  Sha256 sha256{};
  FileHandle file;

  net::FileOffer offer() const;
};

// Opens the file and hashes it through the same handle, so the digest
// describes the file that is then sent even if the path is replaced meanwhile.
// Io when it cannot be opened or read; NoName when the path has no last
// component that is UTF-8 text.
std::expected<OutgoingFile, TransferError> open_outgoing_file(const std::filesystem::path& path);

// The chunk at `offset`: min(size - offset, kBlockSize) bytes. Nothing at or
// past the end. A read failure, or a file that ends early (it shrank), is an
// Io error, so that a damaged send is never reported as complete.
std::expected<std::optional<net::FileChunk>, TransferError> read_chunk(const OutgoingFile& file,
                                                                        std::uint64_t offset);

// The same without a FileChunk in between, for a sender that lays the frame
// out itself and reads the data straight into it: the chunk's length at
// `offset` (0 at or past the end; a sender on a slow link may ask for less
// than kBlockSize, never for more), the encoded FileMsg {FileChunk} up to its
// data, and the read into the data's place (exactly chunk_len bytes).
std::size_t chunk_len(const OutgoingFile& file, std::uint64_t offset, std::size_t at_most = kBlockSize);
net::Bytes chunk_head(std::string_view transfer_id, std::uint64_t offset, std::size_t len);
std::expected<void, TransferError> read_chunk_into(const OutgoingFile& file, std::uint64_t offset,
                                                   std::span<std::uint8_t> out);

}  // namespace zelk::files
