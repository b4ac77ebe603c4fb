// ChaCha20-Poly1305 under the counter nonces of sealed frames: AeadKey and its
// one-off forms.
//
// The cipher of sealed frames runs through OpenSSL's libcrypto, whose
// ChaCha20 and Poly1305 use the widest vector units of the CPU (about three
// times libsodium's speed on the frames a session seals); libsodium keeps
// everything else. Both produce the same bytes of RFC 8439.

#include <openssl/evp.h>
#include <sodium.h>

#include <algorithm>
#include <mutex>

#include "primitives.hpp"
#include "zelk/crypto/session.hpp"

namespace zelk::crypto {
namespace {

std::array<std::uint8_t, crypto_aead_chacha20poly1305_ietf_NPUBBYTES> nonce_for(std::uint64_t counter) {
  std::array<std::uint8_t, crypto_aead_chacha20poly1305_ietf_NPUBBYTES> nonce{};
  for (int i = 0; i < 8; ++i) nonce[4 + i] = static_cast<std::uint8_t>(counter >> (8 * i));
  return nonce;
}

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
