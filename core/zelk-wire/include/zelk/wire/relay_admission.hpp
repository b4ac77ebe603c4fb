#pragma once
// What a relay leg sends first: on the first bidirectional stream it opens, a
// 4-byte little-endian length and a RelayHint-shaped body with the token
// (field 2, bytes) and the session key (field 3, string) from its hint; the
// relay address (field 1) is left out. The engine encodes it, the relay
// server decodes it.
//
// Threading: pure functions.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "zelk/wire/decode_error.hpp"
#include "zelk/wire/rendezvous_msg.hpp"
#include "zelk/wire/wire.hpp"

namespace zelk::net {

// Admissions are a few dozen bytes; anything longer is refused unread.
inline constexpr std::uint32_t kMaxAdmissionLen = 1024;

struct RelayAdmission {
  std::vector<std::uint8_t> token;
  std::string session_key;
};

// The length prefix and the body, ready for one write.
Bytes encode_relay_admission(const RelayHint& hint);

// Decodes the body (without the length prefix). Unknown fields, and the
// relay address field a client might copy from its hint, are skipped; for
// repeated fields the last one wins.
DecodeResult<RelayAdmission> decode_relay_admission(std::span<const std::uint8_t> body);

}  // namespace zelk::net
