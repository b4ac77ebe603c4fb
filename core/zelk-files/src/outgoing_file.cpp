#include "zelk/files/outgoing_file.hpp"
#include "zelk/base/error.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>

#include "zelk/base/utf8.hpp"
#include "zelk/wire/wire.hpp"

namespace zelk::files {


net::FileOffer OutgoingFile::offer() const {
  return net::FileOffer{transfer_id, name, size, net::Bytes(sha256.begin(), sha256.end())};
}

std::expected<OutgoingFile, TransferError> open_outgoing_file(const std::filesystem::path& path) {
  // O_NONBLOCK: opening a FIFO must not hang the task.
  FileHandle file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!file) return std::unexpected(TransferError::io(last_os_error()));
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) return std::unexpected(TransferError::io(last_os_error()));
  if (S_ISDIR(st.st_mode)) return std::unexpected(TransferError::io(std::make_error_code(std::errc::is_a_directory)));
  if (!S_ISREG(st.st_mode)) return std::unexpected(TransferError::io_text("not a regular file"));
  auto digest = hash_open_file(file.get());
  if (!digest) return std::unexpected(TransferError::io(digest.error()));

  auto name = path.filename().string();
  if (name.empty() || name == "." || name == ".." || !is_utf8(name)) return std::unexpected(TransferError::no_name());

  OutgoingFile out;
  out.transfer_id = hex_string(std::span(digest->sha256).first(8));
  out.name = std::move(name);
  out.size = digest->size;
  out.sha256 = digest->sha256;
  out.file = std::move(file);
  return out;
}

std::size_t chunk_len(const OutgoingFile& file, std::uint64_t offset, std::size_t at_most) {
  if (offset >= file.size) return 0;
  const std::size_t limit = std::clamp<std::size_t>(at_most, 1, kBlockSize);
  return static_cast<std::size_t>(std::min<std::uint64_t>(file.size - offset, limit));
}

net::Bytes chunk_head(std::string_view transfer_id, std::uint64_t offset, std::size_t len) {
  using net::wire::WireType;
  // FileChunk {1: transfer_id, 2: offset, 3: data} inside FileMsg's field 3;
  // empty and zero fields are left out, as the message codec does.
  std::size_t inner = 0;
  if (!transfer_id.empty()) inner += net::wire::key_size(1) + net::wire::len_size(transfer_id.size());
  if (offset != 0) inner += net::wire::key_size(2) + net::wire::varint_size(offset);
  if (len != 0) inner += net::wire::key_size(3) + net::wire::len_size(len);
  net::Bytes head;
  head.reserve(16 + transfer_id.size());
  net::wire::Writer w(head);
  w.key(3, WireType::Len);
  w.varint(inner);
  if (!transfer_id.empty()) {
    w.key(1, WireType::Len);
    w.len_prefixed(std::span(reinterpret_cast<const std::uint8_t*>(transfer_id.data()), transfer_id.size()));
  }
  if (offset != 0) {
    w.key(2, WireType::Varint);
    w.varint(offset);
  }
  if (len != 0) {
    w.key(3, WireType::Len);
    w.varint(len);
  }
  return head;
}

std::expected<void, TransferError> read_chunk_into(const OutgoingFile& file, std::uint64_t offset,
                                                   std::span<std::uint8_t> out) {
  const std::size_t want = out.size();
  if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max()) - want) {
    return std::unexpected(TransferError::io(std::make_error_code(std::errc::file_too_large)));
  }
  std::size_t have = 0;
  while (have < want) {
    ssize_t n = ::pread(file.file.get(), out.data() + have, want - have, static_cast<off_t>(offset + have));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(TransferError::io(last_os_error()));
    if (n == 0) return std::unexpected(TransferError::io_text("file ended early (it changed while being sent)"));
    have += static_cast<std::size_t>(n);
  }
  return {};
}

std::expected<std::optional<net::FileChunk>, TransferError> read_chunk(const OutgoingFile& file, std::uint64_t offset) {
  const std::size_t want = chunk_len(file, offset);
  if (want == 0) return std::nullopt;
  net::FileChunk chunk{file.transfer_id, offset, net::Bytes(want)};
  if (auto read = read_chunk_into(file, offset, chunk.data); !read) return std::unexpected(std::move(read.error()));
  return chunk;
}

}  // namespace zelk::files
