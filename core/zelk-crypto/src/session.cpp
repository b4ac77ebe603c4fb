#include "zelk/crypto/session.hpp"

#include <openssl/evp.h>
#include <sodium.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace zelk::crypto {
namespace {

using Point = std::array<std::uint8_t, 32>;
using Scalar = std::array<std::uint8_t, 32>;

[[noreturn]] void fatal(const char* what) {
  std::fprintf(stderr, "fatal: %s\n", what);
  std::fflush(stderr);
  std::abort();
}

// libsodium picks its fast code paths and seeds its random source here; every
// entry point that needs either goes through it first.
void ready() {
  static const bool ok = sodium_init() >= 0;
  if (!ok) fatal("libsodium could not be initialised");
}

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
  sodium_memzero(&st, sizeof st);
  return out;
}

void put_u32_le(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

std::array<std::uint8_t, crypto_aead_chacha20poly1305_ietf_NPUBBYTES> nonce_for(std::uint64_t counter) {
  std::array<std::uint8_t, crypto_aead_chacha20poly1305_ietf_NPUBBYTES> nonce{};
  for (int i = 0; i < 8; ++i) nonce[4 + i] = static_cast<std::uint8_t>(counter >> (8 * i));
  return nonce;
}

}  // namespace

std::string CryptoError::message() const {
  switch (kind) {
    case Kind::Signature: return "signature verification failed";
    case Kind::Spake: return "SPAKE2 key exchange failed";
    case Kind::Aead: return "AEAD operation failed";
  }
  return {};
}

// ---------------------------------------------------------------------------
// SPAKE2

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

// ---------------------------------------------------------------------------
// Key schedule

SessionKeys derive_session_keys(const Key& shared, bool is_host) {
  const Key host_to_viewer = hmac_sha256(shared, as_bytes(kHostToViewerLabel));
  const Key viewer_to_host = hmac_sha256(shared, as_bytes(kViewerToHostLabel));
  if (is_host) return SessionKeys{host_to_viewer, viewer_to_host};
  return SessionKeys{viewer_to_host, host_to_viewer};
}

Key key_confirmation(const Key& first, const Key& second) {
  std::array<std::uint8_t, 64> mac_key;
  std::copy(first.begin(), first.end(), mac_key.begin());
  std::copy(second.begin(), second.end(), mac_key.begin() + 32);
  const Key value = hmac_sha256(mac_key, as_bytes(kConfirmationLabel));
  sodium_memzero(mac_key.data(), mac_key.size());
  return value;
}

bool confirmation_matches(const Key& expected, ByteView received) {
  return received.size() == expected.size() && crypto_verify_32(expected.data(), received.data()) == 0;
}

// ---------------------------------------------------------------------------
// Transcripts

std::vector<std::uint8_t> build_transcript(ByteView label, std::initializer_list<ByteView> fields) {
  std::size_t total = label.size();
  for (ByteView f : fields) total += 4 + f.size();
  std::vector<std::uint8_t> out;
  out.reserve(total);
  out.insert(out.end(), label.begin(), label.end());
  for (ByteView f : fields) {
    put_u32_le(out, static_cast<std::uint32_t>(f.size()));
    out.insert(out.end(), f.begin(), f.end());
  }
  return out;
}

std::vector<std::uint8_t> register_transcript(ByteView nonce, const PublicKey& device_key) {
  return build_transcript(as_bytes(kRegisterLabel), {nonce, device_key});
}

std::vector<std::uint8_t> host_auth_transcript(std::string_view host_pc_id, ByteView viewer_message,
                                               ByteView host_message) {
  return build_transcript(as_bytes(kHostAuthLabel), {as_bytes(host_pc_id), viewer_message, host_message});
}

std::vector<std::uint8_t> viewer_auth_transcript(std::string_view host_pc_id, bool pairing,
                                                 ByteView viewer_message) {
  const std::uint8_t flag = pairing ? 1 : 0;
  return build_transcript(as_bytes(kViewerAuthLabel), {as_bytes(host_pc_id), ByteView(&flag, 1), viewer_message});
}

// ---------------------------------------------------------------------------
// Ed25519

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

