#pragma once
// The file-transfer error: why sending or receiving one file failed, with the
// text that is shown to the user and sent to the peer.
//
// Threading: plain value.

#include <cstdint>
#include <string>
#include <system_error>

namespace zelk::files {

struct TransferError {
  enum class Kind { Io, NoName, WrongTransfer, OffsetPastEnd, DigestMismatch, Incomplete };

  Kind kind;
  std::string text;      // Io: the I/O error's text
  std::string expected;  // WrongTransfer: the transfer's id
  std::string got;       // WrongTransfer: the chunk's id
  std::uint64_t offset = 0;  // OffsetPastEnd
  std::uint64_t size = 0;    // OffsetPastEnd, Incomplete: the declared size
  std::uint64_t have = 0;    // Incomplete: bytes received

  static TransferError io(std::error_code ec) { return io_text(ec.message()); }
  static TransferError io_text(std::string text) { return {Kind::Io, std::move(text), {}, {}, 0, 0, 0}; }
  static TransferError no_name() { return {Kind::NoName, {}, {}, {}, 0, 0, 0}; }
  static TransferError wrong_transfer(std::string expected, std::string got) {
    return {Kind::WrongTransfer, {}, std::move(expected), std::move(got), 0, 0, 0};
  }
  static TransferError offset_past_end(std::uint64_t offset, std::uint64_t size) {
    return {Kind::OffsetPastEnd, {}, {}, {}, offset, size, 0};
  }
  static TransferError digest_mismatch() { return {Kind::DigestMismatch, {}, {}, {}, 0, 0, 0}; }
  static TransferError incomplete(std::uint64_t have, std::uint64_t size) {
    return {Kind::Incomplete, {}, {}, {}, 0, size, have};
  }

  std::string message() const;
  // Variant name with its payload: `OffsetPastEnd { offset: 900, size: 1000 }`.
  std::string debug() const;
};

}  // namespace zelk::files
