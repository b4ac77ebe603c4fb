#include "zelk/files/transfer_error.hpp"

#include <fmt/format.h>

namespace zelk::files {

std::string TransferError::message() const {
  switch (kind) {
    case Kind::Io: return "i/o error: " + text;
    case Kind::NoName: return "offer had no file name";
    case Kind::WrongTransfer: return fmt::format("chunk transfer_id {} does not match {}", got, expected);
    case Kind::OffsetPastEnd: return fmt::format("chunk offset {} is beyond declared size {}", offset, size);
    case Kind::DigestMismatch: return "sha256 mismatch: transfer is corrupt or incomplete";
    case Kind::Incomplete: return fmt::format("transfer incomplete: have {} of {} bytes", have, size);
  }
  return {};
}

std::string TransferError::debug() const {
  switch (kind) {
    case Kind::Io: return fmt::format("Io({:?})", text);
    case Kind::NoName: return "NoName";
    case Kind::WrongTransfer: return fmt::format("WrongTransfer {{ expected: {:?}, got: {:?} }}", expected, got);
    case Kind::OffsetPastEnd: return fmt::format("OffsetPastEnd {{ offset: {}, size: {} }}", offset, size);
    case Kind::DigestMismatch: return "DigestMismatch";
    case Kind::Incomplete: return fmt::format("Incomplete {{ have: {}, size: {} }}", have, size);
  }
  return {};
}

}  // namespace zelk::files
