// HKDF-SHA256 (RFC 5869) over libsodium's HMAC-SHA256.

#include <sodium.h>

#include <algorithm>
#include <cstring>

#include "primitives.hpp"
#include "zelk/crypto/session.hpp"

namespace zelk::crypto {

void hkdf_sha256(ByteView salt, ByteView ikm, ByteView info, std::span<std::uint8_t> out) {
  // 255 blocks of 32 bytes (8160) is the RFC 5869 limit, and it keeps the one-byte counter i from
  // wrapping.
  if (out.size() > 255 * crypto_auth_hmacsha256_BYTES) fatal("HKDF output too long");
  // Extract step: the salt is the HMAC key; password_scalar passes an empty salt, which is a
  // zero-length key.
  Key prk = hmac_sha256(salt, ikm);
  Key block{};
  std::size_t done = 0;
  // Expand step: block i = HMAC(PRK, block i-1, info, i); a 48-byte request runs two blocks and
  // copies 16 bytes of the second.
  for (std::uint8_t i = 1; done < out.size(); ++i) {
    crypto_auth_hmacsha256_state st;
    crypto_auth_hmacsha256_init(&st, prk.data(), prk.size());
    if (i > 1) crypto_auth_hmacsha256_update(&st, block.data(), block.size());
    crypto_auth_hmacsha256_update(&st, info.data(), info.size());
    crypto_auth_hmacsha256_update(&st, &i, 1);
    crypto_auth_hmacsha256_final(&st, block.data());
    const std::size_t n = std::min(block.size(), out.size() - done);
    std::memcpy(out.data() + done, block.data(), n);
    done += n;
  }
  // PRK and the last block are key material, so both are wiped.
  sodium_memzero(prk.data(), prk.size());
  sodium_memzero(block.data(), block.size());
}

}  // namespace zelk::crypto
