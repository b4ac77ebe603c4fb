#pragma once
// What a relay leg sends first: on the first bidirectional stream it opens, a
// 4-byte little-endian length and a RelayHint-shaped protobuf body with the
// token (field 2, bytes) and the session key (field 3, string) from its hint.
//
// Threading: pure functions.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

namespace zelk::rendezvous {

// Admissions are a few dozen bytes; anything longer is refused unread.
inline constexpr std::uint32_t kMaxAdmissionLen = 1024;

struct RelayAdmission {
  std::vector<std::uint8_t> token;
  std::string session_key;
};

// Decodes the body (without the length prefix). Unknown fields, and the
// relay address field a client might copy from its hint, are skipped; for
// repeated fields the last one wins. The error is a display text.
std::expected<RelayAdmission, std::string> decode_relay_admission(std::span<const std::uint8_t> body);

}  // namespace zelk::rendezvous
