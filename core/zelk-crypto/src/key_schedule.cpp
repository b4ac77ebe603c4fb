// The key schedule: one key per direction from SPAKE2's shared key, and the
// key-confirmation values both sides compare.

#include <sodium.h>

#include <algorithm>

#include "primitives.hpp"
#include "zelk/crypto/session.hpp"

namespace zelk::crypto {

// Both sides compute the same two keys; is_host only orders them, so the host's send is the
// viewer's recv.
SessionKeys derive_session_keys(const Key& shared, bool is_host) {
  const Key host_to_viewer = hmac_sha256(shared, as_bytes(kHostToViewerLabel));
  const Key viewer_to_host = hmac_sha256(shared, as_bytes(kViewerToHostLabel));
  if (is_host) return SessionKeys{host_to_viewer, viewer_to_host};
  return SessionKeys{viewer_to_host, host_to_viewer};
}

// The MAC key is first then second, 64 bytes in all, so swapping the arguments gives the peer's
// value instead of this side's.
Key key_confirmation(const Key& first, const Key& second) {
  std::array<std::uint8_t, 64> mac_key;
  std::copy(first.begin(), first.end(), mac_key.begin());
  std::copy(second.begin(), second.end(), mac_key.begin() + 32);
  const Key value = hmac_sha256(mac_key, as_bytes(kConfirmationLabel));
  sodium_memzero(mac_key.data(), mac_key.size());
  return value;
}

// The size is checked first because crypto_verify_32 reads exactly 32 bytes from received.
bool confirmation_matches(const Key& expected, ByteView received) {
  return received.size() == expected.size() && crypto_verify_32(expected.data(), received.data()) == 0;
}

}  // namespace zelk::crypto
