// SPAKE2 over the prime-order subgroup of edwards25519: one side's state
// from its start to the shared key.

#include <sodium.h>

#include <algorithm>

#include "primitives.hpp"
#include "zelk/crypto/session.hpp"

namespace zelk::crypto {
namespace {

using Point = std::array<std::uint8_t, 32>;
using Scalar = std::array<std::uint8_t, 32>;

constexpr Point kIdentityPoint = {1};

// M and N: images of fixed public seeds under the hash-to-curve map, so their
// discrete logarithms to the base point are known to nobody.
struct FixedPoints {
  Point m;
  Point n;
};

Point point_from_seed(std::string_view seed) {
  std::array<std::uint8_t, crypto_hash_sha256_BYTES> digest;
  crypto_hash_sha256(digest.data(), reinterpret_cast<const unsigned char*>(seed.data()), seed.size());
  Point p;
  if (crypto_core_ed25519_from_uniform(p.data(), digest.data()) != 0) fatal("cannot map SPAKE2 seed to the curve");
  return p;
}

const FixedPoints& fixed_points() {
  static const FixedPoints points = [] {
    ready();
    return FixedPoints{point_from_seed(kSeedM), point_from_seed(kSeedN)};
  }();
  return points;
}

// s * P for a reduced scalar s and a point P of the prime-order group; the
// identity when s is zero (libsodium refuses that product).
Point mul(const Scalar& s, const Point& p) {
  if (sodium_is_zero(s.data(), s.size())) return kIdentityPoint;
  Point out;
  if (crypto_scalarmult_ed25519_noclamp(out.data(), s.data(), p.data()) != 0) fatal("SPAKE2 scalar multiplication failed");
  return out;
}

Scalar password_scalar(ByteView password) {
  std::array<std::uint8_t, 48> okm;
  hkdf_sha256({}, password, as_bytes(kPasswordScalarInfo), okm);
  // The 48 bytes are a big-endian number; libsodium reduces little-endian.
  std::array<std::uint8_t, 64> wide{};
  std::reverse_copy(okm.begin(), okm.end(), wide.begin());
  Scalar s;
  crypto_core_ed25519_scalar_reduce(s.data(), wide.data());
  sodium_memzero(okm.data(), okm.size());
  sodium_memzero(wide.data(), wide.size());
  return s;
}

Scalar random_scalar() {
  std::array<std::uint8_t, 64> wide;
  Scalar s;
  do {
    randombytes_buf(wide.data(), wide.size());
    crypto_core_ed25519_scalar_reduce(s.data(), wide.data());
  } while (sodium_is_zero(s.data(), s.size()));
  sodium_memzero(wide.data(), wide.size());
  return s;
}

}  // namespace

Spake2State::Spake2State(Spake2State&& other) noexcept { *this = std::move(other); }

Spake2State& Spake2State::operator=(Spake2State&& other) noexcept {
  if (this != &other) {
    side_ = other.side_;
    live_ = other.live_;
    scalar_ = other.scalar_;
    pw_scalar_ = other.pw_scalar_;
    pw_hash_ = other.pw_hash_;
    own_message_ = other.own_message_;
    other.wipe();
  }
  return *this;
}

Spake2State::~Spake2State() { wipe(); }

void Spake2State::wipe() {
  live_ = false;
  sodium_memzero(scalar_.data(), scalar_.size());
  sodium_memzero(pw_scalar_.data(), pw_scalar_.size());
  sodium_memzero(pw_hash_.data(), pw_hash_.size());
}

Spake2Start Spake2State::start(Side side, ByteView password) {
  ready();
  const auto& fixed = fixed_points();
  Spake2State st;
  st.side_ = side;
  st.live_ = true;
  st.scalar_ = random_scalar();
  st.pw_scalar_ = password_scalar(password);
  st.pw_hash_ = sha256(password);

  Point xg;
  if (crypto_scalarmult_ed25519_base_noclamp(xg.data(), st.scalar_.data()) != 0) fatal("SPAKE2 base multiplication failed");
  const Point blind = mul(st.pw_scalar_, side == Side::A ? fixed.m : fixed.n);
  Point element;
  if (crypto_core_ed25519_add(element.data(), xg.data(), blind.data()) != 0) fatal("SPAKE2 point addition failed");

  st.own_message_[0] = static_cast<std::uint8_t>(side);
  std::copy(element.begin(), element.end(), st.own_message_.begin() + 1);
  SpakeMessage message = st.own_message_;
  return Spake2Start{std::move(st), message};
}

Spake2Start spake2_start_host(ByteView password) { return Spake2State::start(Side::A, password); }
Spake2Start spake2_start_viewer(ByteView password) { return Spake2State::start(Side::B, password); }

std::expected<Key, CryptoError> spake2_finish(Spake2State state, ByteView peer_message) {
  const Side peer_side = state.side_ == Side::A ? Side::B : Side::A;
  if (!state.live_ || peer_message.size() != kSpakeMessageLen ||
      peer_message[0] != static_cast<std::uint8_t>(peer_side)) {
    return std::unexpected(CryptoError::spake());
  }
  Point peer;
  std::copy(peer_message.begin() + 1, peer_message.end(), peer.begin());
  // Canonical, on the curve, not of small order and inside the prime-order group.
  if (crypto_core_ed25519_is_valid_point(peer.data()) != 1) return std::unexpected(CryptoError::spake());

  // Remove the peer's blinding: Y - pw*N on side A, X - pw*M on side B.
  const auto& fixed = fixed_points();
  const Point blind = mul(state.pw_scalar_, peer_side == Side::A ? fixed.m : fixed.n);
  Point unblinded;
  if (crypto_core_ed25519_sub(unblinded.data(), peer.data(), blind.data()) != 0) {
    return std::unexpected(CryptoError::spake());
  }
  Point k;
  // Fails only when the unblinded point is the identity.
  if (crypto_scalarmult_ed25519_noclamp(k.data(), state.scalar_.data(), unblinded.data()) != 0) {
    return std::unexpected(CryptoError::spake());
  }

  const std::uint8_t* own_point = state.own_message_.data() + 1;
  const std::uint8_t* x = state.side_ == Side::A ? own_point : peer.data();
  const std::uint8_t* y = state.side_ == Side::A ? peer.data() : own_point;
  const Key id_a = sha256(as_bytes(kIdentityA));
  const Key id_b = sha256(as_bytes(kIdentityB));

  crypto_hash_sha256_state h;
  crypto_hash_sha256_init(&h);
  crypto_hash_sha256_update(&h, state.pw_hash_.data(), state.pw_hash_.size());
  crypto_hash_sha256_update(&h, id_a.data(), id_a.size());
  crypto_hash_sha256_update(&h, id_b.data(), id_b.size());
  crypto_hash_sha256_update(&h, x, 32);
  crypto_hash_sha256_update(&h, y, 32);
  crypto_hash_sha256_update(&h, k.data(), k.size());
  Key shared;
  crypto_hash_sha256_final(&h, shared.data());
  sodium_memzero(k.data(), k.size());
  return shared;
}

}  // namespace zelk::crypto
