#pragma once
// The few primitives the session cryptography shares between its files:
// libsodium's one-time start, the abort for what cannot fail, SHA-256 and
// HMAC-SHA256. Internal to zelk-crypto.

#include "zelk/crypto/session.hpp"

namespace zelk::crypto {

[[noreturn]] void fatal(const char* what);

// libsodium picks its fast code paths and seeds its random source here; every
// entry point that needs either goes through it first.
void ready();

Key sha256(ByteView data);
Key hmac_sha256(ByteView key, ByteView message);

}  // namespace zelk::crypto
