#pragma once
// Why a protobuf message could not be decoded, and where.
//
// The decoder reports one failure kind with its description and, on the way
// out, each enclosing message adds the (message, field) pair it was decoding,
// so the innermost pair comes first:
//   Endpoint.ip: ConnectResponse.peer_endpoint: RendezvousMsg.body: <description>
//
// Threading: plain values.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace zelk::net {

struct DecodeError {
  enum class Kind {
    KeyTooLarge,        // a field key above 32 bits
    WireTypeTooLarge,   // wire type 6 or 7
    FieldNumberZero,    // key with field number 0
    WireTypeMismatch,   // a known field arrived with another wire type
    Truncated,          // a length, fixed-size value or group runs past the end of the input
    RecordOverrun,      // a field runs past its enclosing record's declared length
    InvalidVarint,      // more than 10 bytes, above 64 bits, or cut off by the end of the input
    InvalidUtf8,        // a string field that is not UTF-8
    UnexpectedEndGroup, // a group end without its start (or for another field)
    RecursionLimit,     // nesting budget used up
  };

  // One enclosing (message, field) pair; both names are schema literals.
  struct Context {
    std::string_view message;
    std::string_view field;
    bool operator==(const Context&) const = default;
  };

  Kind kind;
  std::string description;
  std::vector<Context> context;  // innermost first

  static constexpr std::string_view prefix = "failed to decode protobuf message: ";

  static DecodeError key_too_large(std::uint64_t key);
  static DecodeError wire_type_too_large(unsigned wire_type);
  static DecodeError field_number_zero();
  static DecodeError wire_type_mismatch(unsigned got, unsigned expected);
  static DecodeError truncated();
  static DecodeError record_overrun();
  static DecodeError invalid_varint();
  static DecodeError invalid_utf8();
  static DecodeError unexpected_end_group();
  static DecodeError recursion_limit();

  // Adds the pair of the message that encloses the failure (called on the way out).
  DecodeError&& within(std::string_view message, std::string_view field) &&;

  // prefix, each pair as "Message.field: ", then the description.
  std::string message() const;
};

template <class T>
using DecodeResult = std::expected<T, DecodeError>;

}  // namespace zelk::net
