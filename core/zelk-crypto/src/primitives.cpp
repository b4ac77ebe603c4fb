/*
 * Shared helpers: an abort for conditions that cannot fail, libsodium's one-time start, and
 * one-shot SHA-256 and HMAC-SHA256.
 */
#include "primitives.hpp"

#include <sodium.h>

#include <cstdio>
#include <cstdlib>

namespace zelk::crypto {

[[noreturn]] void fatal(const char* what) {
  std::fprintf(stderr, "fatal: %s\n", what);
  std::fflush(stderr);
  std::abort();
}

void ready() {
  // The static runs sodium_init once even under concurrent first calls; a failure aborts on every
  // later call too.
  static const bool ok = sodium_init() >= 0;
  if (!ok) fatal("libsodium could not be initialised");
}

Key sha256(ByteView data) {
  Key out;
  crypto_hash_sha256(out.data(), data.data(), data.size());
  return out;
}

Key hmac_sha256(ByteView key, ByteView message) {
  static const std::uint8_t no_key = 0;  // an empty key may come with a null pointer
  crypto_auth_hmacsha256_state st;
  crypto_auth_hmacsha256_init(&st, key.empty() ? &no_key : key.data(), key.size());
  crypto_auth_hmacsha256_update(&st, message.data(), message.size());
  Key out;
  crypto_auth_hmacsha256_final(&st, out.data());
  // The HMAC state holds pads derived from the key, so it is zeroed.
  sodium_memzero(&st, sizeof st);
  return out;
}

}  // namespace zelk::crypto
