/*
 * Maps each of the three CryptoError kinds to a fixed English message.
 */
#include "zelk/crypto/session.hpp"

namespace zelk::crypto {

std::string CryptoError::message() const {
  switch (kind) {
    case Kind::Signature: return "signature verification failed";
    case Kind::Spake: return "SPAKE2 key exchange failed";
    case Kind::Aead: return "AEAD operation failed";
  }
  // Any value outside the enumerators gets an empty message.
  return {};
}

}  // namespace zelk::crypto