// ---------------------------------------------------------------------------
// HKDF-SHA256

void hkdf_sha256(ByteView salt, ByteView ikm, ByteView info, std::span<std::uint8_t> out) {
  if (out.size() > 255 * crypto_auth_hmacsha256_BYTES) fatal("HKDF output too long");
  Key prk = hmac_sha256(salt, ikm);
  Key block{};
  std::size_t done = 0;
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
  sodium_memzero(prk.data(), prk.size());
  sodium_memzero(block.data(), block.size());
}

// ---------------------------------------------------------------------------
// ChaCha20-Poly1305

// The cipher of sealed frames runs through OpenSSL's libcrypto, whose
// ChaCha20 and Poly1305 use the widest vector units of the CPU (about three
// times libsodium's speed on the frames a session seals); libsodium keeps
// everything else. Both produce the same bytes of RFC 8439.
namespace {

const EVP_CIPHER* chacha20_poly1305() {
  // Fetched once: an implicit fetch on every use would search the providers
  // under a lock for each frame.
  static const EVP_CIPHER* const cipher = [] {
    EVP_CIPHER* c = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
    if (c == nullptr) fatal("OpenSSL offers no ChaCha20-Poly1305");
    return c;
  }();
  return cipher;
}

// Keys a context for one call: the key and the counter's nonce. Reusing the
// context keeps libcrypto's cipher instance (its allocation and set-up are
// what a fresh context costs); only the key and nonce are loaded anew.
void start_cipher(EVP_CIPHER_CTX* ctx, const Key& key, std::uint64_t counter, bool encrypt) {
  const auto nonce = nonce_for(counter);
  if (EVP_CipherInit_ex2(ctx, nullptr, key.data(), nonce.data(), encrypt ? 1 : 0, nullptr) != 1) {
    fatal("ChaCha20-Poly1305 could not be keyed");
  }
}

// Runs the stream cipher over `n` bytes from `in` to `out` (which may be the
// same); the length argument of OpenSSL is an int, so longer runs go in pieces.
bool update(EVP_CIPHER_CTX* ctx, const std::uint8_t* in, std::uint8_t* out, std::size_t n, bool encrypt) {
  constexpr std::size_t kPiece = std::size_t{1} << 30;
  for (std::size_t done = 0; done < n;) {
    const int len = static_cast<int>(std::min(kPiece, n - done));
    int written = 0;
    const int ok = encrypt ? EVP_EncryptUpdate(ctx, out + done, &written, in + done, len)
                           : EVP_DecryptUpdate(ctx, out + done, &written, in + done, len);
    if (ok != 1 || written != len) return false;
    done += static_cast<std::size_t>(len);
  }
  return true;
}

bool update_in_place(EVP_CIPHER_CTX* ctx, std::span<std::uint8_t> text, bool encrypt) {
  return update(ctx, text.data(), text.data(), text.size(), encrypt);
}

bool finish_encrypt(EVP_CIPHER_CTX* ctx, std::span<std::uint8_t, kAeadTagLen> tag) {
  std::uint8_t none[16];  // the stream cipher has nothing left to write
  int last = 0;
  return EVP_EncryptFinal_ex(ctx, none, &last) == 1 &&
         EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, static_cast<int>(tag.size()), tag.data()) == 1;
}

}  // namespace

// A context borrowed from the key's idle ones for one call. A call that
// fails half-way leaves nothing behind: the next one keys the context anew.
class AeadKey::Lease {
 public:
  explicit Lease(const AeadKey& owner) : owner_(owner) {
    {
      std::lock_guard lock(owner_.mu_);
      if (!owner_.idle_.empty()) {
        ctx_ = owner_.idle_.back();
        owner_.idle_.pop_back();
        return;
      }
    }
    ctx_ = EVP_CIPHER_CTX_new();
    if (ctx_ == nullptr) fatal("out of memory for a cipher context");
    if (EVP_CipherInit_ex2(ctx_, chacha20_poly1305(), nullptr, nullptr, 1, nullptr) != 1) {
      fatal("ChaCha20-Poly1305 could not be set up");
    }
  }
  ~Lease() {
    std::lock_guard lock(owner_.mu_);
    owner_.idle_.push_back(ctx_);
  }
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;
  EVP_CIPHER_CTX* get() const { return ctx_; }

