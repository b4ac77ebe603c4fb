/*
 * Exercises the session crypto layer end to end. It covers the SPAKE2 exchange between host and
 * viewer, session keys and key confirmation, HKDF, transcript byte layouts, Ed25519 signing, and
 * ChaCha20-Poly1305 sealing, which is checked byte for byte against libsodium. The helpers unhex,
 * concat, keys_of and exchange build the inputs and the expected values. exchange runs a whole
 * handshake: both starts, then each side finishes with the other side's message. Each test stands
 * alone and shares no state with the others.
 */
#include "zelk/crypto/session.hpp"

#include <sodium.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace zelk::crypto {
namespace {

using Buf = std::vector<std::uint8_t>;

// Sizes the buffer for the whole string, then shrinks it to the count sodium_hex2bin reports as
// written, so a decode that stops early gives a shorter buffer rather than trailing zeros.
Buf unhex(std::string_view hex) {
  Buf out(hex.size() / 2);
  std::size_t n = 0;
  sodium_hex2bin(out.data(), out.size(), hex.data(), hex.size(), nullptr, &n, nullptr);
  out.resize(n);
  return out;
}

// Appends each view in order into one new buffer; the tests use it to spell out expected
// transcripts and malformed messages.
Buf concat(std::initializer_list<ByteView> parts) {
  Buf out;
  for (ByteView p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

struct Party {
  SessionKeys keys;
  Key own;       // this side's key-confirmation value
  Key expected;  // the value it expects from its peer
};

// own is key_confirmation(send, recv) and expected swaps the arguments. Because one side's send is
// the other's recv, one side's expected equals the peer's own exactly when both derived the same
// keys.
Party keys_of(const Key& shared, bool is_host) {
  SessionKeys k = derive_session_keys(shared, is_host);
  return {k, key_confirmation(k.send, k.recv), key_confirmation(k.recv, k.send)};
}

// One whole exchange in the order the handshake runs it.
struct Exchange {
  Party host;
  Party viewer;
};

// Each finish consumes its side's state by move and takes the peer's message. value_or lets the
// helper still return after a failed finish; the EXPECTs above have already recorded the failure.
Exchange exchange(std::string_view host_secret, std::string_view viewer_secret) {
  auto viewer = spake2_start_viewer(as_bytes(viewer_secret));
  auto host = spake2_start_host(as_bytes(host_secret));
  auto host_shared = spake2_finish(std::move(host.state), viewer.message);
  auto viewer_shared = spake2_finish(std::move(viewer.state), host.message);
  EXPECT_TRUE(host_shared.has_value());
  EXPECT_TRUE(viewer_shared.has_value());
  return {keys_of(host_shared.value_or(Key{}), true), keys_of(viewer_shared.value_or(Key{}), false)};
}

TEST(Spake2, SameSecretAgreesAndConfirms) {
  // The cases are a short code, an empty password and a long one with spaces; each must still
  // agree.
  for (std::string_view secret : {"123456", "", "a much longer session password with spaces"}) {
    SCOPED_TRACE(secret);
    auto [host, viewer] = exchange(secret, secret);
    EXPECT_EQ(host.keys.send, viewer.keys.recv);
    EXPECT_EQ(host.keys.recv, viewer.keys.send);
    // The two directions get distinct keys, not one key shared both ways.
    EXPECT_NE(host.keys.send, host.keys.recv);
    // Each side accepts the other's own value...
    EXPECT_TRUE(confirmation_matches(viewer.expected, host.own));
    EXPECT_TRUE(confirmation_matches(host.expected, viewer.own));
    // ...but never its own value reflected back.
    EXPECT_NE(host.own, viewer.own);
    // A reflected value fails because own and expected pass send and recv to key_confirmation in
    // opposite order.
    EXPECT_FALSE(confirmation_matches(host.expected, host.own));
    EXPECT_FALSE(confirmation_matches(viewer.expected, viewer.own));
  }
}

TEST(Spake2, WrongSecretFinishesButFailsConfirmation) {
  // Both finishes still succeed here; the mismatch only shows in the derived keys and in
  // confirmation.
  auto [host, viewer] = exchange("48213377", "48213378");  // one digit of a pairing code off
  EXPECT_NE(host.keys.send, viewer.keys.recv);
  EXPECT_NE(host.keys.recv, viewer.keys.send);
  EXPECT_FALSE(confirmation_matches(viewer.expected, host.own));
  EXPECT_FALSE(confirmation_matches(host.expected, viewer.own));
}

TEST(Spake2, MessagesCarryTheSideAndAFreshScalar) {
  auto a1 = spake2_start_host(as_bytes("pw"));
  auto a2 = spake2_start_host(as_bytes("pw"));
  auto b = spake2_start_viewer(as_bytes("pw"));
  // Byte 0 carries the side tag ('A' host, 'B' viewer). Two starts with the same password differ
  // because each draws a fresh random scalar.
  EXPECT_EQ(a1.message[0], 'A');
  EXPECT_EQ(b.message[0], 'B');
  EXPECT_NE(a1.message, a2.message);
  // The 32 bytes after the side tag must pass libsodium's point check, which is the same check
  // spake2_finish applies to a peer.
  EXPECT_EQ(crypto_core_ed25519_is_valid_point(a1.message.data() + 1), 1);
}

TEST(Spake2, RefusesMalformedPeerMessages) {
  auto viewer = spake2_start_viewer(as_bytes("pw"));
  // A well-formed viewer message is the base for every malformed variant; good_point drops its
  // side byte.
  const Buf good(viewer.message.begin(), viewer.message.end());
  const ByteView good_point = ByteView(good).subspan(1);

  std::array<std::uint8_t, 32> order2{};  // (0, -1): order 2
  order2[0] = 0xec;
  std::fill(order2.begin() + 1, order2.end() - 1, 0xff);
  order2[31] = 0x7f;
  std::array<std::uint8_t, 32> mixed;  // a group point plus an order-2 point
  // Adding an order-2 point to a valid group point gives a point that is on the curve but outside
  // the prime-order subgroup.
  ASSERT_EQ(crypto_core_ed25519_add(mixed.data(), good_point.data(), order2.data()), 0);
  std::array<std::uint8_t, 32> non_canonical;  // y = 2^255 - 1, above the field prime
  non_canonical.fill(0xff);
  non_canonical[31] = 0x7f;
  std::array<std::uint8_t, 32> identity{1};

  const std::uint8_t b = 'B';
  struct Case {
    const char* name;
    Buf message;
  };
  // Wrong lengths, the host's own side byte or an unknown one, and points that libsodium's
  // validity check refuses. Each case is fed to a fresh host state.
  const Case cases[] = {
      {"32 bytes", Buf(good.begin(), good.end() - 1)},
      {"34 bytes", concat({good, Buf{0}})},
      {"empty", {}},
      {"own side byte", concat({Buf{'A'}, good_point})},
      {"unknown side byte", concat({Buf{'C'}, good_point})},
      {"identity point", concat({ByteView(&b, 1), identity})},
      {"small-order point", concat({ByteView(&b, 1), order2})},
      {"mixed-order point", concat({ByteView(&b, 1), mixed})},
      {"non-canonical encoding", concat({ByteView(&b, 1), non_canonical})},
  };
  for (const auto& c : cases) {
    auto host = spake2_start_host(as_bytes("pw"));
    auto r = spake2_finish(std::move(host.state), c.message);
    ASSERT_FALSE(r.has_value()) << c.name;
    // Every refusal surfaces the same error text, so a caller cannot tell which check failed.
    EXPECT_EQ(r.error().message(), "SPAKE2 key exchange failed") << c.name;
  }

  // The viewer side refuses a viewer message: a reflected message never agrees.
  auto other_viewer = spake2_start_viewer(as_bytes("pw"));
  // The message's side byte matches this viewer's own side rather than the peer side it requires,
  // so finish refuses it.
  EXPECT_FALSE(spake2_finish(std::move(other_viewer.state), good).has_value());

  // A state is good for one finish only.
  auto host = spake2_start_host(as_bytes("pw"));
  // The move assignment copies the fields and then wipes the source, clearing its live flag.
  // Finishing the moved-from state therefore fails, while taken still succeeds.
  Spake2State taken = std::move(host.state);
  EXPECT_FALSE(spake2_finish(std::move(host.state), good).has_value());
  EXPECT_TRUE(spake2_finish(std::move(taken), good).has_value());
}

TEST(KeyConfirmation, ComparesOnlyWholeValues) {
  Key expected;
  expected.fill(7);
  EXPECT_TRUE(confirmation_matches(expected, expected));
  // Shorter, longer, empty and last-byte-changed values must all be refused; only the full value
  // matches.
  EXPECT_FALSE(confirmation_matches(expected, ByteView(expected).first(31)));
  EXPECT_FALSE(confirmation_matches(expected, concat({expected, Buf{7}})));
  EXPECT_FALSE(confirmation_matches(expected, {}));
  Key last = expected;
  last[31] ^= 1;
  EXPECT_FALSE(confirmation_matches(expected, last));
}

// Uses a 22-byte input key and 42 bytes of output. One case has both salt and info, and the other
// leaves both empty.
TEST(Hkdf, MatchesRfc5869Vectors) {
  const Buf ikm(22, 0x0b);
  struct Case {
    Buf salt, info;
    std::string_view okm;
  };
  const Case cases[] = {
      {unhex("000102030405060708090a0b0c"), unhex("f0f1f2f3f4f5f6f7f8f9"),
       "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
      {{}, {}, "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
  };
  for (const auto& c : cases) {
    // hkdf_sha256 takes its output length from the size of out.
    Buf out(42);
    hkdf_sha256(c.salt, ikm, c.info, out);
    EXPECT_EQ(out, unhex(c.okm));
  }
}

TEST(Transcript, ByteLayout) {
  SpakeMessage viewer_msg;
  viewer_msg.fill(0x11);
  viewer_msg[0] = 'B';
  SpakeMessage host_msg;
  host_msg.fill(0x22);
  host_msg[0] = 'A';
  PublicKey device_key;
  device_key.fill(0x33);

  // The label is written raw, and each field follows as a 4-byte little-endian length plus its
  // bytes. The empty field still contributes its zero length: 'L', then 0,0,0,0, then
  // 2,0,0,0,'x','y'.
  EXPECT_EQ(build_transcript(as_bytes("L"), {ByteView{}, as_bytes("xy")}), (Buf{'L', 0, 0, 0, 0, 2, 0, 0, 0, 'x', 'y'}));

  const Buf viewer = viewer_auth_transcript("123456789", true, viewer_msg);
  // Layout: the label, the 9-digit code with its length, a one-byte flag field prefixed by length
  // 1, then the 33-byte viewer message.
  EXPECT_EQ(viewer, concat({as_bytes(kViewerAuthLabel), Buf{9, 0, 0, 0}, as_bytes("123456789"), Buf{1, 0, 0, 0, 1},
                            Buf{33, 0, 0, 0}, viewer_msg}));
  // The offset is label + 4 + 9 + 4, which lands on the flag byte; false writes 0 there.
  EXPECT_EQ(viewer_auth_transcript("123456789", false, viewer_msg)[kViewerAuthLabel.size() + 4 + 9 + 4], 0);

  // Both SPAKE messages are bound in, the viewer's first.
  EXPECT_EQ(host_auth_transcript("123456789", viewer_msg, host_msg),
            concat({as_bytes(kHostAuthLabel), Buf{9, 0, 0, 0}, as_bytes("123456789"), Buf{33, 0, 0, 0}, viewer_msg,
                    Buf{33, 0, 0, 0}, host_msg}));

  const Buf nonce(300, 0x44);  // a length above 255 shows the little-endian order
  // 300 is 0x12c, so the length prefix reads 0x2c, 1, 0, 0.
  EXPECT_EQ(register_transcript(nonce, device_key),
            concat({as_bytes(kRegisterLabel), Buf{0x2c, 1, 0, 0}, nonce, Buf{32, 0, 0, 0}, device_key}));
}

TEST(Signature, VerifiesGenuineAndRefusesTampered) {
  PublicKey pk;
  SecretKey sk;
  std::array<std::uint8_t, 32> seed;
  seed.fill(9);
  // A fixed seed gives the same keypair on every run.
  crypto_sign_seed_keypair(pk.data(), sk.data(), seed.data());
  SpakeMessage msg{'B'};
  const Buf transcript = viewer_auth_transcript("987654321", false, msg);
  const Signature sig = sign(sk, transcript);
  // Ed25519 signatures are deterministic, so signing the same input twice gives identical bytes.
  EXPECT_EQ(sig, sign(sk, transcript));  // deterministic
  EXPECT_TRUE(verify_signature(pk, transcript, sig));

  // Flips one bit in every seventh byte of the transcript, covering both the label and the fields.
  for (std::size_t i = 0; i < transcript.size(); i += 7) {
    Buf changed = transcript;
    changed[i] ^= 0x01;
    EXPECT_FALSE(verify_signature(pk, changed, sig)) << "message byte " << i;
  }
  // Bytes 0 and 31 are the ends of R, and 32 and 63 are the ends of S.
  for (std::size_t i : {0u, 31u, 32u, 63u}) {
    Signature changed = sig;
    changed[i] ^= 0x80;
    EXPECT_FALSE(verify_signature(pk, transcript, changed)) << "signature byte " << i;
  }

  PublicKey other = pk;
  other[0] ^= 1;
  std::array<std::uint8_t, 32> not_a_point;
  not_a_point.fill(0xff);
  not_a_point[31] = 0x7f;
  EXPECT_FALSE(verify_signature(other, transcript, sig));
  EXPECT_FALSE(verify_signature(not_a_point, transcript, sig));
  // A key or signature of the wrong length is refused by verify_signature's own size check before
  // libsodium is called.
  EXPECT_FALSE(verify_signature(ByteView(pk).first(31), transcript, sig));
  EXPECT_FALSE(verify_signature(pk, transcript, ByteView(sig).first(63)));

  // Under the identity as a key, R = [S]B would verify for any message.
  std::array<std::uint8_t, 32> identity{1};
  std::array<std::uint8_t, 32> s{5};
  Signature forged;
  // R is [5]B and S is the same 5, so R = [S]B - [k]·identity holds for every k. The signature
  // must still be refused, here by libsodium's refusal of small-order keys.
  ASSERT_EQ(crypto_scalarmult_ed25519_base_noclamp(forged.data(), s.data()), 0);
  std::copy(s.begin(), s.end(), forged.begin() + 32);
  EXPECT_FALSE(verify_signature(identity, transcript, forged));
}

TEST(Aead, InPlaceRoundTripAndRefusals) {
  Key key;
  key.fill(1);
  const Buf plain = {'h', 'e', 'l', 'l', 'o'};
  Buf text = plain;
  Tag tag;
  // The counter, 7 here, is the only per-frame input besides the key.
  aead_encrypt_in_place(key, 7, text, tag);
  EXPECT_NE(text, plain);

  Key other = key;
  other[0] ^= 1;
  struct Case {
    const char* name;
    Key key;
    std::uint64_t counter;
    bool opens;
  };
  // Setting bit 63 must change the result, which shows all 64 counter bits reach the nonce.
  for (const Case& c : {Case{"right", key, 7, true}, Case{"other key", other, 7, false},
                        Case{"other counter", key, 8, false}, Case{"counter high bits", key, 7 | (1ull << 63), false}}) {
    Buf copy = text;
    EXPECT_EQ(aead_decrypt_in_place(c.key, c.counter, copy, tag), c.opens) << c.name;
    if (c.opens) {
      EXPECT_EQ(copy, plain);
    }
  }
}

// Sealed frames go through another library than the peer may use: the bytes
// on the wire must stay libsodium's, at every length the cipher's blocks,
// Poly1305's blocks and the vector paths of either library treat apart.
TEST(Aead, SameBytesAsLibsodium) {
  // Initializes libsodium before the test calls it directly for reference output.
  ASSERT_GE(sodium_init(), 0);
  std::mt19937 rng(5);
  Key key;
  for (auto& b : key) b = static_cast<std::uint8_t>(rng());
  const std::size_t sizes[] = {0, 1, 15, 16, 17, 63, 64, 65, 127, 128, 129, 255, 256, 257, 511, 512, 1023, 1024,
                               4103, 65536, 65536 + 17, 1 << 20, (1 << 20) + 5};
  const std::uint64_t counters[] = {0, 1, 0xffff'ffff, 1ull << 32, ~0ull - 1};
  for (std::size_t i = 0; i < std::size(sizes); ++i) {
    const std::size_t n = sizes[i];
    // Counters cycle against sizes; for example index 4, size 17, uses ~0 - 1.
    const std::uint64_t counter = counters[i % std::size(counters)];
    SCOPED_TRACE(testing::Message() << n << " bytes, counter " << counter);
    Buf plain(n);
    for (auto& b : plain) b = static_cast<std::uint8_t>(rng());
    std::array<std::uint8_t, 12> nonce{};
    // The nonce is four zero bytes followed by the counter little-endian in bytes 4 to 11, the
    // layout aead_encrypt_in_place must match.
    for (int k = 0; k < 8; ++k) nonce[4 + k] = static_cast<std::uint8_t>(counter >> (8 * k));

    Buf want(n);
    plain.reserve(1), want.reserve(1);  // libsodium takes no null pointers, even for no bytes
    Tag want_tag;
    crypto_aead_chacha20poly1305_ietf_encrypt_detached(want.data(), want_tag.data(), nullptr, plain.data(), n,
                                                       nullptr, 0, nullptr, nonce.data(), key.data());
    Buf got = plain;
    Tag got_tag;
    aead_encrypt_in_place(key, counter, got, got_tag);
    ASSERT_EQ(got, want);
    ASSERT_EQ(got_tag, want_tag);

    // Gathered from uneven pieces (one byte, an odd run, the rest) into
    // another buffer: the same bytes, so a frame sealed from its parts
    // matches one sealed whole.
    // Cut points: a one-byte head, pieces ending inside a block and pieces
    // spanning several.
    for (const std::array<std::size_t, 3> cuts :
         {std::array<std::size_t, 3>{1, 62 + n / 3, 0}, std::array<std::size_t, 3>{3, 5, 64}}) {
      std::vector<ByteView> pieces;
      std::size_t at = 0;
      for (std::size_t len : cuts) {
        len = std::min(len, n - at);
        pieces.push_back(ByteView(plain).subspan(at, len));
        at += len;
      }
      pieces.push_back(ByteView(plain).subspan(at));
      Buf gathered(n);
      // reserve(1) keeps data() non-null even when n is 0.
      gathered.reserve(1);
      Tag gathered_tag;
      aead_encrypt_gather(key, counter, pieces, gathered, gathered_tag);
      ASSERT_EQ(gathered, want);
      ASSERT_EQ(gathered_tag, want_tag);
    }

    // libsodium's frames open here; a flipped bit anywhere does not, and
    // leaves no plaintext behind.
    Buf opened = want;
    ASSERT_TRUE(aead_decrypt_in_place(key, counter, opened, want_tag));
    ASSERT_EQ(opened, plain);
    Tag bad_tag = want_tag;
    bad_tag[rng() % bad_tag.size()] ^= 0x10;
    Buf forged = want;
    EXPECT_FALSE(aead_decrypt_in_place(key, counter, forged, bad_tag));
    // A refused frame comes back as n zero bytes, not as partly decrypted text.
    EXPECT_EQ(forged, Buf(n, 0));
    // An empty text has no byte to flip.
    if (n > 0) {
      forged = want;
      forged[rng() % n] ^= 0x01;
      EXPECT_FALSE(aead_decrypt_in_place(key, counter, forged, want_tag));
      EXPECT_EQ(forged, Buf(n, 0));
    }
  }
}

// One key seals and opens frame after frame with the same few contexts: what
// a call leaves in a context (a refused forgery, a gathered text, the other
// direction, another thread's frame) must not change the next call's bytes.
TEST(Aead, ReusedKeyGivesLibsodiumBytesWhateverCameBefore) {
  ASSERT_GE(sodium_init(), 0);
  Key key;
  key.fill(0x5a);
  // One AeadKey is kept across every step so that any state left in its contexts would show in
  // later output.
  const AeadKey reused(key);
  // libsodium's combined form appends the tag, so sealed appends its tag too before comparing.
  auto libsodium = [&](std::uint64_t counter, const Buf& plain) {
    std::array<std::uint8_t, 12> nonce{};
    for (int k = 0; k < 8; ++k) nonce[4 + k] = static_cast<std::uint8_t>(counter >> (8 * k));
    Buf out(plain.size() + kAeadTagLen);
    crypto_aead_chacha20poly1305_ietf_encrypt(out.data(), nullptr, plain.data(), plain.size(), nullptr, 0, nullptr,
                                              nonce.data(), key.data());
    return out;
  };
  auto sealed = [&](std::uint64_t counter, Buf text) {
    Tag tag;
    reused.encrypt_in_place(counter, text, tag);
    text.insert(text.end(), tag.begin(), tag.end());
    return text;
  };

  // Each step runs on the reused key, then a fresh frame must still come out right.
  const Buf plain(1000, 0x33);
  const Buf want = libsodium(9, plain);
  struct Step {
    const char* name;
    std::function<void()> run;
  };
  const Step steps[] = {
      {"a forgery refused half-way",
       [&] {
         Buf forged = want;
         forged[5] ^= 1;
         Tag tag;
         // The tag is taken from the tail and the text cut to the plaintext length; the flipped
         // byte 5 lies in the ciphertext.
         std::copy(forged.end() - kAeadTagLen, forged.end(), tag.begin());
         forged.resize(plain.size());
         EXPECT_FALSE(reused.decrypt_in_place(9, forged, tag));
       }},
      {"an opening",
       [&] {
         Buf text(want.begin(), want.end() - kAeadTagLen);
         Tag tag;
         std::copy(want.end() - kAeadTagLen, want.end(), tag.begin());
         EXPECT_TRUE(reused.decrypt_in_place(9, text, tag));
         EXPECT_EQ(text, plain);
       }},
      {"a gathered odd-sized text",
       [&] {
         const Buf odd(77, 0x44);
         const std::array<ByteView, 2> pieces{ByteView(odd).first(3), ByteView(odd).subspan(3)};
         Buf out(odd.size());
         Tag tag;
         reused.encrypt_gather(1, pieces, out, tag);
         out.insert(out.end(), tag.begin(), tag.end());
         EXPECT_EQ(out, libsodium(1, odd));
       }},
      {"an empty text", [&] { EXPECT_EQ(sealed(0, {}), libsodium(0, {})); }},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    // Each step runs twice, then a fresh seal under counter 9 must still equal want.
    step.run();
    step.run();
    EXPECT_EQ(sealed(9, plain), want);
  }

  // Threads sealing at once each get their own context and the right bytes.
  std::vector<std::thread> threads;
  std::array<int, 4> wrong{};
  for (std::size_t t = 0; t < wrong.size(); ++t) {
    threads.emplace_back([&, t] {
      for (std::uint64_t i = 0; i < 200; ++i) {
        // Lengths 64·(t+1)+i and counters t·1000+i differ across threads, since i stays below 200.
        const Buf text(64 * (t + 1) + i, static_cast<std::uint8_t>(i));
        // Each thread writes only its own slot of wrong, and the joins come before the read, so
        // the array needs no lock.
        if (sealed(t * 1000 + i, text) != libsodium(t * 1000 + i, text)) ++wrong[t];
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong, (std::array<int, 4>{}));
}

}  // namespace
}  // namespace zelk::crypto
