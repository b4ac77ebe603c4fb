// Ed25519 (RFC 8032) signing and verification.

#include <sodium.h>

#include "primitives.hpp"
#include "zelk/crypto/session.hpp"

namespace zelk::crypto {

Signature sign(const SecretKey& secret_key, ByteView message) {
  ready();
  Signature sig;
  crypto_sign_detached(sig.data(), nullptr, message.data(), message.size(), secret_key.data());
  return sig;
}

bool verify_signature(ByteView device_key, ByteView message, ByteView signature) {
  ready();
  if (device_key.size() != crypto_sign_PUBLICKEYBYTES || signature.size() != crypto_sign_BYTES) return false;
  // libsodium's check is the cofactorless one of RFC 8032 (canonical S,
  // R == [S]B - [k]A byte for byte) and also refuses small-order keys and R.
  return crypto_sign_verify_detached(signature.data(), message.data(), message.size(), device_key.data()) == 0;
}

}  // namespace zelk::crypto