 private:
  const AeadKey& owner_;
  EVP_CIPHER_CTX* ctx_ = nullptr;
};

std::uint64_t aead_max_plaintext() { return crypto_aead_chacha20poly1305_ietf_MESSAGEBYTES_MAX; }

AeadKey::AeadKey(const Key& key) : key_(key) {}

AeadKey::~AeadKey() {
  for (EVP_CIPHER_CTX* ctx : idle_) EVP_CIPHER_CTX_free(ctx);  // also wipes the key schedule
  sodium_memzero(key_.data(), key_.size());
}

void AeadKey::encrypt_in_place(std::uint64_t counter, std::span<std::uint8_t> text,
                               std::span<std::uint8_t, kAeadTagLen> tag) const {
  if (text.size() > aead_max_plaintext()) fatal("ChaCha20-Poly1305 encryption is infallible for valid input");
  const Lease ctx(*this);
  start_cipher(ctx.get(), key_, counter, true);
  if (!update_in_place(ctx.get(), text, true) || !finish_encrypt(ctx.get(), tag)) {
    fatal("ChaCha20-Poly1305 encryption is infallible for valid input");
  }
}

void AeadKey::encrypt_gather(std::uint64_t counter, std::span<const ByteView> pieces, std::span<std::uint8_t> out,
                             std::span<std::uint8_t, kAeadTagLen> tag) const {
  std::size_t total = 0;
  for (const ByteView piece : pieces) total += piece.size();
  if (total != out.size()) fatal("ChaCha20-Poly1305 output does not match its input");
  if (total > aead_max_plaintext()) fatal("ChaCha20-Poly1305 encryption is infallible for valid input");
  const Lease ctx(*this);
  start_cipher(ctx.get(), key_, counter, true);
  std::size_t at = 0;
  for (const ByteView piece : pieces) {
    if (!update(ctx.get(), piece.data(), out.data() + at, piece.size(), true)) {
      fatal("ChaCha20-Poly1305 encryption is infallible for valid input");
    }
    at += piece.size();
  }
  if (!finish_encrypt(ctx.get(), tag)) fatal("ChaCha20-Poly1305 encryption is infallible for valid input");
}

bool AeadKey::decrypt_in_place(std::uint64_t counter, std::span<std::uint8_t> text,
                               std::span<const std::uint8_t, kAeadTagLen> tag) const {
  if (text.size() > aead_max_plaintext()) return false;
  const Lease ctx(*this);
  start_cipher(ctx.get(), key_, counter, false);
  std::array<std::uint8_t, kAeadTagLen> expected;
  std::copy(tag.begin(), tag.end(), expected.begin());
  std::uint8_t none[16];
  int last = 0;
  const bool ok = EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, static_cast<int>(expected.size()),
                                      expected.data()) == 1 &&
                  update_in_place(ctx.get(), text, false) && EVP_DecryptFinal_ex(ctx.get(), none, &last) == 1;
  // The tag is checked only after the text is decrypted: a forgery must not
  // leave its plaintext behind.
  if (!ok && !text.empty()) sodium_memzero(text.data(), text.size());
  return ok;
}

void aead_encrypt_in_place(const Key& key, std::uint64_t counter, std::span<std::uint8_t> text,
                           std::span<std::uint8_t, kAeadTagLen> tag) {
  AeadKey(key).encrypt_in_place(counter, text, tag);
}

void aead_encrypt_gather(const Key& key, std::uint64_t counter, std::span<const ByteView> pieces,
                         std::span<std::uint8_t> out, std::span<std::uint8_t, kAeadTagLen> tag) {
  AeadKey(key).encrypt_gather(counter, pieces, out, tag);
}

bool aead_decrypt_in_place(const Key& key, std::uint64_t counter, std::span<std::uint8_t> text,
                           std::span<const std::uint8_t, kAeadTagLen> tag) {
  return AeadKey(key).decrypt_in_place(counter, text, tag);
}

}  // namespace zelk::crypto
