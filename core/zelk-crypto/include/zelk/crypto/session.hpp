#pragma once
// Session cryptography: the SPAKE2 exchange between viewer and host, the key
// schedule that turns its shared key into one key per direction, the
// key-confirmation values, the signed transcripts, Ed25519 signing and
// verification, HKDF-SHA256 and the ChaCha20-Poly1305 cipher under the
// counter nonces of sealed frames.
//
// The exchange, one side each (the host is side A, the viewer side B):
//   viewer: spake2_start_viewer(secret)  -> AuthStart carries its message
//   host:   spake2_start_host(secret), spake2_finish(state, viewer msg),
//           derive_session_keys(shared, true), key_confirmation(send, recv)
//   viewer: spake2_finish(state, host msg), derive_session_keys(shared, false),
//           compares the host's value with key_confirmation(recv, send)
// A wrong secret is not noticed by spake2_finish: it yields other keys, and the
// key-confirmation comparison fails.
//
// Threading: no function keeps state between calls; all may run on any thread.
// An AeadKey may be shared by threads (see there).
// A Spake2State belongs to one exchange and is consumed by spake2_finish.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

struct evp_cipher_ctx_st;  // libcrypto's EVP_CIPHER_CTX

namespace zelk::crypto {

struct CryptoError {
  enum class Kind { Signature, Spake, Aead };
  Kind kind;

  static CryptoError signature() { return {Kind::Signature}; }
  static CryptoError spake() { return {Kind::Spake}; }
  static CryptoError aead() { return {Kind::Aead}; }

  std::string message() const;
};

using Key = std::array<std::uint8_t, 32>;
using PublicKey = std::array<std::uint8_t, 32>;
using SecretKey = std::array<std::uint8_t, 64>;  // libsodium form: seed then public key
using Signature = std::array<std::uint8_t, 64>;
using ByteView = std::span<const std::uint8_t>;

inline ByteView as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// ---------------------------------------------------------------------------
// Fixed labels. Every build of every deliverable must use these exact bytes:
// changing one breaks the handshake with every other installation.

inline constexpr std::string_view kIdentityA = "zelk1-host";    // the host's party identity
inline constexpr std::string_view kIdentityB = "zelk1-viewer";  // the viewer's party identity
inline constexpr std::string_view kHostToViewerLabel = "zelk1 session key host>viewer";
inline constexpr std::string_view kViewerToHostLabel = "zelk1 session key viewer>host";
inline constexpr std::string_view kConfirmationLabel = "zelk1 handshake confirmation";
inline constexpr std::string_view kRegisterLabel = "zelk1 register sign";
inline constexpr std::string_view kHostAuthLabel = "zelk1 host auth sign";
inline constexpr std::string_view kViewerAuthLabel = "zelk1 viewer auth sign";
// HKDF info of the password scalar, and the seeds hashed to the points M and N.
inline constexpr std::string_view kPasswordScalarInfo = "zelk1 spake2 password scalar";
inline constexpr std::string_view kSeedM = "zelk1 spake2 point M";
inline constexpr std::string_view kSeedN = "zelk1 spake2 point N";

static_assert(kIdentityA.size() == 10);
static_assert(kIdentityB.size() == 12);
static_assert(kHostToViewerLabel.size() == 29 && kViewerToHostLabel.size() == 29);
static_assert(kConfirmationLabel.size() == 28);
static_assert(kRegisterLabel.size() == 19);
static_assert(kHostAuthLabel.size() == 20);
static_assert(kViewerAuthLabel.size() == 22);

namespace detail {
constexpr bool all_distinct(std::initializer_list<std::string_view> labels) {
  for (auto a = labels.begin(); a != labels.end(); ++a)
    for (auto b = a + 1; b != labels.end(); ++b)
      if (*a == *b) return false;
  return true;
}
}  // namespace detail
static_assert(detail::all_distinct({kIdentityA, kIdentityB, kHostToViewerLabel, kViewerToHostLabel,
                                    kConfirmationLabel, kRegisterLabel, kHostAuthLabel, kViewerAuthLabel,
                                    kPasswordScalarInfo, kSeedM, kSeedN}));

// ---------------------------------------------------------------------------
// SPAKE2 over the prime-order subgroup of edwards25519.

inline constexpr std::size_t kSpakeMessageLen = 33;  // side byte + compressed point
using SpakeMessage = std::array<std::uint8_t, kSpakeMessageLen>;

enum class Side : std::uint8_t { A = 'A', B = 'B' };

struct Spake2Start;

// One side between start and finish. Move-only; a moved-from state is spent
// and refused by spake2_finish; secrets are wiped on destruction.
class Spake2State {
 public:
  Spake2State(Spake2State&& other) noexcept;
  Spake2State& operator=(Spake2State&& other) noexcept;
  Spake2State(const Spake2State&) = delete;
  Spake2State& operator=(const Spake2State&) = delete;
  ~Spake2State();

  Side side() const { return side_; }

 private:
  friend Spake2Start spake2_start_host(ByteView password);
  friend Spake2Start spake2_start_viewer(ByteView password);
  friend std::expected<Key, CryptoError> spake2_finish(Spake2State state, ByteView peer_message);
  Spake2State() = default;
  static Spake2Start start(Side side, ByteView password);
  void wipe();

