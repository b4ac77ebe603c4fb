/*
 * Formats and checks peer device keys. short_fingerprint turns at most eight leading key bytes
 * into lowercase hex. verify_device_signature checks the sizes, then the signature, and returns
 * the key as a PublicKey only when both pass.
 */
#include "trust/device_key.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "zelk/crypto/session.hpp"

namespace zelk::core {

std::string short_fingerprint(std::span<const std::uint8_t> key) {
  if (key.empty()) return "unknown";
  std::string out;
  // Example: a 3-byte key gives 6 hex digits, and a 32-byte key gives 16.
  for (std::size_t i = 0; i < std::min<std::size_t>(key.size(), 8); ++i) out += fmt::format("{:02x}", key[i]);
  return out;
}

std::optional<PublicKey> verify_device_signature(std::span<const std::uint8_t> key,
                                                 std::span<const std::uint8_t> signature,
                                                 std::span<const std::uint8_t> message) {
  // The size checks come first, so the copy below always fills the fixed PublicKey exactly.
  if (key.size() != 32 || signature.size() != 64) return std::nullopt;
  if (!crypto::verify_signature(key, message, signature)) return std::nullopt;
  PublicKey out;
  std::copy(key.begin(), key.end(), out.begin());
  return out;
}

}  // namespace zelk::core
