#pragma once
// Small checks and texts of device keys shared by the host and viewer sides.
//
// THREADING: pure functions; safe from any thread.

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "zelk/core/identity.hpp"

namespace zelk::core {

// Lowercase hex of the first min(length, 8) bytes; "unknown" for an empty key.
std::string short_fingerprint(std::span<const std::uint8_t> key);

// The key when it is 32 bytes, the signature 64 bytes and a valid Ed25519
// signature of `message` under the key; nothing otherwise.
std::optional<PublicKey> verify_device_signature(std::span<const std::uint8_t> key,
                                                 std::span<const std::uint8_t> signature,
                                                 std::span<const std::uint8_t> message);

}  // namespace zelk::core