  Side side_ = Side::A;
  bool live_ = false;
  std::array<std::uint8_t, 32> scalar_{};     // the random scalar x or y
  std::array<std::uint8_t, 32> pw_scalar_{};  // the password scalar
  std::array<std::uint8_t, 32> pw_hash_{};    // SHA-256 of the password bytes
  SpakeMessage own_message_{};
};

struct Spake2Start {
  Spake2State state;
  SpakeMessage message;
};

Spake2Start spake2_start_host(ByteView password);
Spake2Start spake2_start_viewer(ByteView password);

// The 32-byte shared key, or Spake when the peer's message is not 33 bytes,
// carries the wrong side byte, or does not hold a point of the prime-order
// group (invalid encodings, the identity and every small-order or mixed-order
// point are refused).
std::expected<Key, CryptoError> spake2_finish(Spake2State state, ByteView peer_message);

// ---------------------------------------------------------------------------
// Key schedule and key confirmation.

struct SessionKeys {
  Key send;  // this side seals with it
  Key recv;  // this side opens with it
};

SessionKeys derive_session_keys(const Key& shared, bool is_host);

// A side's own value is key_confirmation(send, recv); the value it expects
// from its peer is key_confirmation(recv, send).
Key key_confirmation(const Key& first, const Key& second);

// True when `received` is exactly 32 bytes equal to `expected`; the time taken
// does not depend on where the first difference lies.
bool confirmation_matches(const Key& expected, ByteView received);

// ---------------------------------------------------------------------------
// Transcripts: label, then each field as u32 little-endian length and bytes.

std::vector<std::uint8_t> build_transcript(ByteView label, std::initializer_list<ByteView> fields);
std::vector<std::uint8_t> register_transcript(ByteView nonce, const PublicKey& device_key);
std::vector<std::uint8_t> host_auth_transcript(std::string_view host_pc_id, ByteView viewer_message,
                                               ByteView host_message);
std::vector<std::uint8_t> viewer_auth_transcript(std::string_view host_pc_id, bool pairing,
                                                 ByteView viewer_message);

// ---------------------------------------------------------------------------
// Ed25519 (RFC 8032, deterministic).

Signature sign(const SecretKey& secret_key, ByteView message);

// True when `signature` is a valid signature of `message` under `device_key`.
// Every failure is false: wrong sizes, a key that is not a point, a
// non-canonical S, a mismatch, and small-order keys or R values (under such a
// key one signature would verify for any message).
bool verify_signature(ByteView device_key, ByteView message, ByteView signature);

// ---------------------------------------------------------------------------
// HKDF-SHA256 (RFC 5869). `out` may be up to 255 * 32 bytes long.

void hkdf_sha256(ByteView salt, ByteView ikm, ByteView info, std::span<std::uint8_t> out);

// ---------------------------------------------------------------------------
// ChaCha20-Poly1305 (RFC 8439) under the nonce [4 zero bytes][counter u64 LE],
// without associated data, in place.

inline constexpr std::size_t kAeadTagLen = 16;
using Tag = std::array<std::uint8_t, kAeadTagLen>;

// The largest plaintext the cipher takes (64 * (2^32 - 2) bytes).
std::uint64_t aead_max_plaintext();

// One key of the cipher with the libcrypto contexts that run it, kept for
// reuse: making and freeing a context costs more than sealing a 1 KiB frame.
// Any number of threads may use one AeadKey at once: a call borrows an idle
// context (or makes one) under a short lock, runs the cipher without the
// lock and gives the context back. The destructor wipes the key and frees
// the contexts, which wipes their key schedules.
class AeadKey {
 public:
  explicit AeadKey(const Key& key);
  ~AeadKey();
  AeadKey(const AeadKey&) = delete;
  AeadKey& operator=(const AeadKey&) = delete;

  // Encrypts `text` in place and writes the tag. `text` must not exceed
  // aead_max_plaintext(); larger input is a programming error and aborts.
  void encrypt_in_place(std::uint64_t counter, std::span<std::uint8_t> text,
                        std::span<std::uint8_t, kAeadTagLen> tag) const;

  // Encrypts the bytes of `pieces`, one after another, into `out` (exactly
  // their total size, not overlapping them) and writes the tag: the same
  // ciphertext as encrypt_in_place over their concatenation, without
  // gathering them into one buffer first. Same size limit. libcrypto runs one
  // piece at its full speed but a text in several pieces about a quarter
  // slower, so this pays only where it saves copying a large piece.
  void encrypt_gather(std::uint64_t counter, std::span<const ByteView> pieces, std::span<std::uint8_t> out,
                      std::span<std::uint8_t, kAeadTagLen> tag) const;

  // Checks the tag and decrypts `text` in place; false when the tag does not
  // match, and then `text` holds no plaintext (it is zeroed).
  [[nodiscard]] bool decrypt_in_place(std::uint64_t counter, std::span<std::uint8_t> text,
                                      std::span<const std::uint8_t, kAeadTagLen> tag) const;

 private:
  class Lease;
  Key key_;
  mutable std::mutex mu_;  // guards idle_
  mutable std::vector<evp_cipher_ctx_st*> idle_;
};

// One-off forms of the AeadKey operations (a context made for the call).
void aead_encrypt_in_place(const Key& key, std::uint64_t counter, std::span<std::uint8_t> text,
                           std::span<std::uint8_t, kAeadTagLen> tag);
void aead_encrypt_gather(const Key& key, std::uint64_t counter, std::span<const ByteView> pieces,
                         std::span<std::uint8_t> out, std::span<std::uint8_t, kAeadTagLen> tag);
[[nodiscard]] bool aead_decrypt_in_place(const Key& key, std::uint64_t counter, std::span<std::uint8_t> text,
                                         std::span<const std::uint8_t, kAeadTagLen> tag);

}  // namespace zelk::crypto
